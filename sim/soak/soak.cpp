#include "soak/soak.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "core/context.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "exchangesim/sim.hpp"
#include "hub/wire.hpp"
#include "json/json.hpp"
#include "localhub/hub.hpp"
#include "soak/checker.hpp"
#include "soak/run.hpp"
#include "support/process.hpp"

namespace aster::soak {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string here() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The position fields the soak compares.
struct PositionLite {
  std::string Symbol;
  std::string Side;
  double Size = 0;
  double EntryPrice = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &PositionLite::Symbol), json::field("side", &PositionLite::Side),
                      json::field("size", &PositionLite::Size), json::field("entry_price", &PositionLite::EntryPrice)};
  }
};

std::optional<int64_t> metaInt(const json::RawMap& meta, std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end()) return std::nullopt;
  int64_t v = 0;
  if (it->second.isNumber() && json::decodeRaw(it->second, v).ok()) return v;
  std::string s = metaText(meta, key);
  if (!s.empty()) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return std::nullopt;
}

// A port nobody listens on now, for the service's /metrics.
Result<uint16_t> freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  if (port == 0) return Error("no free loopback port for the service's metrics");
  return port;
}

}  // namespace

std::string inflightText(const SoakOptions& o) {
  if (o.inflight) return fmt::format(", max_inflight_commands {}", *o.inflight);
  if (o.accountInflight.empty()) return "";
  std::string list;
  for (auto n : o.accountInflight) list += fmt::format("{}{}", list.empty() ? "" : "/", n);
  return ", max_inflight_commands " + list + " (per account)";
}

double readRssKB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    try {
      return std::stod(line.substr(6));
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

int Soak::run() {
  if (auto st = prepare(); !st.ok()) {
    out_ << "aster-soak: " << st.error().text << "\n";
    return 2;
  }
  // The first interruption ends the commands early and still checks what ran; a second one
  // ends everything at once.
  asio::signal_set signals(io_, SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (interrupted_) {
      if (proc_) proc_->signal(SIGKILL);
      std::_Exit(130);
    }
    interrupted_ = true;
    out_ << "aster-soak: interrupted; stopping the commands and checking what ran (again to quit)\n" << std::flush;
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  int status = 1;
  asio::co_spawn(io_, main(), [&](std::exception_ptr e, int st) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        out_ << "aster-soak: failed: " << x.what() << "\n";
      }
      st = 1;
    }
    status = st;
    signals.cancel();
    hub_->stop();
    sim_->stop();
    root_.cancel();
  });
  io_.run();
  return status;
}

Status Soak::prepare() {
  if (o_.runDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/aster-soak.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return Error("cannot make a folder from " + pattern);
    dir_ = buf.data();
  } else {
    dir_ = o_.runDir;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return Error("cannot make " + dir_ + ": " + ec.message());
  }
  aster_ = o_.asterPath.empty() ? here() + "/aster" : o_.asterPath;
  if (access(aster_.c_str(), X_OK) != 0) return Error("the service binary " + aster_ + " is missing (build target aster)");

  for (int i = 0; i < o_.accounts; ++i) {
    Account a;
    a.id = o_.accounts == 1 ? "" : "a" + std::to_string(i + 1);
    a.user = i == 0 ? kTestAddress : fmt::format("0x{:040x}", 0xa0 + i);
    accounts_.push_back(a);
  }

  localhub::LocalHubOptions ho;
  ho.recordPublished = false;  // the soak keeps what it needs; a long run must not keep everything
  for (size_t ai = 0; ai < accounts_.size(); ++ai) {
    for (const auto& in : instruments()) {
      std::string routeID = fmt::format("soak-{}-{}", ai + 1, in.shortName);
      std::string orderTopic = fmt::format("order.aster.soak{}-{}", ai + 1, in.shortName);
      std::string acct = accounts_[ai].id.empty() ? "" : ",\"account_id\":\"" + accounts_[ai].id + "\"";
      ho.routes.push_back(fmt::format(
          R"({{"route_id":"{}"{},"symbol":"{}","venue":"aster","tick_size":{},"taker_fee_percent":0.04,)"
          R"("topics":{{"order":"{}","market":"market.aster.{}"}}}})",
          routeID, acct, in.hub, in.tick, orderTopic, in.hub));
      positionTopics_["position.aster." + routeID + "." + in.hub] = {accounts_[ai].id, in.hub};
      orderTopics_[{accounts_[ai].id, in.hub}] = orderTopic;
    }
  }
  hub_ = std::make_unique<localhub::LocalHub>(io_.get_executor(), ho);

  sim::SimOptions so;
  for (const auto& in : instruments()) {
    sim::InstrumentConfig ic;
    ic.symbol = in.aster;
    ic.pricePrecision = 2;
    ic.quantityPrecision = 3;
    ic.startPrice = in.start;
    so.instruments.push_back(ic);
  }
  so.seed = o_.seed;
  so.faults = o_.faults;
  so.recordRequests = false;
  sim_ = std::make_unique<sim::SimExchange>(io_.get_executor(), so);

  auto hp = hub_->listen(0);
  if (!hp.ok()) return hp.error();
  auto sp = sim_->listen(0);
  if (!sp.ok()) return sp.error();

  std::string cfg = fmt::format(
      "name: {}\nvenue: aster\naster_rest_url: {}\naster_ws_url: {}\nzentory_ws_url: {}\n"
      "reconnect_base_ms: 200\nreconnect_max_ms: 2000\nsymbols:\n",
      kServiceName, sim_->restURL(), sim_->wsURL(), hub_->wsURL());
  for (const auto& in : instruments()) cfg += fmt::format("  - {{aster_symbol: {}, symbol: {}}}\n", in.aster, in.hub);
  if (o_.inflight) cfg += fmt::format("max_inflight_commands: {}\n", *o_.inflight);
  // Pre-trade limits loose enough that only the mix's oversized orders meet one.
  cfg += "limits:\n  max_open_orders: 1000\n  max_orders_per_second: 1000\n  symbols:\n";
  for (const auto& in : instruments()) cfg += fmt::format("    {}: {{max_order_qty: {}}}\n", in.hub, in.maxOrderQty);
  auto inflightOf = [&](size_t i) {
    return i < o_.accountInflight.size() ? fmt::format(", max_inflight_commands: {}", o_.accountInflight[i]) : "";
  };
  if (o_.accounts == 1) {
    cfg += fmt::format("user_address: {0}\nsigner_address: {0}\nprivate_key_hex: {1}\n", kTestAddress, kTestKey);
    if (!o_.accountInflight.empty()) cfg += fmt::format("max_inflight_commands: {}\n", o_.accountInflight[0]);
  } else {
    cfg += "accounts:\n";
    for (size_t i = 0; i < accounts_.size(); ++i)
      cfg += fmt::format("  - {{account_id: {}, user_address: \"{}\", signer_address: \"{}\", private_key_hex: {}{}}}\n",
                         accounts_[i].id, accounts_[i].user, kTestAddress, kTestKey, inflightOf(i));
  }
  if (o_.chaos) {
    // After a restart the soak asks the service how many orders it tracks.
    auto port = freeLoopbackPort();
    if (!port.ok()) return port.error();
    metricsPort_ = port.value();
    cfg += fmt::format("metrics_addr: 127.0.0.1:{}\n", metricsPort_);
    schedule_ = chaosSchedule(o_.seed, o_.duration, o_.chaosEvery);
  }
  std::ofstream(dir_ + "/config.yml") << cfg;
  serviceLog_.open(dir_ + "/aster.log");
  if (!serviceLog_) return Error("cannot write " + dir_ + "/aster.log");

  hub_->onPublish([this](const localhub::Published& p) { record(p); });
  // Placing, cancelling or asking about an order is the service still settling one.
  sim_->onRequest([this](const sim::ReceivedRequest& r) {
    if (r.path == "/fapi/v3/order") lastOrderTraffic_ = Clock::now();
    // Start-up reconciliation lists open orders and asks about single ones.
    if (r.path == "/fapi/v3/order" || r.path == "/fapi/v3/openOrders") lastStartupTraffic_ = Clock::now();
  });
  return {};
}

void Soak::record(const localhub::Published& p) {
  if (p.from != kServiceName) return;
  const Envelope& e = p.env;
  if (e.Type == "order") {
    OrderPayload pl;
    if (!json::decode(std::string_view(e.Payload.text), pl).ok()) return;
    auto it = orders_.find(pl.OrderID);
    if (it == orders_.end()) return;
    lastOrderTraffic_ = Clock::now();
    if (!e.ID.empty() && !seenUpdates_.insert(e.ID).second) {
      ++repeats_;
      known_[pl.OrderID].timeline.push_back(fmt::format("{} repeat of update {} (sent again after a failed write)", stamp(), e.ID));
      return;
    }
    ++updates_;
    Update u;
    u.status = pl.Status;
    u.qty = pl.Qty;
    u.origQty = pl.OrigQty;
    u.filledQty = pl.FilledQty;
    u.leavesQty = pl.LeavesQty;
    u.fee = pl.Fee;
    u.action = metaText(pl.Meta, "action");
    u.message = metaText(pl.Meta, "message");
    u.cloid = metaText(pl.Meta, "cloid");
    u.venueOid = metaInt(pl.Meta, "venue_oid");
    Known& k = known_[pl.OrderID];
    if (u.status != "exception" && pl.OrigQty > 0) k.qty = pl.OrigQty;
    if (u.status != "exception" && pl.Price > 0 && (u.status == "open" || u.status == "relaying")) k.price = pl.Price;
    if (!u.cloid.empty()) k.cloid = u.cloid;
    k.timeline.push_back(fmt::format(
        "{} update {:<9} qty={} orig_qty={} filled_qty={} leaves_qty={} price={} fee={}{}{}{}{}", stamp(), u.status,
        formatG(pl.Qty), formatG(pl.OrigQty), formatG(pl.FilledQty), formatG(pl.LeavesQty), formatG(pl.Price),
        formatG(pl.Fee), u.action.empty() ? "" : " action=" + u.action, u.cloid.empty() ? "" : " cloid=" + u.cloid,
        u.venueOid ? fmt::format(" venue_oid={}", *u.venueOid) : "", u.message.empty() ? "" : " message=" + quote(u.message)));
    it->second.updates.push_back(std::move(u));
  } else if (e.Type == "position") {
    auto t = positionTopics_.find(e.Topic);
    if (t == positionTopics_.end()) return;
    PositionLite pl;
    if (!json::decode(std::string_view(e.Payload.text), pl).ok()) return;
    positions_[t->second] = PublishedPosition{pl.Side, pl.Size, pl.EntryPrice};
  }
}

std::string Soak::stamp() const {
  return fmt::format("+{:8.3f}s", std::chrono::duration<double>(Clock::now() - epoch_).count());
}

void Soak::pumpLog() {
  if (!proc_) return;
  std::string text = proc_->drainStderr();
  if (text.empty()) return;
  serviceLog_ << text;
  serviceLog_.flush();
  partial_ += text;
  size_t start = 0;
  for (;;) {
    size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(partial_.data() + start, nl - start);
    if (auto t = parseTrackedLine(line)) tracked_[t->first] = t->second;
    if (auto r = parseReplacedLine(line)) {
      if (auto h = orders_.find(r->first); h != orders_.end()) h->second.replacements.push_back(r->second);
    }
    if (line.find("zentory: connected") != std::string_view::npos) connected_ = true;
    if (!processes_.empty() && line.find("aster: stopped") != std::string_view::npos) processes_.back().stoppedLine = true;
    start = nl + 1;
  }
  partial_.erase(0, start);
}

bool Soak::serviceRunning() {
  if (!proc_ || exitStatus_) return false;
  exitStatus_ = proc_->wait(0ms);
  pumpLog();
  if (exitStatus_ && !processes_.empty() && !processes_.back().exitStatus) processes_.back().exitStatus = exitStatus_;
  return !exitStatus_;
}

asio::awaitable<void> Soak::pumpLoop() {
  while (co_await sleepFor(root_, 100ms)) pumpLog();
}

// Every account goes reducing for a few seconds now and then, and back to active well before
// the commands end: the refusals meanwhile are exceptions of commands that never reached the
// exchange, which the checks expect.
asio::awaitable<void> Soak::statesLoop(Clock::time_point end) {
  auto trading = [&](const char* command) {
    Envelope env = newEnvelope(kSource, "trading", "order.aster.trading",
                               fmt::format(R"({{"command":"{}","reason":"soak"}})", command));
    if (auto st = hub_->publish(std::move(env)); !st.ok()) out_ << "aster-soak: " << command << ": " << st.error().text << "\n";
  };
  for (;;) {
    if (!co_await sleepFor(root_, 10s) || Clock::now() + 5s > end || interrupted_) co_return;
    trading("reduce");
    if (!co_await sleepFor(root_, 3s)) co_return;
    trading("resume");
  }
}

asio::awaitable<int> Soak::main() {
  startService();
  asio::co_spawn(io_, pumpLoop(), asio::detached);
  out_ << fmt::format("aster-soak: {} of commands at {}/s, faults {}, seed {}, {} account(s){}{}; logs in {}\n",
                      sim::formatDuration(o_.duration), formatG(o_.rate), sim::formatFaults(o_.faults), o_.seed,
                      o_.accounts, inflightText(o_),
                      o_.chaos ? fmt::format(", chaos: {} events", schedule_.size()) : "", dir_)
       << std::flush;

  const auto bootDeadline = Clock::now() + 60s;
  while (!connected_ && serviceRunning() && Clock::now() < bootDeadline && !interrupted_) co_await sleepFor(root_, 50ms);
  if (!connected_) {
    out_ << "aster-soak: the service did not connect to the hub (see " << dir_ << "/aster.log)\n";
    co_return co_await finish(false, false);
  }
  // Start-up publishes positions and accounts; let it finish before the first command.
  co_await sleepFor(root_, 1s);
  for (const auto& c : hub_->connections())
    if (c.name == kServiceName) linkSubscriptions_ = std::max(linkSubscriptions_, c.subscriptions.size());

  const auto start = Clock::now();
  const auto end = start + o_.duration;
  asio::co_spawn(io_, statesLoop(end), asio::detached);
  const auto progressEvery = std::clamp<Clock::duration>(o_.duration / 6, 10s, 60s);
  auto nextProgress = start + progressEvery;
  const double mean = 1.0 / o_.rate;
  // Time spent bringing the service back after a chaos event is not time of commands.
  while (Clock::now() < end + chaosPaused_ && !interrupted_) {
    double wait = std::clamp(-std::log(1 - rand01()) * mean, 0.01, 4 * mean);
    co_await sleepFor(root_, std::chrono::microseconds(static_cast<int64_t>(wait * 1e6)));
    if (!serviceRunning()) break;
    if (o_.chaos) {
      if (nextEvent_ < schedule_.size() && Clock::now() - chaosPaused_ >= start + schedule_[nextEvent_].at) {
        const auto eventStart = Clock::now();
        const auto event = schedule_[nextEvent_++];
        co_await chaosEvent(event);
        chaosPaused_ += Clock::now() - eventStart;
        continue;
      }
      readWarmRss();
      // A command published while the service has no hub connection reaches nobody.
      if (!serviceLinked()) continue;
      sendDueSyncs();
    }
    noteHeldAnswers();
    sendOne();
    if (rssWarmKB_ == 0 && Clock::now() >= start + warmup_) rssWarmKB_ = readRssKB(proc_->pid());
    if (Clock::now() >= nextProgress) {
      while (Clock::now() >= nextProgress) nextProgress += progressEvery;
      progress(start);
    }
  }
  commandTime_ = Clock::now() - start;
  if (rssWarmKB_ == 0 && serviceRunning()) rssWarmKB_ = readRssKB(proc_->pid());
  co_return co_await finish(true, true);
}

void Soak::progress(Clock::time_point start) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  int sent = 0;
  for (int n : sent_) sent += n;
  size_t open = 0;
  for (const auto& a : accounts_) open += sim_->account(a.user).openOrders;
  out_ << fmt::format("aster-soak: {}s: {} commands, {} order updates, {} exchange orders open, {} faults\n", secs,
                      sent, updates_, open, sim_->faultCounts().total())
       << std::flush;
}

// An order call whose answer the simulator holds is traffic still to come.
void Soak::noteHeldAnswers() {
  if (auto t = sim_->faultCounts().restTimeout; t != timeoutsSeen_) {
    timeoutsSeen_ = t;
    heldUntil_ = Clock::now() + o_.faults.restTimeoutHold;
  }
}

// Stills the market and the faults, waits for the service to settle, checks and reports.
asio::awaitable<int> Soak::finish(bool ran, bool wantQuiet) {
  noteHeldAnswers();
  sim_->pauseMarket(true);
  sim_->setFaults({});

  bool quiet = !wantQuiet;
  const auto quietStart = Clock::now();
  if (wantQuiet) {
    lastOrderTraffic_ = std::max(lastOrderTraffic_, quietStart);
    while (Clock::now() - quietStart < o_.quietBound && serviceRunning()) {
      co_await sleepFor(root_, 200ms);
      auto now = Clock::now();
      if (now - lastOrderTraffic_ >= o_.quietWindow && now >= heldUntil_) {
        quiet = true;
        break;
      }
    }
  }
  quietTime_ = Clock::now() - quietStart;

  RunFacts facts;
  facts.quiet = quiet;
  facts.running = serviceRunning();
  if (facts.running) facts.rssEndKB = readRssKB(proc_->pid());
  std::map<std::string, int64_t> trackedNow;
  if (o_.chaos && facts.running) {
    readWarmRss();
    processes_.back().rssEndKB = facts.rssEndKB;
    trackedNow = co_await readTracked();
  }
  facts.rssWarmKB = rssWarmKB_;
  for (const auto& in : instruments()) facts.hubSymbols[in.aster] = in.hub;
  for (auto& [id, h] : orders_) facts.orders.push_back(h);
  for (const auto& a : accounts_) {
    AccountFacts af;
    af.accountID = a.id;
    af.user = lowerASCII(a.user);
    af.orders = sim_->orders(a.user);
    af.positions = sim_->account(a.user).positions;
    if (o_.chaos) {
      if (auto t = trackedNow.find(a.id); t != trackedNow.end()) af.trackedOrders = t->second;
    } else if (auto t = tracked_.find(a.id); t != tracked_.end()) {
      af.trackedOrders = t->second;
    }
    facts.accounts.push_back(std::move(af));
  }
  facts.positions = positions_;

  // Stop the service and see how it ends.
  if (facts.running) {
    if (!processes_.empty()) processes_.back().endedBy = "SIGTERM";
    proc_->signal(SIGTERM);
    const auto deadline = Clock::now() + 15s;
    while (!exitStatus_ && Clock::now() < deadline) {
      serviceRunning();
      if (!exitStatus_) co_await sleepFor(root_, 50ms);
    }
    if (!exitStatus_) proc_->signal(SIGKILL);
  }
  facts.exitStatus = exitStatus_;
  pumpLog();
  if (o_.chaos) {
    facts.chaos = true;
    facts.processes = processes_;
    facts.restartChecks = restartChecks_;
    facts.caught = caught_;
  }

  auto findings = checkRun(facts);
  if (!ran) {
    Finding f0{"the service started and connected to the hub", false, {"see " + dir_ + "/aster.log"}};
    findings.insert(findings.begin(), f0);
  }
  std::ofstream full(dir_ + "/report.txt");
  report(full, facts, findings, 0);
  timelines(full, facts, findings);
  report(out_, facts, findings, 8);
  out_ << "aster-soak: full report in " << dir_ << "/report.txt\n" << std::flush;
  bool allHeld = std::all_of(findings.begin(), findings.end(), [](const Finding& x) { return x.held; });
  co_return allHeld ? 0 : 1;
}
int runSoak(const SoakOptions& opts, std::ostream& out) {
  Soak s(opts, out);
  return s.run();
}

}  // namespace aster::soak
