// The soak's chaos: the service killed or stopped and restarted, its hub link cut, the hub
// stalled, at the moments of a seeded schedule; the check after each restart; the syncs that
// race a fill.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <string_view>

#include "core/format.hpp"
#include "net/http.hpp"
#include "soak/run.hpp"

namespace aster::soak {

namespace {

// Until the service has lived this long its memory is still growing into its working set.
constexpr auto kProcessWarmup = std::chrono::seconds(5);

// `aster_tracked_orders{account="a1"} 3` lines of a /metrics page.
std::map<std::string, int64_t> parseTrackedMetrics(std::string_view page) {
  static constexpr std::string_view kHead = "aster_tracked_orders{account=\"";
  std::map<std::string, int64_t> out;
  for (std::string_view line : net::splitLines(page)) {
    if (!line.starts_with(kHead)) continue;
    line.remove_prefix(kHead.size());
    const auto close = line.find("\"}");
    if (close == std::string_view::npos) continue;
    std::string account(line.substr(0, close));
    std::string value(line.substr(close + 2));
    try {
      out[account] = static_cast<int64_t>(std::stod(value));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace

void Soak::startService() {
  testing::Process::Options po;
  po.args = {"-config", dir_ + "/config.yml"};
  po.cwd = dir_;
  po.env = {{"ASTER_PRIVATE_KEY", std::nullopt}, {"ZENTORY_API_KEY", std::nullopt}, {"TZ", "UTC"}};
  proc_ = std::make_unique<testing::Process>(aster_, po);
  connected_ = false;
  exitStatus_.reset();
  partial_.clear();
  tracked_.clear();
  processStart_ = Clock::now();
  if (o_.chaos) {
    ProcessFacts p;
    p.index = static_cast<int>(processes_.size()) + 1;
    processes_.push_back(p);
    serviceLog_ << fmt::format("---- aster-soak {}: service process {} (pid {}) ----\n", stamp(), p.index, proc_->pid());
    serviceLog_.flush();
  }
}

bool Soak::serviceLinked() {
  for (const auto& c : hub_->connections())
    if (c.name == kServiceName && !c.silent && c.subscriptions.size() >= linkSubscriptions_) return true;
  return false;
}

void Soak::noteCaught(const char* by) {
  for (auto& a : accounts_) {
    std::erase_if(a.orderIDs, [&](const std::string& id) {
      const HubOrder& h = orders_.at(id);
      if (placementHeard(h)) return false;
      caught_.emplace(id, by);
      known_[id].timeline.push_back(fmt::format("{} caught by a {} before any update", stamp(), by));
      return true;  // the strategy gives up on it
    });
  }
}

void Soak::chaseWithSync(const std::string& orderID) {
  const auto delay = std::chrono::milliseconds(randInt(0, 250));
  pendingSyncs_.emplace_back(Clock::now() + delay, orderID);
}

void Soak::sendDueSyncs() {
  const auto now = Clock::now();
  std::vector<std::string> due;
  std::erase_if(pendingSyncs_, [&](const auto& p) {
    if (p.first > now) return false;
    due.push_back(p.second);
    return true;
  });
  for (const auto& id : due) {
    auto h = orders_.find(id);
    if (h == orders_.end() || caught_.count(id)) continue;
    for (auto& a : accounts_) {
      if (a.id != h->second.accountID) continue;
      sendOn(a, h->second, CommandKind::sync);
      ++chasingSyncs_;
    }
  }
}

void Soak::readWarmRss() {
  if (processes_.empty() || processes_.back().rssWarmKB > 0 || !proc_) return;
  const auto warm = o_.warmup.count() > 0 ? std::chrono::duration_cast<Clock::duration>(o_.warmup)
                                          : std::chrono::duration_cast<Clock::duration>(kProcessWarmup);
  if (Clock::now() >= processStart_ + warm) processes_.back().rssWarmKB = readRssKB(proc_->pid());
}

asio::awaitable<void> Soak::chaosEvent(const ChaosEvent& e) {
  ++chaosDone_[static_cast<size_t>(e.kind)];
  switch (e.kind) {
    case ChaosKind::kill:
    case ChaosKind::stop:
      out_ << fmt::format("aster-soak: {} {} of service process {}\n", stamp(),
                          e.kind == ChaosKind::kill ? "SIGKILL" : "SIGTERM", processes_.back().index)
           << std::flush;
      noteCaught(e.kind == ChaosKind::kill ? "kill" : "stop");
      co_await endService(e.kind == ChaosKind::kill ? SIGKILL : SIGTERM);
      co_await restartAndCheck();
      break;
    case ChaosKind::cut: {
      out_ << fmt::format("aster-soak: {} hub link cut\n", stamp()) << std::flush;
      noteCaught("cut");
      hub_->dropConnections(kServiceName);
      // No commands until the service is back: the hub would deliver them to nobody.
      const auto deadline = Clock::now() + 30s;
      co_await sleepFor(root_, 50ms);
      while (!serviceLinked() && serviceRunning() && Clock::now() < deadline) co_await sleepFor(root_, 50ms);
      break;
    }
    case ChaosKind::stall:
      out_ << fmt::format("aster-soak: {} hub stalled for {:.1f} s\n", stamp(),
                          std::chrono::duration<double>(e.stall).count())
           << std::flush;
      hub_->stallReading(kServiceName, e.stall);
      stalled_ += e.stall;
      break;
  }
}

asio::awaitable<void> Soak::endService(int sig) {
  ProcessFacts& p = processes_.back();
  readWarmRss();
  if (serviceRunning()) {
    p.rssEndKB = readRssKB(proc_->pid());
    p.endedBy = sig == SIGKILL ? "SIGKILL" : "SIGTERM";
    proc_->signal(sig);
  }
  const auto deadline = Clock::now() + 15s;
  while (serviceRunning() && Clock::now() < deadline) co_await sleepFor(root_, 20ms);
  if (!exitStatus_) {
    // It did not end on SIGTERM: recorded as such, and ended so the run can go on.
    proc_->signal(SIGKILL);
    while (serviceRunning()) co_await sleepFor(root_, 20ms);
    p.exitStatus.reset();
  }
  pumpLog();
}

asio::awaitable<void> Soak::restartAndCheck() {
  // What the ended process sent reaches the exchange; then nothing moves until the new one has
  // reconciled and been counted.
  sim_->pauseMarket(true);
  sim_->setFaults({});
  co_await sleepFor(root_, 300ms);
  startService();
  const int index = processes_.back().index;
  auto unreadable = [&] {
    for (const auto& a : accounts_) restartChecks_.push_back(RestartCheck{index, a.id, std::nullopt, 0});
  };
  const auto bootDeadline = Clock::now() + 60s;
  while (!connected_ && serviceRunning() && Clock::now() < bootDeadline) co_await sleepFor(root_, 50ms);
  while (!serviceLinked() && serviceRunning() && Clock::now() < bootDeadline) co_await sleepFor(root_, 50ms);
  if (!serviceLinked()) {
    out_ << fmt::format("aster-soak: {} service process {} did not come back on the hub\n", stamp(), index);
    unreadable();
  } else {
    // Reconciled: neither order requests nor order envelopes for 2 s (at most 20 s).
    const auto settleStart = Clock::now();
    lastStartupTraffic_ = std::max(lastStartupTraffic_, settleStart);
    while (Clock::now() - settleStart < 20s && serviceRunning()) {
      const auto last = std::max(lastStartupTraffic_, lastOrderTraffic_);
      if (Clock::now() - last >= 2s) break;
      co_await sleepFor(root_, 100ms);
    }
    // The count may still be on its way through the manager: read again for a few seconds
    // before calling a difference.
    std::map<std::string, int64_t> tracked;
    for (int i = 0; i < 10; ++i) {
      tracked = co_await readTracked();
      bool same = true;
      for (const auto& a : accounts_) {
        auto t = tracked.find(a.id);
        same = same && t != tracked.end() && t->second == static_cast<int64_t>(sim_->account(a.user).openOrders);
      }
      if (same) break;
      co_await sleepFor(root_, 500ms);
    }
    for (const auto& a : accounts_) {
      RestartCheck c{index, a.id, std::nullopt, sim_->account(a.user).openOrders};
      if (auto t = tracked.find(a.id); t != tracked.end()) c.tracked = t->second;
      restartChecks_.push_back(c);
      if (!c.tracked || *c.tracked != static_cast<int64_t>(c.open))
        out_ << fmt::format("aster-soak: {} after restart {}: account {} tracks {}, {} open on the exchange\n", stamp(),
                            index, quote(a.id), c.tracked ? std::to_string(*c.tracked) : "?", c.open)
             << std::flush;
    }
  }
  sim_->setFaults(o_.faults);
  sim_->pauseMarket(false);
}

asio::awaitable<std::map<std::string, int64_t>> Soak::readTracked() {
  net::HttpClient http(io_.get_executor());
  net::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/metrics", metricsPort_);
  req.headers.emplace_back("Connection", "close");
  req.timeout = 3s;
  auto r = co_await http.request(root_, std::move(req));
  if (!r.ok() || r->status != 200) co_return std::map<std::string, int64_t>{};
  co_return parseTrackedMetrics(r->body);
}

}  // namespace aster::soak
