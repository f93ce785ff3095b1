#include "status/venue_status.hpp"

#include <optional>

#include "core/ticker.hpp"
#include "json/writer.hpp"

namespace aster {

Envelope NewVenueStatusEvent(std::string_view source, std::string_view venue, std::string_view status, int64_t since) {
  ChangesPayload payload;
  payload.Data = json::RawJSON(json::encode(VenueStatusData{std::string(status), since}));
  std::string topic = "changes.service.";
  topic.append(venue).append(".venue_status");
  return newEnvelope(source, "changes", topic, json::encode(payload));
}

AsterVenueStatus::AsterVenueStatus(Config cfg, OutboundQueue* send, const std::vector<std::string>& accountIDs,
                                   VenueStatusOptions opts)
    : cfg_(std::move(cfg)), send_(send), opts_(std::move(opts)) {
  if (opts_.period <= Clock::duration::zero()) opts_.period = std::chrono::seconds(10);
  for (const auto& id : accountIDs) userUp_[id] = false;
}

std::unique_ptr<AsterVenueStatus> newAsterVenueStatus(const Config& cfg, OutboundQueue* send,
                                                      const std::vector<std::string>& accountIDs,
                                                      VenueStatusOptions opts) {
  return std::make_unique<AsterVenueStatus>(cfg, send, accountIDs, std::move(opts));
}

void AsterVenueStatus::recomputeLocked() {
  bool up = marketUp_;
  for (const auto& [id, userUp] : userUp_) up = up && userUp;
  std::string_view next = up ? kVenueConnected : kVenueReconnecting;
  if (status_ == next) return;
  status_ = std::string(next);
  since_ = now();
  if (!send_) return;
  pending_.emplace_back(status_, since_);
  changed_.notify();
}

void AsterVenueStatus::setMarket(bool up) {
  marketUp_ = up;
  recomputeLocked();
}

void AsterVenueStatus::setUser(std::string accountID, bool up) {
  userUp_.insert_or_assign(std::move(accountID), up);
  recomputeLocked();
}

asio::awaitable<void> AsterVenueStatus::run(const Context& ctx) {
  if (status_.empty()) {
    status_ = std::string(kVenueReconnecting);
    since_ = now();
  }
  // The status at the start goes out after the changes reported before it.
  if (send_) pending_.emplace_back(status_, since_);
  std::optional<PhaseTicker> ticks;
  for (;;) {
    while (!pending_.empty()) {
      auto [status, since] = std::move(pending_.front());
      pending_.pop_front();
      co_await publish(ctx, std::move(status), since);
      if (ctx.done()) co_return;
    }
    // The ticker starts once the first status is out.
    if (!ticks) ticks.emplace(opts_.period, Clock::now());
    auto w = co_await changed_.wait(ctx, ticks->next());
    if (w == Waker::Wake::done) co_return;
    if (Clock::now() < ticks->next()) continue;
    co_await republish(ctx);
    if (ctx.done()) co_return;
    // Ticks missed while a publish waited are dropped, keeping the ticker's phase.
    ticks->advance(Clock::now());
  }
}

asio::awaitable<void> AsterVenueStatus::republish(const Context& ctx) {
  if (status_.empty()) co_return;
  co_await publish(ctx, status_, since_);
}

asio::awaitable<void> AsterVenueStatus::publish(const Context& ctx, std::string status, int64_t since) {
  if (!send_) co_return;
  co_await publishMustDeliver(ctx, *send_, NewVenueStatusEvent(cfg_.Name, cfg_.Venue, status, since));
}

}  // namespace aster
