/*
 * Holds the envelopes that wait for the hub writer in a ring of slots, oldest first; each slot's
 * sequence number is frontSeq_ plus its index. Must-deliver envelopes are numbered from 1, and
 * when there is no room their publishers wait in a first-come line, which takeInto lets in as it
 * frees room. Market envelopes get number 0 and are conflated through newest_, which maps (topic,
 * type) to a sequence; they may be marked dead to make room. The writer takes from the front, puts
 * failed must-deliver envelopes back in front and reports written numbers, which wakes
 * publishWritten.
 */
#include "hub/outbound.hpp"

#include <algorithm>
#include <functional>

#include "core/metrics.hpp"

namespace aster {

// A capacity of 0 is raised to 1 so at least one envelope fits.
OutboundQueue::OutboundQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

std::size_t OutboundQueue::KeyHash::operator()(const KeyView& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.topic);
  return h ^ (std::hash<std::string_view>{}(k.type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void OutboundQueue::growIfFull() {
  if (used_ < ring_.size()) return;
  std::vector<Slot> next;
  // The ring starts at 16 slots and doubles; the slots in use are moved in order to index 0, and
  // sequences stay valid because frontSeq_ is unchanged.
  next.reserve(std::max<std::size_t>(16, 2 * ring_.size()));
  for (std::size_t i = 0; i < used_; ++i) next.push_back(std::move(slot(i)));
  next.resize(next.capacity());
  ring_ = std::move(next);
  head_ = 0;
}

OutboundQueue::Slot& OutboundQueue::pushSlot(bool market, const Envelope& keyed) {
  growIfFull();
  // The new slot's sequence; for market data it becomes the newest of its key, replacing any older
  // entry.
  const uint64_t seq = frontSeq_ + used_;
  if (market) {
    auto it = newest_.find(KeyView{keyed.Topic, keyed.Type});
    if (it != newest_.end())
      it->second = seq;
    else
      newest_.emplace(Key{keyed.Topic, keyed.Type}, seq);
    ++market_;
  }
  Slot& s = slot(used_++);
  s.market = market;
  // Market slots carry 0, so must-deliver numbers rise from 1 without gaps.
  s.number = market ? 0 : ++lastNumber_;
  s.dead = false;
  ++live_;
  return s;
}

uint64_t OutboundQueue::append(Envelope env) {
  Slot& s = pushSlot(false, env);
  s.env = std::move(env);
  ready_.notify();
  return s.number;
}

void OutboundQueue::popSlot() {
  head_ = (head_ + 1) % ring_.size();
  --used_;
  ++frontSeq_;
}

OutboundQueue::Slot* OutboundQueue::heldFor(const Envelope& env) {
  auto it = newest_.find(KeyView{env.Topic, env.Type});
  // An entry is stale when its slot was taken (a sequence below frontSeq_) or lies past the slots
  // in use.
  if (it == newest_.end() || it->second < frontSeq_) return nullptr;
  const uint64_t at = it->second - frontSeq_;
  if (at >= used_) return nullptr;
  Slot& s = slot(static_cast<std::size_t>(at));
  // A slot put back in front after a failed write may sit where a market one was.
  return s.dead || !s.market ? nullptr : &s;
}

bool OutboundQueue::evictOldestMarket() {
  if (market_ == 0) return false;
  for (std::size_t i = 0; i < used_; ++i) {
    Slot& s = slot(i);
    if (s.dead || !s.market) continue;
    // The slot stays in the ring, marked dead, so later slots keep their positions and sequences;
    // takeInto and peek skip it.
    s.dead = true;
    metrics::envelopeDropped(s.env.Type);
    s.env = Envelope{};  // its memory goes now, the slot when the writer reaches it
    --market_;
    --live_;
    ++marketDropped_;
    return true;
  }
  return false;
}

OutboundQueue::Waiting::~Waiting() {
  // An admitted publisher was already removed by admitWaiting; one that leaves early, as when ctx
  // ends, removes its own pointer so the line never holds a dangling one.
  if (number != 0) return;
  auto& line = queue.waiting_;
  if (auto it = std::find(line.begin(), line.end(), this); it != line.end()) line.erase(it);
}

asio::awaitable<uint64_t> OutboundQueue::publishNumbered(Envelope env, const Context& ctx) {
  // A newcomer goes straight in only when nobody waits: room made for a waiting publisher is
  // its own (admitWaiting fills it at once), so order follows arrival.
  if (waiting_.empty() && roomForOne()) co_return append(std::move(env));
  Waiting me(*this, std::move(env));
  waiting_.push_back(&me);
  while (me.number == 0) {
    if (ctx.done() || co_await me.wake.wait(ctx) == Waker::Wake::done) {
      // Let in just as ctx ended: the envelope is queued, so its number is returned.
      if (me.number != 0) break;
      metrics::envelopeDropped(me.env.Type);
      co_return 0;
    }
  }
  co_return me.number;
}

void OutboundQueue::admitWaiting() {
  while (!waiting_.empty() && roomForOne()) {
    Waiting* w = waiting_.front();
    waiting_.pop_front();
    w->number = append(std::move(w->env));
    w->wake.notify();
  }
}

asio::awaitable<bool> OutboundQueue::publish(Envelope env, const Context& ctx) {
  co_return co_await publishNumbered(std::move(env), ctx) != 0;
}

asio::awaitable<bool> OutboundQueue::publishWritten(Envelope env, const Context& ctx) {
  const uint64_t number = co_await publishNumbered(std::move(env), ctx);
  if (number == 0) co_return false;
  // writtenNumber_ only rises, so reaching number means this envelope and every earlier one were
  // written.
  while (writtenNumber_ < number) {
    // A link that is down, before or during the wait, ends it with false; the envelope stays
    // queued.
    if (!linkUp_) co_return false;
    if (co_await written_.wait(ctx) == Waker::Wake::done) break;
  }
  co_return writtenNumber_ >= number;
}

void OutboundQueue::markWritten(uint64_t number) {
  // An equal or lower number, such as one from a write of put-back envelopes, leaves the mark as
  // it is.
  if (number <= writtenNumber_) return;
  writtenNumber_ = number;
  // At once: a publisher waiting for its envelope to be on the connection (an order's relaying)
  // sends its request from here, right after the hub write, with no executor pass between.
  written_.notifyNow();
}

void OutboundQueue::setLinkUp(bool up) {
  // Only a change from up to down restarts the clock, so repeated downs keep the first time.
  if (linkUp_ && !up) downSince_ = Clock::now();
  linkUp_ = up;
  if (!up) written_.notify();
}

void OutboundQueue::putBack(std::span<Envelope> envs, std::span<const uint64_t> numbers) {
  using std::swap;
  bool any = false;
  // Walking backwards and pushing each envelope at the front keeps the order they were taken in:
  // taking A#5, B (market), C#6 puts C and then A in front, giving A, C, while B is dropped.
  for (std::size_t i = envs.size(); i-- > 0;) {
    Envelope& env = envs[i];
    if (numbers[i] == 0) {
      ++marketDropped_;
      metrics::envelopeDropped(env.Type);
      continue;
    }
    growIfFull();
    head_ = (head_ + ring_.size() - 1) % ring_.size();
    ++used_;
    --frontSeq_;  // never below 0: each slot put back was taken before
    Slot& s = slot(0);
    swap(s.env, env);
    s.number = numbers[i];
    s.market = false;
    s.dead = false;
    ++live_;
    any = true;
  }
  if (any) ready_.notify();
}

bool OutboundQueue::offerMarket(Envelope env) { return offerMarketFrom(env); }

bool OutboundQueue::offerMarketFrom(Envelope& env) {
  using std::swap;
  if (conflating()) {
    if (Slot* held = heldFor(env)) {
      metrics::envelopeDropped(held->env.Type);
      // The held slot keeps its place and takes the new envelope; env gets the replaced one, which
      // is counted as dropped.
      swap(held->env, env);
      ++marketConflated_;
      return true;
    }
  }
  // Market data never makes room: it is dropped once the live envelopes reach the capacity.
  if (live_ >= cap_) {
    ++marketDropped_;
    metrics::envelopeDropped(env.Type);
    return false;
  }
  // env receives the slot's leftover envelope, for the caller to reuse.
  swap(pushSlot(true, env).env, env);
  ready_.notify();
  return true;
}

std::size_t OutboundQueue::take(std::vector<Envelope>& out, std::size_t max) {
  std::size_t n = 0;
  while (n < max) {
    out.emplace_back();
    // The placeholder is removed when nothing was ready, so out grows only by what was taken.
    if (!takeInto(out.back())) {
      out.pop_back();
      break;
    }
    ++n;
  }
  return n;
}

bool OutboundQueue::takeInto(Envelope& out) {
  uint64_t number = 0;
  return takeInto(out, number);
}

bool OutboundQueue::takeInto(Envelope& out, uint64_t& number) {
  using std::swap;
  bool took = false;
  // Dead slots at the front are popped without being handed out.
  while (used_ > 0 && !took) {
    Slot& s = slot(0);
    if (!s.dead) {
      swap(out, s.env);
      number = s.number;
      if (s.market) --market_;
      --live_;
      took = true;
    }
    popSlot();
  }
  // Slots pushed out behind the one taken go too, so an empty queue holds nothing.
  while (used_ > 0 && slot(0).dead) popSlot();
  // Taking freed room, so waiting publishers are let in at once.
  if (took) admitWaiting();
  return took;
}

const Envelope* OutboundQueue::peek() const {
  for (std::size_t i = 0; i < used_; ++i)
    if (!slot(i).dead) return &slot(i).env;
  return nullptr;
}

asio::awaitable<Waker::Wake> OutboundQueue::waitReady(const Context& ctx, std::optional<Clock::time_point> deadline) {
  // When envelopes are already ready, it returns without waiting on the waker.
  if (live_ > 0) co_return Waker::Wake::notified;
  co_return co_await ready_.wait(ctx, deadline);
}

}  // namespace aster
