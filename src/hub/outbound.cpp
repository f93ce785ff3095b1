#include "hub/outbound.hpp"

#include <algorithm>
#include <functional>

#include "core/metrics.hpp"

namespace aster {

OutboundQueue::OutboundQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

std::size_t OutboundQueue::KeyHash::operator()(const KeyView& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.topic);
  return h ^ (std::hash<std::string_view>{}(k.type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

OutboundQueue::Slot& OutboundQueue::pushSlot(bool market, const Envelope& keyed) {
  if (used_ == ring_.size()) {
    std::vector<Slot> next;
    next.reserve(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < used_; ++i) next.push_back(std::move(slot(i)));
    next.resize(next.capacity());
    ring_ = std::move(next);
    head_ = 0;
  }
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
  s.dead = false;
  ++live_;
  return s;
}

void OutboundQueue::append(Envelope env, bool market) {
  pushSlot(market, env).env = std::move(env);
  ready_.notify();
}

void OutboundQueue::popSlot() {
  head_ = (head_ + 1) % ring_.size();
  --used_;
  ++frontSeq_;
}

OutboundQueue::Slot* OutboundQueue::heldFor(const Envelope& env) {
  auto it = newest_.find(KeyView{env.Topic, env.Type});
  if (it == newest_.end() || it->second < frontSeq_) return nullptr;
  const uint64_t at = it->second - frontSeq_;
  if (at >= used_) return nullptr;
  Slot& s = slot(static_cast<std::size_t>(at));
  return s.dead ? nullptr : &s;
}

bool OutboundQueue::evictOldestMarket() {
  if (market_ == 0) return false;
  for (std::size_t i = 0; i < used_; ++i) {
    Slot& s = slot(i);
    if (s.dead || !s.market) continue;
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

asio::awaitable<bool> OutboundQueue::publish(Envelope env, const Context& ctx) {
  while (live_ >= cap_) {
    if (evictOldestMarket()) continue;
    if (ctx.done() || co_await space_.wait(ctx) == Waker::Wake::done) {
      metrics::envelopeDropped(env.Type);
      co_return false;
    }
  }
  append(std::move(env), false);
  co_return true;
}

bool OutboundQueue::offerMarket(Envelope env) { return offerMarketFrom(env); }

bool OutboundQueue::offerMarketFrom(Envelope& env) {
  using std::swap;
  if (conflating()) {
    if (Slot* held = heldFor(env)) {
      metrics::envelopeDropped(held->env.Type);
      swap(held->env, env);
      ++marketConflated_;
      return true;
    }
  }
  if (live_ >= cap_) {
    ++marketDropped_;
    metrics::envelopeDropped(env.Type);
    return false;
  }
  swap(pushSlot(true, env).env, env);
  ready_.notify();
  return true;
}

std::size_t OutboundQueue::take(std::vector<Envelope>& out, std::size_t max) {
  std::size_t n = 0;
  while (n < max) {
    out.emplace_back();
    if (!takeInto(out.back())) {
      out.pop_back();
      break;
    }
    ++n;
  }
  return n;
}

bool OutboundQueue::takeInto(Envelope& out) {
  using std::swap;
  bool took = false;
  while (used_ > 0 && !took) {
    Slot& s = slot(0);
    if (!s.dead) {
      swap(out, s.env);
      if (s.market) --market_;
      --live_;
      took = true;
    }
    popSlot();
  }
  // Slots pushed out behind the one taken go too, so an empty queue holds nothing.
  while (used_ > 0 && slot(0).dead) popSlot();
  if (took) space_.notify();
  return took;
}

const Envelope* OutboundQueue::peek() const {
  for (std::size_t i = 0; i < used_; ++i)
    if (!slot(i).dead) return &slot(i).env;
  return nullptr;
}

asio::awaitable<Waker::Wake> OutboundQueue::waitReady(const Context& ctx, std::optional<Clock::time_point> deadline) {
  if (live_ > 0) co_return Waker::Wake::notified;
  co_return co_await ready_.wait(ctx, deadline);
}

}  // namespace aster
