#pragma once
// The soak's run as one object: the local hub and the simulated exchange in this process, the
// service as a child, the command mix, what the hub heard and the report. Its parts live in
// soak.cpp (set-up, what the hub and the log tell, the run), commands.cpp (the command mix) and
// report.cpp.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "exchangesim/sim.hpp"
#include "hub/wire.hpp"
#include "localhub/hub.hpp"
#include "soak/checker.hpp"
#include "soak/soak.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace aster::soak {

using namespace std::chrono_literals;
using testing::kTestAddress;
using testing::kTestKey;

inline constexpr const char* kServiceName = "aster-soak-service";
inline constexpr const char* kSource = "aster-soak";

struct Instrument {
  std::string aster, hub, shortName;
  double start = 0;
  double tick = 0.01, step = 0.001;  // 2 price and 3 quantity decimals
  int minSteps = 1, maxSteps = 20;
  double positionLimit = 0;  // beyond it, new orders lean towards reducing
  // The service's max_order_qty for the symbol: far above every order of the mix, so that only
  // the deliberately oversized ones meet it.
  double maxOrderQty = 0;
};

inline const std::vector<Instrument>& instruments() {
  static const std::vector<Instrument> list = {
      {"BTCUSDT", "BTC-USDT", "btc", 50000, 0.01, 0.001, 1, 20, 0.1, 0.5},
      {"ETHUSDT", "ETH-USDT", "eth", 3000, 0.01, 0.001, 10, 300, 2.0, 10},
  };
  return list;
}

// What a strategy would know of one of its orders from the hub: its latest quantity and
// price, and the client order id of the exchange order that now serves it, when the hub was
// told (a replace names only the new exchange id).
struct Known {
  double qty = 0;
  double price = 0;
  std::string cloid;
  bool replaceSent = false;  // a reprice or resize went out: the cloid may name a replaced order
  std::vector<std::string> timeline;  // commands and updates, for the report
};

struct Account {
  std::string id;    // "" for the single top-level account
  std::string user;  // exchange user address
  std::vector<std::string> orderIDs;  // hub orders that may still be live
};

// The double nearest to x written with `decimals` decimals, so it prints as that decimal.
inline double roundTo(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// ", max_inflight_commands …" for the banner and the report; empty when not configured.
std::string inflightText(const SoakOptions& o);
double readRssKB(pid_t pid);

// One soak run, on an io_context of its own.
class Soak {
 public:
  Soak(const SoakOptions& o, std::ostream& out) : o_(o), out_(out), rng_(o.seed * 7919 + 17) {
    warmup_ = o.warmup.count() > 0 ? o.warmup
                                    : std::clamp<std::chrono::milliseconds>(o.duration / 4, 5s, 60s);
    if (warmup_ >= o.duration) warmup_ = o.duration / 2;
  }

  // The exit status: 0 only when every check held, 2 when the run could not be set up.
  int run();

 private:
  // ---- set-up -----------------------------------------------------------------------------

  Status prepare();

  // ---- what the hub sees ------------------------------------------------------------------

  void record(const localhub::Published& p);
  std::string stamp() const;

  // ---- the service's log ------------------------------------------------------------------

  void pumpLog();
  bool serviceRunning();
  asio::awaitable<void> pumpLoop();
  asio::awaitable<void> statesLoop(Clock::time_point end);

  // ---- commands ---------------------------------------------------------------------------

  int64_t randInt(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  double rand01() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  static bool ended(const HubOrder& h);
  static bool isFilling(const HubOrder& h);  // its last word is a fill short of the whole
  const Instrument& instrumentOf(const std::string& hubSymbol);
  double position(const Account& a, const Instrument& in);
  double limitPrice(const Instrument& in, bool buy);
  void publish(const std::string& type, const std::string& topic, const OrderPayload& p);
  void sendNew(Account& a, bool market);
  void sendOn(Account& a, HubOrder& h, CommandKind kind);
  void sendOne();

  // ---- chaos (chaos.cpp) ------------------------------------------------------------------

  // A new service process on the same configuration.
  void startService();
  // The service holds a hub connection with all its subscriptions: a command published now
  // reaches it.
  bool serviceLinked();
  // New orders the hub has heard nothing of yet: a kill, stop or cut may have caught them.
  void noteCaught(const char* by);
  // A limit order through the touch gets a sync soon after, racing its fills.
  void chaseWithSync(const std::string& orderID);
  void sendDueSyncs();
  void readWarmRss();
  asio::awaitable<void> chaosEvent(const ChaosEvent& e);
  // Signals the service and waits for it to end; records how it ended.
  asio::awaitable<void> endService(int sig);
  // With the market still and the faults off: a new process, its start-up reconciliation, then
  // its tracked orders against the exchange's open ones.
  asio::awaitable<void> restartAndCheck();
  // aster_tracked_orders per account from the service's /metrics; empty when unreadable.
  asio::awaitable<std::map<std::string, int64_t>> readTracked();

  // ---- the run ----------------------------------------------------------------------------

  asio::awaitable<int> main();
  void progress(Clock::time_point start);

  // An order call whose answer the simulator holds is traffic still to come.
  void noteHeldAnswers();

  // Stills the market and the faults, waits for the service to settle, checks and reports.
  asio::awaitable<int> finish(bool ran, bool wantQuiet);

  // ---- the report -------------------------------------------------------------------------

  // Every order a violated check names: what the soak sent, what the hub heard, in order, and
  // the exchange orders that served it.
  void timelines(std::ostream& out, const RunFacts& facts, const std::vector<Finding>& findings);
  void report(std::ostream& out, const RunFacts& facts, const std::vector<Finding>& findings, size_t maxDetails);

  const SoakOptions& o_;
  std::ostream& out_;
  std::mt19937_64 rng_;
  std::chrono::milliseconds warmup_{};
  asio::io_context io_{1};
  Context root_ = Context::background(io_.get_executor());
  std::unique_ptr<localhub::LocalHub> hub_;
  std::unique_ptr<sim::SimExchange> sim_;
  std::unique_ptr<testing::Process> proc_;
  std::string dir_, aster_;
  std::ofstream serviceLog_;
  std::string partial_;
  bool connected_ = false;
  bool interrupted_ = false;
  std::optional<int> exitStatus_;
  std::vector<Account> accounts_;
  std::map<std::string, std::pair<std::string, std::string>> positionTopics_;  // topic -> (account, hub symbol)
  std::map<std::pair<std::string, std::string>, std::string> orderTopics_;     // (account, hub symbol) -> topic
  std::map<std::string, HubOrder> orders_;
  std::map<std::string, Known> known_;
  Clock::time_point epoch_ = Clock::now();
  std::map<std::pair<std::string, std::string>, PublishedPosition> positions_;
  std::map<std::string, int64_t> tracked_;
  std::array<int, kCommandKinds> sent_{};
  int oversized_ = 0;  // new orders sent over max_order_qty on purpose
  uint64_t nextOrder_ = 0;
  size_t updates_ = 0;
  // Order envelopes seen, by envelope id: a write that failed is sent again on the next
  // connection, so the hub may hear an envelope twice; a repeat is the same update, not a new one.
  std::unordered_set<std::string> seenUpdates_;
  size_t repeats_ = 0;
  Clock::time_point lastOrderTraffic_{};
  uint64_t timeoutsSeen_ = 0;
  Clock::time_point heldUntil_{};
  double rssWarmKB_ = 0;
  Clock::duration commandTime_{}, quietTime_{};

  // Chaos.
  std::vector<ChaosEvent> schedule_;
  size_t nextEvent_ = 0;
  std::vector<ProcessFacts> processes_;
  Clock::time_point processStart_{};
  std::vector<RestartCheck> restartChecks_;
  std::map<std::string, std::string> caught_;  // hub order -> "kill", "stop", "cut"
  size_t linkSubscriptions_ = 0;               // of the service's first whole hub connection
  std::array<int, 4> chaosDone_{};             // by ChaosKind
  Clock::duration stalled_{};
  Clock::duration chaosPaused_{};  // spent on kills, stops and cuts: added to the time of commands
  uint16_t metricsPort_ = 0;
  std::vector<std::pair<Clock::time_point, std::string>> pendingSyncs_;  // due, hub order
  int chasingSyncs_ = 0;
  Clock::time_point lastStartupTraffic_{};  // any order, open-orders or query request
};

}  // namespace aster::soak
