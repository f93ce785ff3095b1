#include "soak/soak.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <unistd.h>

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
#include "support/process.hpp"

namespace aster::soak {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sandbox's throwaway signing key and its address: it signs for the simulator only.
constexpr const char* kTestKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kTestAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
constexpr const char* kServiceName = "aster-soak-service";
constexpr const char* kSource = "aster-soak";

struct Instrument {
  std::string aster, hub, shortName;
  double start = 0;
  double tick = 0.01, step = 0.001;  // 2 price and 3 quantity decimals
  int minSteps = 1, maxSteps = 20;
  double positionLimit = 0;  // beyond it, new orders lean towards reducing
};

const std::vector<Instrument>& instruments() {
  static const std::vector<Instrument> list = {
      {"BTCUSDT", "BTC-USDT", "btc", 50000, 0.01, 0.001, 1, 20, 0.1},
      {"ETHUSDT", "ETH-USDT", "eth", 3000, 0.01, 0.001, 10, 300, 2.0},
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
double roundTo(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

std::string here() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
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

std::string metaText(const json::RawMap& meta, std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->second.isString()) return {};
  std::string s;
  if (!json::decodeRaw(it->second, s).ok()) return {};
  return s;
}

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

class Soak {
 public:
  Soak(const SoakOptions& o, std::ostream& out) : o_(o), out_(out), rng_(o.seed * 7919 + 17) {
    warmup_ = o.warmup.count() > 0 ? o.warmup
                                    : std::clamp<std::chrono::milliseconds>(o.duration / 4, 5s, 60s);
    if (warmup_ >= o.duration) warmup_ = o.duration / 2;
  }

  int run() {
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

 private:
  // ---- set-up -----------------------------------------------------------------------------

  Status prepare() {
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
    if (o_.accounts == 1) {
      cfg += fmt::format("user_address: {0}\nsigner_address: {0}\nprivate_key_hex: {1}\n", kTestAddress, kTestKey);
    } else {
      cfg += "accounts:\n";
      for (const auto& a : accounts_)
        cfg += fmt::format("  - {{account_id: {}, user_address: \"{}\", signer_address: \"{}\", private_key_hex: {}}}\n",
                           a.id, a.user, kTestAddress, kTestKey);
    }
    std::ofstream(dir_ + "/config.yml") << cfg;
    serviceLog_.open(dir_ + "/aster.log");
    if (!serviceLog_) return Error("cannot write " + dir_ + "/aster.log");

    hub_->onPublish([this](const localhub::Published& p) { record(p); });
    // Placing, cancelling or asking about an order is the service still settling one.
    sim_->onRequest([this](const sim::ReceivedRequest& r) {
      if (r.path == "/fapi/v3/order") lastOrderTraffic_ = Clock::now();
    });
    return {};
  }

  // ---- what the hub sees ------------------------------------------------------------------

  void record(const localhub::Published& p) {
    if (p.from != kServiceName) return;
    const Envelope& e = p.env;
    if (e.Type == "order") {
      OrderPayload pl;
      if (!json::decode(std::string_view(e.Payload.text), pl).ok()) return;
      auto it = orders_.find(pl.OrderID);
      if (it == orders_.end()) return;
      lastOrderTraffic_ = Clock::now();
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

  std::string stamp() const {
    return fmt::format("+{:8.3f}s", std::chrono::duration<double>(Clock::now() - epoch_).count());
  }

  // ---- the service's log ------------------------------------------------------------------

  void pumpLog() {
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
      start = nl + 1;
    }
    partial_.erase(0, start);
  }

  bool serviceRunning() {
    if (!proc_ || exitStatus_) return false;
    exitStatus_ = proc_->wait(0ms);
    pumpLog();
    return !exitStatus_;
  }

  asio::awaitable<void> pumpLoop() {
    while (co_await sleepFor(root_, 100ms)) pumpLog();
  }

  // ---- commands ---------------------------------------------------------------------------

  int64_t randInt(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  double rand01() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  static bool ended(const HubOrder& h) {
    for (auto it = h.updates.rbegin(); it != h.updates.rend(); ++it) {
      if (it->status == "filled" || it->status == "cancelled") return true;
      if (it->status == "exception" && it->action == "place") return true;
      if (it->status == "open" || it->status == "partial") return false;
    }
    return false;
  }

  const Instrument& instrumentOf(const std::string& hubSymbol) {
    for (const auto& in : instruments())
      if (in.hub == hubSymbol) return in;
    return instruments().front();
  }

  double position(const Account& a, const Instrument& in) {
    auto v = sim_->account(a.user);
    auto it = v.positions.find(in.aster);
    return it == v.positions.end() ? 0 : it->second.amount;
  }

  double limitPrice(const Instrument& in, bool buy) {
    // From two ticks through the touch (it trades at once) to eight ticks behind it.
    int64_t k = randInt(-2, 8);
    double px = buy ? sim_->bestBid(in.aster) - k * in.tick : sim_->bestAsk(in.aster) + k * in.tick;
    return roundTo(std::max(px, in.tick), 2);
  }

  void publish(const std::string& type, const std::string& topic, const OrderPayload& p) {
    Envelope env = newEnvelope(kSource, type, topic, json::encode(p));
    env.Durable = true;
    if (auto st = hub_->publish(std::move(env)); !st.ok()) out_ << "aster-soak: publish on " << topic << ": " << st.error().text << "\n";
  }

  void sendNew(Account& a, bool market) {
    const Instrument& in = instruments()[static_cast<size_t>(randInt(0, static_cast<int64_t>(instruments().size()) - 1))];
    const double pos = position(a, in);
    bool buy = rand01() < 0.5;
    if (std::fabs(pos) > in.positionLimit) buy = rand01() < 0.8 ? pos < 0 : pos > 0;
    OrderPayload p;
    p.OrderID = fmt::format("soak{}-{}", o_.seed, ++nextOrder_);
    p.AccountID = a.id;
    p.Symbol = in.hub;
    p.Side = buy ? "buy" : "sell";
    p.Qty = roundTo(randInt(in.minSteps, in.maxSteps) * in.step, 3);
    p.Status = "new";
    Command c{market ? CommandKind::newMarket : CommandKind::newLimit, p.Qty, 0};
    if (market) {
      // Now and then a reduce-only order that closes part of the position.
      if (pos != 0 && rand01() < 0.25) {
        p.ReduceOnly = true;
        p.Side = pos > 0 ? "sell" : "buy";
        p.Qty = roundTo(std::max(in.step, std::fabs(pos) * rand01()), 3);
        c.qty = p.Qty;
      }
    } else {
      p.Price = limitPrice(in, buy);
      p.PostOnly = rand01() < 0.15;
      c.price = p.Price;
    }
    Known& k = known_[p.OrderID];
    k.qty = p.Qty;
    k.price = p.Price;
    k.timeline.push_back(fmt::format("{} command {} {} {} {}{}{}{}", stamp(), commandName(c.kind), p.Side,
                                     formatG(p.Qty), p.Symbol, market ? "" : " @ " + formatG(p.Price),
                                     p.PostOnly ? " post-only" : "", p.ReduceOnly ? " reduce-only" : ""));
    HubOrder h;
    h.orderID = p.OrderID;
    h.accountID = a.id;
    h.symbol = in.hub;
    h.asterSymbol = in.aster;
    h.side = p.Side;
    h.qty = p.Qty;
    h.commands.push_back(c);
    orders_.emplace(h.orderID, std::move(h));
    a.orderIDs.push_back(p.OrderID);
    ++sent_[static_cast<size_t>(c.kind)];
    publish("order", orderTopics_.at({a.id, in.hub}), p);
  }

  void sendOn(Account& a, HubOrder& h, CommandKind kind) {
    const Instrument& in = instrumentOf(h.symbol);
    const std::string base = orderTopics_.at({a.id, h.symbol});
    Known& k = known_[h.orderID];
    // The order as the strategy knows it, as a strategy sends it with every command.
    OrderPayload p;
    p.OrderID = h.orderID;
    p.AccountID = a.id;
    p.Symbol = h.symbol;
    p.Side = h.side;
    p.Qty = k.qty;
    p.Price = k.price;
    Command c{kind, 0, 0};
    std::string type = "order", topic;
    switch (kind) {
      case CommandKind::cancel:
        topic = base + ".cancel";
        p.Status = "cancel";
        break;
      case CommandKind::expiry:
        topic = "expiry." + base.substr(std::string_view("order.").size());
        p.Status = "expire";
        break;
      case CommandKind::reprice: {
        c.price = limitPrice(in, h.side == "buy");
        topic = base + ".reprice";
        p.Status = "reprice";
        p.Meta["new_price"] = json::RawJSON(formatJSONNumber(c.price));
        break;
      }
      case CommandKind::resize:
        c.qty = roundTo(randInt(in.minSteps, in.maxSteps) * in.step, 3);
        topic = base + ".resize";
        p.Status = "resize";
        p.Meta["new_qty"] = json::RawJSON(formatJSONNumber(c.qty));
        break;
      case CommandKind::sync: {
        topic = base + ".sync";
        type = "order.sync";
        p.Status = "sync";
        // Asking by client order id is how a strategy finds an order the service lost; it is
        // asked only about live orders, and only by the id of the exchange order serving it.
        // A replace still queued behind the sync would make the id name a cancelled order, so
        // orders ever repriced or resized are asked for by order id alone.
        if (!ended(h) && !k.replaceSent && !k.cloid.empty() && rand01() < 0.5)
          p.Meta["cloid"] = json::RawJSON("\"" + k.cloid + "\"");
        break;
      }
      default:
        return;
    }
    h.commands.push_back(c);
    ++sent_[static_cast<size_t>(kind)];
    if (kind == CommandKind::reprice || kind == CommandKind::resize) k.replaceSent = true;
    k.timeline.push_back(fmt::format("{} command {}{}{}{}", stamp(), commandName(kind),
                                     c.price > 0 ? " new_price=" + formatG(c.price) : "",
                                     c.qty > 0 ? " new_qty=" + formatG(c.qty) : "",
                                     p.Meta.count(std::string_view("cloid")) ? " cloid=" + k.cloid : ""));
    publish(type, topic, p);
  }

  void sendOne() {
    Account& a = accounts_[static_cast<size_t>(randInt(0, static_cast<int64_t>(accounts_.size()) - 1))];
    // Forget orders that ended; their later commands go to finished orders on purpose now and then.
    std::vector<std::string> live;
    for (const auto& id : a.orderIDs)
      if (!ended(orders_.at(id))) live.push_back(id);
    if (a.orderIDs.size() > live.size() + 20) {
      // Keep a few finished ones to aim stray commands at.
      std::vector<std::string> keep(live);
      for (auto it = a.orderIDs.rbegin(); it != a.orderIDs.rend() && keep.size() < live.size() + 10; ++it)
        if (ended(orders_.at(*it))) keep.push_back(*it);
      a.orderIDs = keep;
    }
    // new limit, new market, cancel, reprice, resize, sync, expiry
    static constexpr std::array<int, kCommandKinds> kWeights = {30, 6, 14, 16, 10, 14, 10};
    int roll = static_cast<int>(randInt(0, 99));
    size_t kind = 0;
    for (int acc = 0; kind < kWeights.size(); ++kind) {
      acc += kWeights[kind];
      if (roll < acc) break;
    }
    if (live.size() < 3) kind = rand01() < 0.85 ? 0 : 1;
    if (live.size() >= 12 && kind <= 1) kind = 2 + static_cast<size_t>(randInt(0, 4));
    if (kind <= 1) {
      sendNew(a, kind == 1);
      return;
    }
    std::string target;
    if (!live.empty() && rand01() < 0.92) target = live[static_cast<size_t>(randInt(0, static_cast<int64_t>(live.size()) - 1))];
    else if (!a.orderIDs.empty()) target = a.orderIDs[static_cast<size_t>(randInt(0, static_cast<int64_t>(a.orderIDs.size()) - 1))];
    if (target.empty()) {
      sendNew(a, false);
      return;
    }
    sendOn(a, orders_.at(target), static_cast<CommandKind>(kind));
  }

  // ---- the run ----------------------------------------------------------------------------

  asio::awaitable<int> main() {
    testing::Process::Options po;
    po.args = {"-config", dir_ + "/config.yml"};
    po.cwd = dir_;
    po.env = {{"ASTER_PRIVATE_KEY", std::nullopt}, {"ZENTORY_API_KEY", std::nullopt}, {"TZ", "UTC"}};
    proc_ = std::make_unique<testing::Process>(aster_, po);
    asio::co_spawn(io_, pumpLoop(), asio::detached);
    out_ << fmt::format("aster-soak: {} of commands at {}/s, faults {}, seed {}, {} account(s){}; logs in {}\n",
                        sim::formatDuration(o_.duration), formatG(o_.rate), sim::formatFaults(o_.faults), o_.seed,
                        o_.accounts, o_.inflight ? fmt::format(", max_inflight_commands {}", *o_.inflight) : "", dir_)
         << std::flush;

    const auto bootDeadline = Clock::now() + 60s;
    while (!connected_ && serviceRunning() && Clock::now() < bootDeadline && !interrupted_) co_await sleepFor(root_, 50ms);
    if (!connected_) {
      out_ << "aster-soak: the service did not connect to the hub (see " << dir_ << "/aster.log)\n";
      co_return co_await finish(false, false);
    }
    // Start-up publishes positions and accounts; let it finish before the first command.
    co_await sleepFor(root_, 1s);

    const auto start = Clock::now();
    const auto end = start + o_.duration;
    const auto progressEvery = std::clamp<Clock::duration>(o_.duration / 6, 10s, 60s);
    auto nextProgress = start + progressEvery;
    const double mean = 1.0 / o_.rate;
    while (Clock::now() < end && !interrupted_) {
      double wait = std::clamp(-std::log(1 - rand01()) * mean, 0.01, 4 * mean);
      co_await sleepFor(root_, std::chrono::microseconds(static_cast<int64_t>(wait * 1e6)));
      if (!serviceRunning()) break;
      noteHeldAnswers();
      sendOne();
      if (rssWarmKB_ == 0 && Clock::now() >= start + warmup_) rssWarmKB_ = readRssKB(proc_->pid());
      if (Clock::now() >= nextProgress) {
        nextProgress += progressEvery;
        progress(start);
      }
    }
    commandTime_ = Clock::now() - start;
    if (rssWarmKB_ == 0 && serviceRunning()) rssWarmKB_ = readRssKB(proc_->pid());
    co_return co_await finish(true, true);
  }

  void progress(Clock::time_point start) {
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
  void noteHeldAnswers() {
    if (auto t = sim_->faultCounts().restTimeout; t != timeoutsSeen_) {
      timeoutsSeen_ = t;
      heldUntil_ = Clock::now() + o_.faults.restTimeoutHold;
    }
  }

  // Stills the market and the faults, waits for the service to settle, checks and reports.
  asio::awaitable<int> finish(bool ran, bool wantQuiet) {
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
    facts.rssWarmKB = rssWarmKB_;
    for (const auto& in : instruments()) facts.hubSymbols[in.aster] = in.hub;
    for (auto& [id, h] : orders_) facts.orders.push_back(h);
    for (const auto& a : accounts_) {
      AccountFacts af;
      af.accountID = a.id;
      af.user = lowerASCII(a.user);
      af.orders = sim_->orders(a.user);
      af.positions = sim_->account(a.user).positions;
      if (auto t = tracked_.find(a.id); t != tracked_.end()) af.trackedOrders = t->second;
      facts.accounts.push_back(std::move(af));
    }
    facts.positions = positions_;

    // Stop the service and see how it ends.
    if (facts.running) {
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

  // ---- the report -------------------------------------------------------------------------

  // Every order a violated check names: what the soak sent, what the hub heard, in order, and
  // the exchange orders that served it.
  void timelines(std::ostream& out, const RunFacts& facts, const std::vector<Finding>& findings) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& f : findings)
      if (!f.held)
        for (const auto& id : f.orders)
          if (seen.insert(id).second) ids.push_back(id);
    if (ids.empty()) return;
    out << "\n==== orders named above (times from the start of the soak) ====\n";
    for (const auto& id : ids) {
      auto h = orders_.find(id);
      if (h == orders_.end()) continue;
      out << "order " << id << (h->second.accountID.empty() ? "" : " account " + h->second.accountID) << ":\n";
      for (const auto& line : known_[id].timeline) out << "  " << line << "\n";
      for (const auto& a : facts.accounts) {
        if (a.accountID != h->second.accountID) continue;
        for (auto* o : truthOf(h->second, a).served)
          out << fmt::format("  exchange order {} cloid={} {} {} {}{} {} executed={} fills={} commission={}{}\n", o->id,
                             o->cloid, o->type, o->buy ? "BUY" : "SELL", formatG(o->origQty),
                             o->type == "LIMIT" ? " @ " + formatG(o->price) : "", o->status, formatG(o->executedQty),
                             o->fills, formatG(o->commission),
                             o->undeliveredFills ? fmt::format(" ({} fill(s) on no stream)", o->undeliveredFills) : "");
      }
    }
  }

  void report(std::ostream& out, const RunFacts& facts, const std::vector<Finding>& findings, size_t maxDetails) {
    auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    int sent = 0;
    std::string byKind;
    for (int k = 0; k < kCommandKinds; ++k) {
      sent += sent_[static_cast<size_t>(k)];
      byKind += fmt::format("{}{} {}", byKind.empty() ? "" : ", ", commandName(static_cast<CommandKind>(k)),
                            sent_[static_cast<size_t>(k)]);
    }
    auto fc = sim_->faultCounts();
    size_t exOrders = 0, exOpen = 0;
    int fills = 0, undelivered = 0;
    for (const auto& a : facts.accounts)
      for (const auto& o : a.orders) {
        ++exOrders;
        exOpen += o.open() ? 1 : 0;
        fills += o.fills;
        undelivered += o.undeliveredFills;
      }
    out << "\n==== aster-soak report ====\n";
    out << fmt::format("duration:   {:.1f} s of commands, then {:.1f} s until quiet{}\n", secs(commandTime_),
                       secs(quietTime_), facts.quiet ? "" : " (not reached)");
    out << fmt::format("setup:      seed {}, {} account(s), faults {}{}\n", o_.seed, o_.accounts,
                       sim::formatFaults(o_.faults),
                       o_.inflight ? fmt::format(", max_inflight_commands {}", *o_.inflight) : "");
    out << fmt::format("commands:   {} ({})\n", sent, byKind);
    out << fmt::format(
        "faults:     {} (rest.timeout {}, rest.5xx_after_book {}, rest.drop_after_book {}, stream.drop_every {}, "
        "fill.partial {})\n",
        fc.total(), fc.restTimeout, fc.rest5xxAfterBook, fc.restDropAfterBook, fc.streamDrops, fc.partialFills);
    out << fmt::format("exchange:   {} orders ({} open at the end), {} fills ({} while no user stream was open)\n",
                       exOrders, exOpen, fills, undelivered);
    out << fmt::format("hub:        {} orders, {} order updates from the service\n", orders_.size(), updates_);
    size_t violated = 0;
    out << "checks:\n";
    for (const auto& f : findings) {
      violated += f.held ? 0 : 1;
      out << (f.held ? "  [held]     " : "  [VIOLATED] ") << f.name << "\n";
      size_t shown = 0;
      for (const auto& d : f.details) {
        if (maxDetails && shown == maxDetails) {
          out << fmt::format("      ... and {} more\n", f.details.size() - shown);
          break;
        }
        out << "      " << d << "\n";
        ++shown;
      }
    }
    out << (violated ? fmt::format("result: FAIL ({} of {} checks violated)\n", violated, findings.size())
                     : fmt::format("result: PASS (all {} checks held)\n", findings.size()));
    out.flush();
  }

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
  uint64_t nextOrder_ = 0;
  size_t updates_ = 0;
  Clock::time_point lastOrderTraffic_{};
  uint64_t timeoutsSeen_ = 0;
  Clock::time_point heldUntil_{};
  double rssWarmKB_ = 0;
  Clock::duration commandTime_{}, quietTime_{};
};

}  // namespace

int runSoak(const SoakOptions& opts, std::ostream& out) {
  Soak s(opts, out);
  return s.run();
}

}  // namespace aster::soak
