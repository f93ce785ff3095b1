#pragma once
// The hub link's outbound queue, the one owner of what waits to be written to the hub. Three
// kinds of use, each its own operation:
//   - publish: order, position, account and venue-status envelopes. Waits for room and is never
//     dropped for lack of it (only when the caller's context ends first).
//   - offerMarket: market data. Never waits. While the queue is more than half full or the link
//     is down it is conflated: only the newest envelope per (topic, type) waits, in the place the
//     first one of its key took. When there is no room it is dropped, and when a must-deliver
//     envelope finds the queue full, the oldest market envelope makes room for it.
//   - take: the writer's; hands out the ready envelopes in delivery order, several at once.
// Conflation is keyed by topic and type, not by topic alone: snapshot, ticker and trade share a
// market topic, and a trade must not take the place of the book.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/queue.hpp"
#include "hub/wire.hpp"

namespace aster {

inline constexpr std::size_t kOutboundQueueCapacity = 256;

class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity = kOutboundQueueCapacity);
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Must deliver: waits for room; false (the envelope dropped without a word) only when ctx
  // ends first.
  asio::awaitable<bool> publish(Envelope env, const Context& ctx);

  // Market data, never waiting: true when the envelope is queued (possibly in the place of an
  // older one of its key), false when it was dropped.
  bool offerMarket(Envelope env);
  // The same, handing env's content over by a swap: env then holds an envelope the queue is
  // done with (any kind, any fields), whose memory the caller may build the next one into.
  // Unchanged when it was dropped.
  bool offerMarketFrom(Envelope& env);

  // The writer's take: moves up to max ready envelopes, oldest first, to the end of out and
  // returns how many. What is not taken stays for the next connection.
  std::size_t take(std::vector<Envelope>& out, std::size_t max);
  // The envelope take would hand out next, left in place; null when none is ready. Valid until
  // the queue changes.
  const Envelope* peek() const;
  // Takes the next ready envelope by a swap with out: what out held stays in the queue's free
  // slot, and its memory is reused by a later offerMarketFrom. False when none is ready.
  bool takeInto(Envelope& out);
  // Waits until an envelope is ready, the deadline passes or ctx ends.
  asio::awaitable<Waker::Wake> waitReady(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt);

  // Whether a hub connection is running; down until the first one. Set by the hub link only.
  void setLinkUp(bool up) { linkUp_ = up; }
  bool linkUp() const { return linkUp_; }

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  std::size_t capacity() const { return cap_; }
  // Market envelopes that found no room, and those replaced by a newer one of their key
  // (diagnostics and benchmarks).
  uint64_t marketDropped() const { return marketDropped_; }
  uint64_t marketConflated() const { return marketConflated_; }

 private:
  struct Slot {
    Envelope env;
    bool market = false;
    bool dead = false;  // a market envelope pushed out for a must-deliver one
  };
  struct Key {
    std::string topic, type;
  };
  struct KeyView {
    std::string_view topic, type;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const;
    std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.topic, k.type}); }
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.topic, k.type}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a).topic == view(b).topic && view(a).type == view(b).type;
    }
  };

  bool conflating() const { return !linkUp_ || live_ > cap_ / 2; }
  // The slot after the last one in use; the envelope in it is what a finished take left there.
  Slot& pushSlot(bool market, const Envelope& keyed);
  void append(Envelope env, bool market);
  // The live market slot that holds the newest envelope of env's key, if any.
  Slot* heldFor(const Envelope& env);
  bool evictOldestMarket();

  // Slots in use, oldest first, in a ring that grows when full and is otherwise reused, so a
  // steady flow allocates no slots. Slots in use may outnumber the capacity by the dead ones.
  Slot& slot(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  const Slot& slot(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void popSlot();

  std::size_t cap_;
  std::vector<Slot> ring_;
  std::size_t head_ = 0;   // the oldest slot in use
  std::size_t used_ = 0;   // slots in use, dead ones included
  uint64_t frontSeq_ = 0;  // sequence number of the oldest slot in use
  std::size_t live_ = 0;
  std::size_t market_ = 0;
  // (topic, type) -> sequence number of the newest market envelope of that key; entries whose
  // slot was taken or pushed out are stale and checked on lookup (the key set is small).
  std::unordered_map<Key, uint64_t, KeyHash, KeyEq> newest_;
  bool linkUp_ = false;
  uint64_t marketDropped_ = 0;
  uint64_t marketConflated_ = 0;
  Waker ready_;
  Waker space_;
};

// The waiting hand-over of every order, position, account and venue-status envelope.
inline asio::awaitable<bool> sendOrderEnv(const Context& ctx, OutboundQueue& q, Envelope env) {
  co_return co_await q.publish(std::move(env), ctx);
}

}  // namespace aster
