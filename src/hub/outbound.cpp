#include "hub/outbound.hpp"

#include <functional>

#include "core/metrics.hpp"

namespace aster {

OutboundQueue::OutboundQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

std::size_t OutboundQueue::KeyHash::operator()(const KeyView& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.topic);
  return h ^ (std::hash<std::string_view>{}(k.type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void OutboundQueue::append(Envelope env, bool market) {
  const uint64_t seq = frontSeq_ + slots_.size();
  if (market) {
    auto it = newest_.find(KeyView{env.Topic, env.Type});
    if (it != newest_.end())
      it->second = seq;
    else
      newest_.emplace(Key{env.Topic, env.Type}, seq);
    ++market_;
  }
  slots_.push_back(Slot{std::move(env), market, false});
  ++live_;
  ready_.notify();
}

OutboundQueue::Slot* OutboundQueue::heldFor(const Envelope& env) {
  auto it = newest_.find(KeyView{env.Topic, env.Type});
  if (it == newest_.end() || it->second < frontSeq_) return nullptr;
  const uint64_t at = it->second - frontSeq_;
  if (at >= slots_.size()) return nullptr;
  Slot& s = slots_[static_cast<std::size_t>(at)];
  return s.dead ? nullptr : &s;
}

bool OutboundQueue::evictOldestMarket() {
  if (market_ == 0) return false;
  for (auto& s : slots_) {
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

bool OutboundQueue::offerMarket(Envelope env) {
  if (conflating()) {
    if (Slot* held = heldFor(env)) {
      metrics::envelopeDropped(held->env.Type);
      held->env = std::move(env);
      ++marketConflated_;
      return true;
    }
  }
  if (live_ >= cap_) {
    ++marketDropped_;
    metrics::envelopeDropped(env.Type);
    return false;
  }
  append(std::move(env), true);
  return true;
}

std::size_t OutboundQueue::take(std::vector<Envelope>& out, std::size_t max) {
  std::size_t n = 0;
  while (!slots_.empty() && n < max) {
    Slot& s = slots_.front();
    if (!s.dead) {
      out.push_back(std::move(s.env));
      if (s.market) --market_;
      --live_;
      ++n;
    }
    slots_.pop_front();
    ++frontSeq_;
  }
  // Slots pushed out behind the last one taken go too, so an empty queue holds nothing.
  while (!slots_.empty() && slots_.front().dead) {
    slots_.pop_front();
    ++frontSeq_;
  }
  if (n > 0) space_.notify();
  return n;
}

asio::awaitable<Waker::Wake> OutboundQueue::waitReady(const Context& ctx, std::optional<Clock::time_point> deadline) {
  if (live_ > 0) co_return Waker::Wake::notified;
  co_return co_await ready_.wait(ctx, deadline);
}

}  // namespace aster
