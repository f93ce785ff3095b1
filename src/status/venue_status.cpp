#include "status/venue_status.hpp"

#include "json/writer.hpp"

namespace aster {

Envelope NewVenueStatusEvent(std::string_view source, std::string_view venue, std::string_view status, int64_t since) {
  ChangesPayload payload;
  payload.Data = json::RawJSON(json::encode(VenueStatusData{std::string(status), since}));
  std::string topic = "changes.service.";
  topic.append(venue).append(".venue_status");
  return newEnvelope(source, "changes", topic, json::encode(payload));
}

asterVenueStatus::asterVenueStatus(Config cfg, EnvelopeQueue* send, const std::vector<std::string>& accountIDs,
                                   VenueStatusOptions opts)
    : cfg_(std::move(cfg)), send_(send), opts_(std::move(opts)) {
  if (opts_.period <= Clock::duration::zero()) opts_.period = std::chrono::seconds(10);
  for (const auto& id : accountIDs) userUp_[id] = false;
}

std::unique_ptr<asterVenueStatus> newAsterVenueStatus(const Config& cfg, EnvelopeQueue* send,
                                                      const std::vector<std::string>& accountIDs,
                                                      VenueStatusOptions opts) {
  return std::make_unique<asterVenueStatus>(cfg, send, accountIDs, std::move(opts));
}

std::optional<std::pair<std::string, int64_t>> asterVenueStatus::recomputeLocked() {
  bool up = marketUp_;
  for (const auto& [id, userUp] : userUp_) up = up && userUp;
  std::string_view next = up ? kVenueConnected : kVenueReconnecting;
  if (status_ == next) return std::nullopt;
  status_ = std::string(next);
  since_ = now();
  return std::pair{status_, since_};
}

asio::awaitable<void> asterVenueStatus::setMarket(const Context& ctx, bool up) {
  marketUp_ = up;
  auto changed = recomputeLocked();
  // Published after the state is stored: a full outbound queue makes only this reporter wait.
  if (changed) co_await publish(ctx, std::move(changed->first), changed->second);
}

asio::awaitable<void> asterVenueStatus::setUser(const Context& ctx, std::string accountID, bool up) {
  userUp_.insert_or_assign(std::move(accountID), up);
  auto changed = recomputeLocked();
  if (changed) co_await publish(ctx, std::move(changed->first), changed->second);
}

asio::awaitable<void> asterVenueStatus::run(const Context& ctx) {
  if (status_.empty()) {
    status_ = std::string(kVenueReconnecting);
    since_ = now();
  }
  co_await publish(ctx, status_, since_);
  auto next = Clock::now() + opts_.period;
  for (;;) {
    if (!co_await sleepUntil(ctx, next)) co_return;
    co_await republish(ctx);
    // Ticks missed while a publish waited are dropped, keeping the ticker's phase.
    next += opts_.period;
    if (auto now = Clock::now(); next <= now) next += ((now - next) / opts_.period + 1) * opts_.period;
  }
}

asio::awaitable<void> asterVenueStatus::republish(const Context& ctx) {
  if (status_.empty()) co_return;
  co_await publish(ctx, status_, since_);
}

asio::awaitable<void> asterVenueStatus::publish(const Context& ctx, std::string status, int64_t since) {
  if (!send_) co_return;
  co_await sendOrderEnv(ctx, *send_, NewVenueStatusEvent(cfg_.Name, cfg_.Venue, status, since));
}

}  // namespace aster
