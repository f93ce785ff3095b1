#pragma once
// The hub link's outbound queue, the one owner of what waits to be written to the hub. Three
// kinds of use, each its own operation:
//   - publish: order, position, account and venue-status envelopes. Waits for room and is never
//     dropped for lack of it (only when the caller's context ends first). Publishers that wait
//     are let in in the order they came, and a newcomer waits behind them even when there is
//     room: "filled" never overtakes "open". Each is numbered, so that a publisher can wait
//     until its envelope has been written to the hub connection.
//   - offerMarket: market data. Never waits. While the queue is more than half full or the link
//     is down it is conflated: only the newest envelope per (topic, type) waits, in the place the
//     first one of its key took. When there is no room it is dropped, and when a must-deliver
//     envelope finds the queue full, the oldest market envelope makes room for it.
//   - take: the writer's; hands out the ready envelopes in delivery order, several at once. The
//     must-deliver envelopes of a write that failed are put back in front, in their order.
// Conflation is keyed by topic and type, not by topic alone: snapshot, ticker and trade share a
// market topic, and a trade must not take the place of the book.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/metrics.hpp"
#include "core/queue.hpp"
#include "hub/wire.hpp"

namespace aster {

inline constexpr std::size_t kOutboundQueueCapacity = 256;

class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity = kOutboundQueueCapacity);
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Must deliver: waits for room, behind every publisher already waiting; false (the envelope
  // dropped without a word) only when ctx ends first.
  asio::awaitable<bool> publish(Envelope env, const Context& ctx);
  // The same, then waits until the envelope has been written to the hub connection: true then;
  // false at once when no connection is up (the envelope waits in the queue for the next one),
  // when the connection drops first, or when ctx ends (queued or not).
  asio::awaitable<bool> publishWritten(Envelope env, const Context& ctx);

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
  // The same, also giving the envelope's number: from 1 for must-deliver envelopes, in the order
  // they were queued; 0 for market data.
  bool takeInto(Envelope& out, uint64_t& number);
  // The writer's, after a write that failed: the envelopes it took for that write, with their
  // numbers, in the order taken. The must-deliver ones go back in front, in that order, to go
  // first on the next connection (the hub may see one twice, never miss one); market data is
  // dropped. The envelopes are swapped out of envs.
  void putBack(std::span<Envelope> envs, std::span<const uint64_t> numbers);
  // The writer's, after a write that succeeded: every must-deliver envelope up to number has
  // been written to the connection. The publishers waiting for that run before this returns.
  void markWritten(uint64_t number);
  // Whether a publisher waits for an envelope to be written (the writer then gathers no more).
  bool writeAwaited() const { return written_.hasWaiters(); }
  // Waits until an envelope is ready, the deadline passes or ctx ends.
  asio::awaitable<Waker::Wake> waitReady(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt);

  // Whether a hub connection is running; down until the first one. Set by the hub link only;
  // going down releases every publisher waiting for a write.
  void setLinkUp(bool up);
  bool linkUp() const { return linkUp_; }
  // Since when the link has been down (the queue's making before the first connection); only
  // meaningful while it is down.
  Clock::time_point downSince() const { return downSince_; }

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
    uint64_t number = 0;  // must-deliver envelopes only
    bool market = false;
    bool dead = false;  // a market envelope pushed out for a must-deliver one
  };
  // A publisher waiting for room, in its own frame; it leaves the line when it goes.
  struct Waiting {
    Waiting(OutboundQueue& q, Envelope e) : queue(q), env(std::move(e)) {}
    ~Waiting();
    OutboundQueue& queue;
    Envelope env;
    uint64_t number = 0;  // set when let in
    Waker wake;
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
  // Queues a must-deliver envelope in its turn; its number, 0 when ctx ended first.
  asio::awaitable<uint64_t> publishNumbered(Envelope env, const Context& ctx);
  // Whether a must-deliver envelope fits now, pushing out market data if need be.
  bool roomForOne() { return live_ < cap_ || evictOldestMarket(); }
  // Lets waiting publishers in, oldest first, while there is room.
  void admitWaiting();
  void growIfFull();
  // The slot after the last one in use; the envelope in it is what a finished take left there.
  Slot& pushSlot(bool market, const Envelope& keyed);
  // A must-deliver envelope appended; its number.
  uint64_t append(Envelope env);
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
  Clock::time_point downSince_ = Clock::now();
  uint64_t marketDropped_ = 0;
  uint64_t marketConflated_ = 0;
  uint64_t lastNumber_ = 0;      // of the last must-deliver envelope queued
  uint64_t writtenNumber_ = 0;   // every must-deliver envelope up to it has been written
  std::deque<Waiting*> waiting_;  // publishers waiting for room, oldest first
  Waker ready_;
  Waker written_;
};

// The waiting hand-over of every order, position, account and venue-status envelope. An update
// published under an order command's context takes the time of the exchange reply it answers.
inline asio::awaitable<bool> publishMustDeliver(const Context& ctx, OutboundQueue& q, Envelope env) {
  env.ReplyReadAt = metrics::takeReply(ctx);
  co_return co_await q.publish(std::move(env), ctx);
}

}  // namespace aster
