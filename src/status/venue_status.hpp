#pragma once
// The venue status: the health reports of the market stream and of every account's user-data
// stream folded into "connected" or "reconnecting", published on the venue's status topic at
// once when it changes and every 10 s as a reminder. Reports never wait: they store the state
// and note the change, and the status task alone hands the envelopes to the outbound queue, so
// a stream never stops reading because the hub is slow or away.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/queue.hpp"
#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "json/fields.hpp"

namespace aster {

inline constexpr std::string_view kVenueConnected = "connected";
inline constexpr std::string_view kVenueReconnecting = "reconnecting";

struct VenueStatusData {
  std::string Status;
  int64_t Since = 0;  // Unix nanoseconds of the last change
  static constexpr auto jsonFields() {
    return std::tuple{json::field("status", &VenueStatusData::Status), json::field("since", &VenueStatusData::Since)};
  }
};

// The status envelope: type "changes" on "changes.service.<venue>.venue_status", payload
// {"data":{"status":...,"since":...}}; not durable.
Envelope NewVenueStatusEvent(std::string_view source, std::string_view venue, std::string_view status, int64_t since);

struct VenueStatusOptions {
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);  // the reminder
  std::function<int64_t()> now;                                           // Unix ns; nowUnixNano when empty
};

class AsterVenueStatus {
 public:
  // send may be null: then nothing is published. One user-stream entry per account id, down.
  AsterVenueStatus(Config cfg, OutboundQueue* send, const std::vector<std::string>& accountIDs,
                   VenueStatusOptions opts = {});

  // The market stream reports up (subscribed) or down (a failed attempt). Never waits.
  void setMarket(bool up);
  // An account's user-data stream reports up or down; an unknown account id is added. Never
  // waits.
  void setUser(std::string accountID, bool up);
  // Publishes every change at once, in order, and the status every period, until ctx ends.
  // Changes reported before it starts go out first, then the status at its start.
  asio::awaitable<void> run(const Context& ctx);

  std::string status() const { return status_; }
  int64_t since() const { return since_; }

 private:
  // Notes a change of the status for the task to publish. Runs without suspending, so nothing
  // interleaves between the report, this and the state it leaves (the "lock").
  void recomputeLocked();
  asio::awaitable<void> republish(const Context& ctx);
  asio::awaitable<void> publish(const Context& ctx, std::string status, int64_t since);
  int64_t now() const { return opts_.now ? opts_.now() : nowUnixNano(); }

  Config cfg_;
  OutboundQueue* send_;
  VenueStatusOptions opts_;
  bool marketUp_ = false;
  std::map<std::string, bool, std::less<>> userUp_;
  std::string status_;
  int64_t since_ = 0;
  // Changes not yet handed to the outbound queue, oldest first. Each comes from a stream's
  // reconnect, so they are few even while the hub is away.
  std::deque<std::pair<std::string, int64_t>> pending_;
  Waker changed_;
};

std::unique_ptr<AsterVenueStatus> newAsterVenueStatus(const Config& cfg, OutboundQueue* send,
                                                      const std::vector<std::string>& accountIDs,
                                                      VenueStatusOptions opts = {});

}  // namespace aster
