#include "exchangesim/sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>
#include <tuple>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "json/writer.hpp"
#include "net/server.hpp"

namespace aster::sim {

namespace {

using net::HttpServerRequest;
using net::HttpServerResponse;

int64_t pow10(int n) {
  int64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An integer count of 10^-decimals units as fixed-point text: 12345, 2 -> "123.45".
std::string fmtUnits(int64_t v, int decimals) {
  bool neg = v < 0;
  uint64_t a = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string digits = std::to_string(a);
  if (decimals > 0) {
    if (digits.size() <= static_cast<size_t>(decimals)) digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<size_t>(decimals), ".");
  }
  return neg ? "-" + digits : digits;
}

// Money as the venue writes it: eight decimals, never "-0".
std::string fmtMoney(double x) {
  if (std::fabs(x) < 5e-9) x = 0;
  return fmt::format("{:.8f}", x);
}

// A double in its shortest form after rounding to 8 decimals.
std::string fmtShort(double x) {
  x = std::round(x * 1e8) / 1e8;
  if (x == 0) return "0";
  return formatJSONNumber(x);
}

enum class DecErr { none, syntax, precision, range };

// Parses an unsigned decimal text into units of 10^-decimals. Extra decimals are allowed only
// when they are zeros.
DecErr parseUnits(std::string_view s, int decimals, int64_t& out) {
  if (s.empty() || s.size() > 40) return DecErr::syntax;
  size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (ip.empty() && fp.empty()) return DecErr::syntax;
  if (dot != std::string_view::npos && fp.empty()) return DecErr::syntax;
  for (char c : ip)
    if (c < '0' || c > '9') return DecErr::syntax;
  for (char c : fp)
    if (c < '0' || c > '9') return DecErr::syntax;
  for (size_t i = static_cast<size_t>(decimals); i < fp.size(); ++i)
    if (fp[i] != '0') return DecErr::precision;
  // Every step is checked before it multiplies, so 18 or more digits are refused as out of
  // range instead of overflowing.
  constexpr int64_t kMax = int64_t{1} << 60;
  int64_t v = 0;
  auto push = [&](int digit) {
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
    return true;
  };
  for (char c : ip)
    if (!push(c - '0')) return DecErr::range;
  for (int i = 0; i < decimals; ++i)
    if (!push(static_cast<size_t>(i) < fp.size() ? fp[static_cast<size_t>(i)] - '0' : 0)) return DecErr::range;
  out = v;
  return DecErr::none;
}

int64_t toUnits(double x, int decimals) { return static_cast<int64_t>(std::llround(x * static_cast<double>(pow10(decimals)))); }

std::string errorBody(int code, std::string_view msg) {
  std::string out;
  {
    json::Writer w(out);
    w.beginObject().key("code").integer(code).key("msg").string(msg).endObject();
  }
  return out;
}

HttpServerResponse jsonResponse(int status, std::string body) {
  return HttpServerResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}
HttpServerResponse venueError(int status, int code, std::string_view msg) {
  return jsonResponse(status, errorBody(code, msg));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a space, %XX a byte.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool parseParams(std::string_view text, std::vector<kv>& out) {
  out.clear();
  if (text.empty()) return true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      kv p;
      if (!unescape(pair.substr(0, eq), p.Key)) return false;
      if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), p.Value)) return false;
      out.push_back(std::move(p));
    }
    pos = amp + 1;
  }
  return true;
}

const std::string* findParam(const std::vector<kv>& ps, std::string_view key) {
  for (const auto& p : ps)
    if (p.Key == key) return &p.Value;
  return nullptr;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

std::string ReceivedRequest::param(std::string_view key) const {
  auto* v = findParam(params, key);
  return v ? *v : std::string();
}
bool ReceivedRequest::hasParam(std::string_view key) const { return findParam(params, key) != nullptr; }

Result<std::vector<InstrumentConfig>> parseInstrumentList(std::string_view list) {
  std::vector<InstrumentConfig> out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    std::vector<std::string> parts;
    size_t p = 0;
    for (;;) {
      size_t c = item.find(':', p);
      parts.emplace_back(item.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p));
      if (c == std::string_view::npos) break;
      p = c + 1;
    }
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty())
      return Error(fmt::format("symbol {}: want SYMBOL:PRICE_DECIMALS:QTY_DECIMALS[:START_PRICE]", quote(item)));
    InstrumentConfig ic;
    ic.symbol = parts[0];
    try {
      size_t used = 0;
      ic.pricePrecision = std::stoi(parts[1], &used);
      if (used != parts[1].size()) throw std::invalid_argument("x");
      ic.quantityPrecision = std::stoi(parts[2], &used);
      if (used != parts[2].size()) throw std::invalid_argument("x");
      if (parts.size() == 4) {
        ic.startPrice = std::stod(parts[3], &used);
        if (used != parts[3].size()) throw std::invalid_argument("x");
      }
    } catch (const std::exception&) {
      return Error(fmt::format("symbol {}: bad number", quote(item)));
    }
    if (ic.pricePrecision < 0 || ic.pricePrecision > 8 || ic.quantityPrecision < 0 || ic.quantityPrecision > 8)
      return Error(fmt::format("symbol {}: decimals must be 0..8", quote(item)));
    out.push_back(std::move(ic));
  }
  if (out.empty()) return Error("no symbols");
  return out;
}

Result<std::vector<InstrumentConfig>> parseInstrumentJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Error("instruments: " + ec.message());
  if (!v.is_array()) return Error("instruments: want a JSON array");
  std::vector<InstrumentConfig> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) return Error("instruments: want objects");
    const auto& o = e.as_object();
    InstrumentConfig ic;
    auto num = [&](const char* k, double& dst) -> bool {
      auto* p = o.if_contains(k);
      if (!p) return true;
      if (!p->is_number()) return false;
      dst = p->to_number<double>();
      return true;
    };
    auto* sym = o.if_contains("symbol");
    if (!sym || !sym->is_string()) return Error("instruments: symbol missing");
    ic.symbol = std::string(sym->as_string());
    double pp = ic.pricePrecision, qp = ic.quantityPrecision;
    if (!num("pricePrecision", pp) || !num("quantityPrecision", qp) || !num("tickSize", ic.tickSize) ||
        !num("stepSize", ic.stepSize) || !num("minQty", ic.minQty) || !num("maxQty", ic.maxQty) ||
        !num("startPrice", ic.startPrice) || !num("fundingRate", ic.fundingRate))
      return Error("instruments: " + ic.symbol + ": numbers expected");
    ic.pricePrecision = static_cast<int>(pp);
    ic.quantityPrecision = static_cast<int>(qp);
    if (ic.pricePrecision < 0 || ic.pricePrecision > 8 || ic.quantityPrecision < 0 || ic.quantityPrecision > 8)
      return Error("instruments: " + ic.symbol + ": decimals must be 0..8");
    out.push_back(std::move(ic));
  }
  if (out.empty()) return Error("instruments: no symbols");
  return out;
}

// ---- state ------------------------------------------------------------------------------------

namespace {

struct Instrument {
  InstrumentConfig cfg;
  int pp = 2, qp = 3;
  int64_t tickU = 1, stepU = 1, minQtyU = 1, maxQtyU = 0, minPriceU = 1, maxPriceU = 0;
  int64_t midU = 0;
  double fundingRate = 0;
  int64_t nextFunding = 0;  // Unix ms
  std::vector<int64_t> bidQty, askQty;  // per level, refreshed every depth round

  double px(int64_t u) const { return static_cast<double>(u) / static_cast<double>(pow10(pp)); }
  double qty(int64_t u) const { return static_cast<double>(u) / static_cast<double>(pow10(qp)); }
  double mark() const { return px(midU); }
};

struct Order {
  int64_t id = 0;
  std::string cloid;
  std::string symbol;
  std::string user;  // lower case
  bool buy = true;
  std::string type;  // "LIMIT", "MARKET"
  std::string tif;   // "GTC", "IOC", "FOK", "GTX"; empty for market orders
  int64_t priceU = 0;
  int64_t qtyU = 0;
  int64_t filledU = 0;
  double quote = 0;  // sum of price × quantity filled
  bool reduceOnly = false;
  std::string status = "NEW";
  int64_t time = 0, updateTime = 0;
  bool indexed = false;  // in the open-order indexes (see Impl::track)
  int fills = 0;
  double commission = 0;
  int undeliveredFills = 0;  // trade events that found no user stream
  double undeliveredCommission = 0;
  int64_t afterCancelOf = 0;  // see OrderView::afterCancelOf
  bool open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
};

// Sums of remaining quantity × price in raw units can pass int64 at high precisions.
__extension__ using WideUnits = __int128;

// Open LIMIT orders of one symbol, best price first, then oldest: bids keyed (-price, id),
// asks (price, id).
struct Book {
  std::set<std::pair<int64_t, int64_t>> bids, asks;
};

struct Position {
  int64_t amtU = 0;
  double entry = 0;
};

struct Income {
  std::string symbol, type;
  double amount = 0;
  int64_t time = 0;
  int64_t tranId = 0;
  std::string info;
};

struct Account {
  std::string user;
  double wallet = 0;
  std::map<std::string, Position> pos;
  std::vector<Income> income;
  bool dual = false;
};

struct ListenKey {
  std::string user;
  int64_t expiresAt = 0;
};

struct Session {
  explicit Session(Context c) : ctx(std::move(c)) {}
  Clock::time_point opened = Clock::now();
  std::shared_ptr<net::WsConn> conn;
  bool market = true;
  std::string listenKey;
  std::string user;
  std::set<std::string> streams;
  Queue<std::string> out{8192};
  Context ctx;
  bool closeWhenFlushed = false;
};

}  // namespace

struct SimExchange::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor e, SimOptions o)
      : ex(std::move(e)), opts(std::move(o)), root(Context::background(ex)), server(ex), rng(opts.seed),
        faultRng(opts.seed ^ 0x9e3779b97f4a7c15ULL), clockOffset(opts.clockSkew.count()),
        paused(opts.marketPaused) {}

  Executor ex;
  SimOptions opts;
  Context root;
  net::HttpServer server;
  std::mt19937_64 rng;
  // Fault draws have their own source, so switching faults on leaves the market's walk as it was.
  std::mt19937_64 faultRng;
  FaultCounts faultCounts;
  int64_t clockOffset = 0;
  bool paused = false;
  bool listening = false;

  std::map<std::string, Instrument> instruments;
  std::map<std::string, Account> accounts;  // by lower-case user address
  std::map<int64_t, Order> orders;  // every order ever taken, finished ones included

  // Indexes of the OPEN orders, so the order path never walks finished ones. track() and
  // untrack() keep them in step with each order's status and remaining quantity.
  std::map<std::string, Book> books;                    // symbol -> open LIMIT orders
  std::map<std::string, std::set<int64_t>> openByUser;  // user -> open order ids
  // user -> the order (and its symbol) the user's last order call cancelled, until the next
  // place call.
  std::map<std::string, std::pair<int64_t, std::string>> lastCancelled;
  std::map<std::pair<std::string, std::string>, std::set<int64_t>> openReduceOnly;  // (user, symbol)
  std::map<std::pair<std::string, std::string>, int> openCloids;  // (user, client id) -> open orders
  // (user, symbol, client id) -> newest order id, open or not.
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> newestByCloid;
  // user -> symbol -> sum of remaining quantity × price units over open non-reduce-only orders.
  std::map<std::string, std::map<std::string, WideUnits>> orderMarginUnits;
  int64_t nextOrderId = 1000001, nextTranId = 1, nextTradeId = 1, nextAggId = 1;
  std::map<std::string, ListenKey> keys;
  std::set<std::shared_ptr<Session>> sessions;
  std::map<std::string, std::map<int64_t, int64_t>> nonces;  // signer -> nonce -> nonce ms

  int refuseDials = 0, refuseStatus = 0;
  Clock::duration restDelay{};
  std::map<std::string, std::pair<int, std::string>> overrides;  // "METHOD path"
  std::deque<ReceivedRequest> received;  // the most recent opts.requestLogLimit recorded
  size_t receivedDropped = 0;            // recorded ones no longer kept
  size_t requestTotal = 0;               // every request, recorded or not
  Waker receivedWaker;
  std::optional<RateLimitFault> rateLimitFault;
  std::function<void(const ReceivedRequest&)> requestHook;

  // ---- time and helpers -------------------------------------------------------------------

  int64_t nowMs() const {
    int64_t base = opts.clock ? opts.clock()
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    return base + clockOffset;
  }

  int64_t randInt(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  double rand01() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  int64_t faultInt(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(faultRng); }
  double fault01() { return std::uniform_real_distribution<double>(0, 1)(faultRng); }

  void vlog(std::string_view s) {
    if (opts.verbose) log::line(s);
  }

  Instrument* instrument(const std::string& sym) {
    auto it = instruments.find(sym);
    return it == instruments.end() ? nullptr : &it->second;
  }

  Account& account(const std::string& user) {
    auto key = lower(user);
    auto it = accounts.find(key);
    if (it == accounts.end()) {
      it = accounts.emplace(key, Account{}).first;
      it->second.user = key;
      it->second.wallet = opts.startingBalance;
    }
    return it->second;
  }

  void addInstrument(const InstrumentConfig& c) {
    Instrument in;
    in.cfg = c;
    in.pp = c.pricePrecision;
    in.qp = c.quantityPrecision;
    in.tickU = std::max<int64_t>(1, c.tickSize > 0 ? toUnits(c.tickSize, in.pp) : 1);
    in.stepU = std::max<int64_t>(1, c.stepSize > 0 ? toUnits(c.stepSize, in.qp) : 1);
    in.minQtyU = std::max<int64_t>(in.stepU, c.minQty > 0 ? toUnits(c.minQty, in.qp) : 0);
    in.maxQtyU = toUnits(c.maxQty, in.qp);
    in.minPriceU = std::max<int64_t>(in.tickU, c.minPrice > 0 ? toUnits(c.minPrice, in.pp) : 0);
    in.maxPriceU = toUnits(c.maxPrice, in.pp);
    in.midU = std::max(in.minPriceU + in.tickU * opts.halfSpreadTicks,
                       toUnits(c.startPrice, in.pp) / in.tickU * in.tickU);
    in.fundingRate = c.fundingRate;
    in.nextFunding = firstFundingTime();
    refreshBook(in);
    instruments[c.symbol] = std::move(in);
  }

  int64_t firstFundingTime() const {
    int64_t iv = std::max<int64_t>(1, opts.fundingInterval.count());
    return (nowMs() / iv + 1) * iv;
  }

  int64_t bestBidU(const Instrument& in) const { return in.midU - in.tickU * opts.halfSpreadTicks; }
  int64_t bestAskU(const Instrument& in) const { return in.midU + in.tickU * opts.halfSpreadTicks; }

  void refreshBook(Instrument& in) {
    in.bidQty.resize(20);
    in.askQty.resize(20);
    for (int i = 0; i < 20; ++i) {
      in.bidQty[static_cast<size_t>(i)] = in.stepU * randInt(1, 50) * (i + 1);
      in.askQty[static_cast<size_t>(i)] = in.stepU * randInt(1, 50) * (i + 1);
    }
  }

  // ---- streams ----------------------------------------------------------------------------

  // True when the text was queued for the connection.
  static bool push(const std::shared_ptr<Session>& s, std::string text) {
    if (s->ctx.done() || s->closeWhenFlushed) return false;
    return s->out.tryPush(std::move(text));
  }

  // Sends to every market connection subscribed to one of the names.
  template <class Build>
  void publishMarket(std::initializer_list<std::string> names, Build&& build) {
    std::string text;
    for (auto& s : sessions) {
      if (!s->market) continue;
      bool want = false;
      for (auto& n : names) want = want || s->streams.count(n) > 0;
      if (!want) continue;
      if (text.empty()) text = build();
      push(s, text);
    }
  }

  // True when some user stream of the user took the text.
  bool publishUser(const std::string& user, const std::string& text) {
    bool delivered = false;
    for (auto& s : sessions)
      if (!s->market && s->user == user && push(s, text)) delivered = true;
    return delivered;
  }

  std::string depthEvent(const Instrument& in, int levels) {
    std::string out;
    json::Writer w(out);
    int64_t now = nowMs();
    w.beginObject().key("e").string("depthUpdate").key("E").integer(now).key("T").integer(now);
    w.key("s").string(in.cfg.symbol).key("U").integer(nextAggId).key("u").integer(nextAggId).key("pu").integer(nextAggId - 1);
    w.key("b").beginArray();
    for (int i = 0; i < levels; ++i) {
      int64_t p = bestBidU(in) - in.tickU * i;
      if (p <= 0) break;
      w.beginArray().string(fmtUnits(p, in.pp)).string(fmtUnits(in.bidQty[static_cast<size_t>(i)], in.qp)).endArray();
    }
    w.endArray().key("a").beginArray();
    for (int i = 0; i < levels; ++i) {
      int64_t p = bestAskU(in) + in.tickU * i;
      w.beginArray().string(fmtUnits(p, in.pp)).string(fmtUnits(in.askQty[static_cast<size_t>(i)], in.qp)).endArray();
    }
    w.endArray().endObject();
    return w.out();
  }

  void depthRound() {
    for (auto& [sym, in] : instruments) {
      if (opts.randomWalk) {
        int64_t step = randInt(-2, 2) * in.tickU;
        if (in.midU + step - in.tickU * opts.halfSpreadTicks >= in.minPriceU) in.midU += step;
      }
      refreshBook(in);
      matchTouch(in);
      auto ls = lower(sym);
      for (int n : {5, 10, 20}) {
        auto name = fmt::format("{}@depth{}@100ms", ls, n);
        publishMarket({name, fmt::format("{}@depth{}", ls, n), fmt::format("{}@depth{}@500ms", ls, n),
                       fmt::format("{}@depth{}@250ms", ls, n)},
                      [&] { return depthEvent(in, n); });
      }
      if (opts.randomWalk && rand01() < opts.randomTradeChance) {
        bool sellAggressor = rand01() < 0.5;
        int64_t p = sellAggressor ? bestBidU(in) : bestAskU(in);
        tradeUnits(in, p, in.stepU * randInt(1, 20), sellAggressor);
      }
    }
  }

  std::string markEvent(const Instrument& in) {
    std::string out;
    json::Writer w(out);
    auto mark = fmtUnits(in.midU, in.pp);
    w.beginObject().key("e").string("markPriceUpdate").key("E").integer(nowMs()).key("s").string(in.cfg.symbol);
    w.key("p").string(mark).key("i").string(mark).key("P").string(mark);
    w.key("r").string(fmt::format("{:.8f}", in.fundingRate)).key("T").integer(in.nextFunding).endObject();
    return w.out();
  }

  void markRound() {
    int64_t now = nowMs();
    for (auto& [sym, in] : instruments) {
      if (now >= in.nextFunding) {
        settleFunding(in);
        int64_t iv = std::max<int64_t>(1, opts.fundingInterval.count());
        while (in.nextFunding <= now) in.nextFunding += iv;
      }
      auto ls = lower(sym);
      publishMarket({ls + "@markPrice@1s", ls + "@markPrice"}, [&] { return markEvent(in); });
    }
  }

  void expireKeys() {
    int64_t now = nowMs();
    for (auto it = keys.begin(); it != keys.end();) {
      if (now < it->second.expiresAt) {
        ++it;
        continue;
      }
      endListenKey(it->first, now);
      it = keys.erase(it);
    }
  }

  void endListenKey(const std::string& key, int64_t now) {
    std::string out;
    {
      json::Writer w(out);
      w.beginObject().key("e").string("listenKeyExpired").key("E").integer(now).key("listenKey").string(key).endObject();
    }
    for (auto& s : sessions) {
      if (s->market || s->listenKey != key) continue;
      push(s, out);
      s->closeWhenFlushed = true;
      s->out.setListener(nullptr);
    }
    vlog("exchange-sim: listen key expired " + key.substr(0, 8) + "...");
  }

  // ---- matching and accounting ------------------------------------------------------------

  std::string tradeEvent(const Instrument& in, int64_t id, int64_t pU, int64_t qU, bool buyerMaker) {
    std::string out;
    json::Writer w(out);
    int64_t now = nowMs();
    w.beginObject().key("e").string("aggTrade").key("E").integer(now).key("s").string(in.cfg.symbol);
    w.key("a").integer(id).key("p").string(fmtUnits(pU, in.pp)).key("q").string(fmtUnits(qU, in.qp));
    w.key("f").integer(id).key("l").integer(id).key("T").integer(now).key("m").boolean(buyerMaker).endObject();
    return w.out();
  }

  // A trade print: the event, then resting orders at or through the price fill up to qty on
  // each side, best price first, then oldest.
  void tradeUnits(Instrument& in, int64_t pU, int64_t qU, bool buyerMaker) {
    int64_t id = nextAggId++;
    auto ls = lower(in.cfg.symbol);
    publishMarket({ls + "@aggTrade"}, [&] { return tradeEvent(in, id, pU, qU, buyerMaker); });
    auto& book = books[in.cfg.symbol];
    for (bool buySide : {true, false}) {
      auto& side = buySide ? book.bids : book.asks;
      // Fills take orders out of the book (and may expire others), so each step looks up the
      // next key after the last one served instead of holding an iterator.
      std::optional<std::pair<int64_t, int64_t>> last;
      int64_t left = qU;
      while (left > 0) {
        auto it = last ? side.upper_bound(*last) : side.begin();
        if (it == side.end()) break;
        int64_t priceU = buySide ? -it->first : it->first;
        if (buySide ? priceU < pU : priceU > pU) break;
        last = *it;
        auto& o = orders.at(it->second);
        int64_t q = std::min(left, o.qtyU - o.filledU);
        left -= fill(o, q, o.priceU, true);
      }
    }
  }

  // Resting orders the touch now crosses fill whole at their own price.
  void matchTouch(Instrument& in) {
    auto& book = books[in.cfg.symbol];
    std::vector<int64_t> ids;
    for (auto& [key, oid] : book.bids) {
      if (-key < bestAskU(in)) break;
      ids.push_back(oid);
    }
    for (auto& [key, oid] : book.asks) {
      if (key > bestBidU(in)) break;
      ids.push_back(oid);
    }
    // Oldest first across both sides.
    std::sort(ids.begin(), ids.end());
    for (int64_t oid : ids) {
      auto& o = orders.at(oid);
      if (o.open()) fill(o, o.qtyU - o.filledU, o.priceU, true);
    }
  }

  // Adds an open order to the indexes (no-op when finished or already in).
  void track(Order& o) {
    if (o.indexed || !o.open()) return;
    o.indexed = true;
    openByUser[o.user].insert(o.id);
    ++openCloids[{o.user, o.cloid}];
    if (o.type == "LIMIT") {
      auto& b = books[o.symbol];
      if (o.buy) b.bids.emplace(-o.priceU, o.id);
      else b.asks.emplace(o.priceU, o.id);
    }
    if (o.reduceOnly) openReduceOnly[{o.user, o.symbol}].insert(o.id);
    else orderMarginUnits[o.user][o.symbol] += static_cast<WideUnits>(o.qtyU - o.filledU) * o.priceU;
  }

  // Takes an order out of the indexes; call before its status or filled quantity changes.
  void untrack(Order& o) {
    if (!o.indexed) return;
    o.indexed = false;
    if (auto it = openByUser.find(o.user); it != openByUser.end()) {
      it->second.erase(o.id);
      if (it->second.empty()) openByUser.erase(it);
    }
    if (auto it = openCloids.find({o.user, o.cloid}); it != openCloids.end() && --it->second <= 0)
      openCloids.erase(it);
    if (o.type == "LIMIT") {
      auto& b = books[o.symbol];
      if (o.buy) b.bids.erase({-o.priceU, o.id});
      else b.asks.erase({o.priceU, o.id});
    }
    if (o.reduceOnly) {
      if (auto it = openReduceOnly.find({o.user, o.symbol}); it != openReduceOnly.end()) {
        it->second.erase(o.id);
        if (it->second.empty()) openReduceOnly.erase(it);
      }
    } else if (auto ui = orderMarginUnits.find(o.user); ui != orderMarginUnits.end()) {
      auto si = ui->second.find(o.symbol);
      if (si != ui->second.end()) {
        si->second -= static_cast<WideUnits>(o.qtyU - o.filledU) * o.priceU;
        if (si->second == 0) ui->second.erase(si);
      }
      if (ui->second.empty()) orderMarginUnits.erase(ui);
    }
  }

  double unrealized(const Instrument& in, const Position& p) const {
    return in.qty(p.amtU) * (in.mark() - p.entry);
  }

  struct Totals {
    double unrealized = 0, positionMargin = 0, orderMargin = 0;
  };
  Totals totals(const Account& a) const {
    Totals t;
    for (auto& [sym, p] : a.pos) {
      auto it = instruments.find(sym);
      if (it == instruments.end() || p.amtU == 0) continue;
      t.unrealized += unrealized(it->second, p);
      t.positionMargin += std::fabs(it->second.qty(p.amtU)) * it->second.mark() / opts.leverage;
    }
    // Summed in exact units per symbol, so the total has no drift from orders coming and going.
    if (auto ui = orderMarginUnits.find(a.user); ui != orderMarginUnits.end()) {
      for (auto& [sym, units] : ui->second) {
        auto it = instruments.find(sym);
        if (it == instruments.end()) continue;
        double scale = static_cast<double>(pow10(it->second.qp)) * static_cast<double>(pow10(it->second.pp));
        t.orderMargin += static_cast<double>(units) / scale / opts.leverage;
      }
    }
    return t;
  }
  double available(const Account& a) const {
    auto t = totals(a);
    return std::max(0.0, a.wallet + t.unrealized - t.positionMargin - t.orderMargin);
  }

  void addIncome(Account& a, const std::string& sym, const std::string& type, double amount, std::string info = "") {
    a.income.push_back(Income{sym, type, amount, nowMs(), nextTranId++, std::move(info)});
  }

  // Applies a signed fill to the position; returns the realized profit.
  double applyPosition(Position& p, int64_t deltaU, double px, const Instrument& in) {
    double realized = 0;
    if (p.amtU == 0 || (p.amtU > 0) == (deltaU > 0)) {
      double oldQ = std::fabs(in.qty(p.amtU)), q = std::fabs(in.qty(deltaU));
      p.entry = (oldQ * p.entry + q * px) / (oldQ + q);
      p.amtU += deltaU;
      return 0;
    }
    int64_t closeU = std::min<int64_t>(std::llabs(deltaU), std::llabs(p.amtU));
    realized = in.qty(closeU) * (px - p.entry) * (p.amtU > 0 ? 1 : -1);
    p.amtU += deltaU;
    if (p.amtU == 0) p.entry = 0;
    else if ((p.amtU > 0) == (deltaU > 0)) p.entry = px;  // flipped through zero
    return realized;
  }

  // Fills q units of an open order at priceU; returns the quantity filled (a reduce-only order
  // never fills beyond the position it reduces and ends "EXPIRED" when nothing is left to
  // reduce). With the fill.partial fault the fill comes as two to four trades in a row.
  int64_t fill(Order& o, int64_t q, int64_t priceU, bool maker) {
    auto stepU = instruments.at(o.symbol).stepU;
    int64_t steps = q / stepU;
    if (opts.faults.fillPartial <= 0 || steps < 2 || fault01() >= opts.faults.fillPartial)
      return fillOnce(o, q, priceU, maker);
    ++faultCounts.partialFills;
    // Cut points at distinct whole steps, so every piece is a tradable quantity.
    int64_t pieces = faultInt(2, std::min<int64_t>(4, steps));
    std::set<int64_t> cuts;
    while (static_cast<int64_t>(cuts.size()) < pieces - 1) cuts.insert(faultInt(1, steps - 1));
    int64_t done = 0, prev = 0;
    cuts.insert(steps);
    for (int64_t cut : cuts) {
      int64_t piece = (cut == steps ? q : cut * stepU) - prev * stepU;
      prev = cut;
      if (!o.open()) break;
      int64_t got = fillOnce(o, piece, priceU, maker);
      done += got;
      if (got < piece) break;
    }
    return done;
  }

  int64_t fillOnce(Order& o, int64_t q, int64_t priceU, bool maker) {
    auto& in = instruments.at(o.symbol);
    auto& acct = account(o.user);
    auto& pos = acct.pos[o.symbol];
    if (o.reduceOnly) {
      bool reduces = pos.amtU != 0 && ((pos.amtU > 0) != o.buy);
      q = reduces ? std::min<int64_t>(q, std::llabs(pos.amtU)) : 0;
      if (q == 0) {
        finish(o, "EXPIRED", "EXPIRED");
        return 0;
      }
    }
    if (q <= 0) return 0;
    double px = in.px(priceU), qty = in.qty(q);
    double fee = px * qty * (maker ? opts.makerFeeRate : opts.takerFeeRate);
    double realized = applyPosition(pos, o.buy ? q : -q, px, in);
    acct.wallet += realized - fee;
    if (realized != 0) addIncome(acct, o.symbol, "REALIZED_PNL", realized);
    addIncome(acct, o.symbol, "COMMISSION", -fee);
    untrack(o);
    o.filledU += q;
    o.quote += px * qty;
    o.status = o.filledU >= o.qtyU ? "FILLED" : "PARTIALLY_FILLED";
    o.updateTime = nowMs();
    ++o.fills;
    o.commission += fee;
    track(o);
    int64_t tradeId = nextTradeId++;
    if (!publishUser(o.user, orderEvent(o, "TRADE", q, priceU, fee, realized, maker, tradeId))) {
      ++o.undeliveredFills;
      o.undeliveredCommission += fee;
    }
    publishUser(o.user, accountEvent(acct, "ORDER", {o.symbol}));
    vlog(fmt::format("exchange-sim: fill order={} {} {}@{} status={}", o.id, o.buy ? "BUY" : "SELL",
                     fmtUnits(q, in.qp), fmtUnits(priceU, in.pp), o.status));
    expireStaleReduceOnly(o.user, o.symbol);
    return q;
  }

  // Reduce-only orders that could only grow the position now end "EXPIRED".
  void expireStaleReduceOnly(const std::string& user, const std::string& sym) {
    auto& pos = account(user).pos[sym];
    auto it = openReduceOnly.find({user, sym});
    if (it == openReduceOnly.end()) return;
    // A copy: finishing an order takes it out of the set.
    std::vector<int64_t> ids(it->second.begin(), it->second.end());
    for (int64_t oid : ids) {
      auto& o = orders.at(oid);
      if (!o.open()) continue;
      bool reduces = pos.amtU != 0 && ((pos.amtU > 0) != o.buy);
      if (!reduces) finish(o, "EXPIRED", "EXPIRED");
    }
  }

  void finish(Order& o, const std::string& status, const std::string& execType) {
    untrack(o);
    o.status = status;
    o.updateTime = nowMs();
    publishUser(o.user, orderEvent(o, execType, 0, 0, 0, 0, false, 0));
  }

  std::string avgPrice(const Order& o, const Instrument& in) const {
    if (o.filledU == 0) return "0";
    return fmtShort(o.quote / in.qty(o.filledU));
  }

  std::string orderEvent(const Order& o, const std::string& execType, int64_t lastU, int64_t lastPxU, double fee,
                         double realized, bool maker, int64_t tradeId) {
    auto& in = instruments.at(o.symbol);
    std::string out;
    json::Writer w(out);
    int64_t now = nowMs();
    w.beginObject().key("e").string("ORDER_TRADE_UPDATE").key("E").integer(now).key("T").integer(now);
    w.key("o").beginObject();
    w.key("s").string(o.symbol).key("c").string(o.cloid).key("S").string(o.buy ? "BUY" : "SELL");
    w.key("o").string(o.type).key("f").string(o.tif.empty() ? "GTC" : o.tif);
    w.key("q").string(fmtUnits(o.qtyU, in.qp)).key("p").string(fmtUnits(o.priceU, in.pp));
    w.key("ap").string(avgPrice(o, in)).key("sp").string("0");
    w.key("x").string(execType).key("X").string(o.status).key("i").integer(o.id);
    w.key("l").string(fmtUnits(lastU, in.qp)).key("z").string(fmtUnits(o.filledU, in.qp));
    w.key("L").string(fmtUnits(lastPxU, in.pp));
    if (execType == "TRADE") w.key("N").string("USDT").key("n").string(fmtMoney(fee));
    w.key("T").integer(o.updateTime).key("t").integer(tradeId);
    w.key("b").string("0").key("a").string("0").key("m").boolean(maker).key("R").boolean(o.reduceOnly);
    w.key("wt").string("CONTRACT_PRICE").key("ot").string(o.type).key("ps").string("BOTH").key("cp").boolean(false);
    w.key("rp").string(fmtMoney(realized));
    w.endObject().endObject();
    return w.out();
  }

  std::string accountEvent(const Account& a, const std::string& reason, const std::vector<std::string>& syms) {
    std::string out;
    json::Writer w(out);
    int64_t now = nowMs();
    w.beginObject().key("e").string("ACCOUNT_UPDATE").key("E").integer(now).key("T").integer(now);
    w.key("a").beginObject().key("m").string(reason);
    w.key("B").beginArray().beginObject().key("a").string("USDT").key("wb").string(fmtMoney(a.wallet));
    w.key("cw").string(fmtMoney(a.wallet)).key("bc").string("0").endObject().endArray();
    w.key("P").beginArray();
    for (auto& sym : syms) {
      auto it = instruments.find(sym);
      if (it == instruments.end()) continue;
      Position p;
      if (auto pi = a.pos.find(sym); pi != a.pos.end()) p = pi->second;
      w.beginObject().key("s").string(sym).key("pa").string(fmtUnits(p.amtU, it->second.qp));
      w.key("ep").string(fmtShort(p.entry)).key("cr").string("0");
      w.key("up").string(fmtMoney(unrealized(it->second, p))).key("mt").string("cross").key("iw").string("0");
      w.key("ps").string("BOTH").endObject();
    }
    w.endArray().endObject().endObject();
    return w.out();
  }

  void settleFunding(Instrument& in) {
    for (auto& [user, a] : accounts) {
      auto it = a.pos.find(in.cfg.symbol);
      if (it == a.pos.end() || it->second.amtU == 0) continue;
      // Longs pay shorts when the rate is positive.
      double amount = -in.qty(it->second.amtU) * in.mark() * in.fundingRate;
      a.wallet += amount;
      addIncome(a, in.cfg.symbol, "FUNDING_FEE", amount);
      publishUser(user, accountEvent(a, "FUNDING_FEE", {in.cfg.symbol}));
      vlog(fmt::format("exchange-sim: funding {} user={} {}", in.cfg.symbol, user, fmtMoney(amount)));
    }
  }

  // ---- REST -------------------------------------------------------------------------------

  struct Signed {
    std::string user;
    std::vector<kv> params;
  };

  std::string orderJSON(const Order& o) {
    std::string out;
    json::Writer w(out);
    writeOrder(w, o);
    return w.out();
  }

  void writeOrder(json::Writer& w, const Order& o) {
    auto& in = instruments.at(o.symbol);
    w.beginObject().key("orderId").integer(o.id).key("symbol").string(o.symbol).key("status").string(o.status);
    w.key("clientOrderId").string(o.cloid).key("price").string(fmtUnits(o.priceU, in.pp));
    w.key("avgPrice").string(avgPrice(o, in)).key("origQty").string(fmtUnits(o.qtyU, in.qp));
    w.key("executedQty").string(fmtUnits(o.filledU, in.qp)).key("cumQty").string(fmtUnits(o.filledU, in.qp));
    w.key("cumQuote").string(fmtMoney(o.quote)).key("timeInForce").string(o.tif.empty() ? "GTC" : o.tif);
    w.key("type").string(o.type).key("reduceOnly").boolean(o.reduceOnly).key("closePosition").boolean(false);
    w.key("side").string(o.buy ? "BUY" : "SELL").key("positionSide").string("BOTH").key("stopPrice").string("0");
    w.key("workingType").string("CONTRACT_PRICE").key("priceProtect").boolean(false).key("origType").string(o.type);
    w.key("time").integer(o.time).key("updateTime").integer(o.updateTime).endObject();
  }

  // Checks how a private request is made: parameters where the method puts them, the signature
  // over the raw text before it, the nonce fresh and unused by that signer, the user's signer.
  std::optional<HttpServerResponse> verify(const HttpServerRequest& req, ReceivedRequest& rec, Signed& out) {
    bool inQuery = req.method == "GET" || req.method == "DELETE";
    if (inQuery && !req.body.empty())
      return venueError(400, -1101, "Parameters for " + req.method + " must be sent in the query string.");
    if (!inQuery) {
      if (!req.query.empty())
        return venueError(400, -1101, "Parameters for " + req.method + " must be sent in the request body.");
      if (!req.body.empty() && lower(rec.contentType).find("application/x-www-form-urlencoded") != 0)
        return venueError(400, -1101, "Content-Type must be application/x-www-form-urlencoded.");
    }
    for (const char* k : {"nonce", "user", "signer", "signature"}) {
      auto* v = findParam(rec.params, k);
      if (!v || v->empty())
        return venueError(400, -1102, fmt::format("Mandatory parameter '{}' was not sent, was empty/null, or malformed.", k));
    }
    rec.signed_ = true;
    std::vector<kv> unsignedList;
    for (const auto& p : rec.params)
      if (p.Key != "signature") unsignedList.push_back(p);
    std::string raw = buildRawQueryString(unsignedList);
    const std::string signer = *findParam(rec.params, "signer");
    const std::string user = *findParam(rec.params, "user");
    auto rs = recoverSigner(opts.domain, raw, *findParam(rec.params, "signature"));
    if (!rs.ok() || !sameAddress(rs.value(), signer)) return venueError(400, -1022, "Signature for this request is not valid.");
    rec.signatureValid = true;

    const std::string& nonceText = *findParam(rec.params, "nonce");
    int64_t nonce = 0;
    auto [ptr, ec] = std::from_chars(nonceText.data(), nonceText.data() + nonceText.size(), nonce);
    if (ec != std::errc() || ptr != nonceText.data() + nonceText.size() || nonce <= 0)
      return venueError(400, -1100, "Illegal characters found in parameter 'nonce'.");
    int64_t now = nowMs(), nonceMs = nonce / 1000;
    if (std::llabs(now - nonceMs) > opts.nonceWindow.count())
      return venueError(400, -1021, "Timestamp for this request is outside of the recvWindow.");
    auto& seen = nonces[lower(signer)];
    for (auto it = seen.begin(); it != seen.end();)
      it = it->second < now - 2 * opts.nonceWindow.count() ? seen.erase(it) : std::next(it);
    if (!seen.emplace(nonce, nonceMs).second) return venueError(400, -1023, "Nonce already used.");

    if (auto it = std::find_if(opts.signers.begin(), opts.signers.end(),
                               [&](auto& e) { return sameAddress(e.first, user); });
        it != opts.signers.end() && !sameAddress(it->second, signer))
      return venueError(401, -2015, "Invalid API-key, IP, or permissions for action.");
    out.user = lower(user);
    out.params = rec.params;
    return std::nullopt;
  }

  asio::awaitable<HttpServerResponse> handleHttp(std::shared_ptr<Impl> self, HttpServerRequest req) {
    if (restDelay > Clock::duration::zero()) co_await sleepFor(root, restDelay);
    ReceivedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.query = req.query;
    rec.body = req.body;
    rec.contentType = req.header("Content-Type");
    HttpServerResponse resp;
    bool inQuery = req.method == "GET" || req.method == "DELETE";
    // Parameters are read where the method puts them; verify() refuses them anywhere else.
    const bool parsed =
        parseParams(inQuery || req.body.empty() ? std::string_view(req.query) : std::string_view(req.body), rec.params);
    if (parsed && requestHook) requestHook(rec);
    if (!parsed) {
      resp = venueError(400, -1100, "Illegal characters found in a parameter.");
    } else if (auto limited = takeRateLimit(req)) {
      resp = std::move(*limited);
    } else if (auto ov = overrides.find(req.method + " " + req.path); ov != overrides.end()) {
      resp = HttpServerResponse{ov->second.first, {{"Content-Type", "application/json"}}, ov->second.second};
    } else {
      resp = route(req, rec);
    }
    // Faults strike only calls that took effect: the order is booked or cancelled, whatever
    // the client hears.
    bool hold = false;
    if (req.path == "/fapi/v3/order" && (req.method == "POST" || req.method == "DELETE") && resp.status == 200)
      hold = injectRestFault(resp, rec);
    rec.status = resp.closeWithoutAnswer ? 0 : resp.status;
    rec.answer = resp.closeWithoutAnswer ? std::string() : resp.body;
    vlog(fmt::format("exchange-sim: {} {} -> {} {}{}", req.method, req.path, resp.status,
                     resp.status >= 400 ? resp.body : std::string(), rec.fault.empty() ? "" : " fault=" + rec.fault));
    ++requestTotal;
    if (opts.recordRequests) {
      received.push_back(std::move(rec));
      while (received.size() > std::max<size_t>(opts.requestLogLimit, 1)) {
        received.pop_front();
        ++receivedDropped;
      }
    }
    receivedWaker.notify();
    if (hold) co_await sleepFor(root, opts.faults.restTimeoutHold);
    co_return resp;
  }

  // Draws one of the REST faults for an order call that took effect; true when the answer is
  // to be held before the connection closes.
  bool injectRestFault(HttpServerResponse& resp, ReceivedRequest& rec) {
    const auto& f = opts.faults;
    if (f.restTimeout <= 0 && f.rest5xxAfterBook <= 0 && f.restDropAfterBook <= 0) return false;
    double u = fault01();
    if (u < f.restTimeout) {
      ++faultCounts.restTimeout;
      rec.fault = "rest.timeout";
      resp = HttpServerResponse{};
      resp.closeWithoutAnswer = true;
      return true;
    }
    u -= f.restTimeout;
    if (u < f.rest5xxAfterBook) {
      ++faultCounts.rest5xxAfterBook;
      rec.fault = "rest.5xx_after_book";
      static constexpr int kStatuses[] = {500, 502, 503, 504};
      int status = kStatuses[faultInt(0, 3)];
      resp = HttpServerResponse{status,
                                {{"Content-Type", "text/html"}},
                                fmt::format("<html><head><title>{0}</title></head><body><h1>{0}</h1>"
                                            "<p>upstream failed</p></body></html>\n",
                                            status)};
      return false;
    }
    u -= f.rest5xxAfterBook;
    if (u < f.restDropAfterBook) {
      ++faultCounts.restDropAfterBook;
      rec.fault = "rest.drop_after_book";
      resp = HttpServerResponse{};
      resp.closeWithoutAnswer = true;
    }
    return false;
  }

  static bool isPrivatePath(const std::string& p) {
    static const std::set<std::string> privatePaths = {
        "/fapi/v3/order", "/fapi/v3/openOrders", "/fapi/v3/listenKey", "/fapi/v3/account",
        "/fapi/v3/positionRisk", "/fapi/v3/positionSide/dual", "/fapi/v3/income"};
    return privatePaths.count(p) > 0;
  }

  std::optional<HttpServerResponse> takeRateLimit(const HttpServerRequest& req) {
    if (!rateLimitFault || !isPrivatePath(req.path)) return std::nullopt;
    auto& f = *rateLimitFault;
    if (!f.path.empty() && f.path != req.path) return std::nullopt;
    auto resp = f.status == 418 ? venueError(418, -1003, "Way too many requests; IP banned for now.")
                                : venueError(f.status, -1003, "Too many requests; please use the websocket for live updates.");
    if (!f.retryAfter.empty()) resp.headers.emplace_back("Retry-After", f.retryAfter);
    if (--f.times <= 0) rateLimitFault.reset();
    return resp;
  }

  HttpServerResponse route(const HttpServerRequest& req, ReceivedRequest& rec) {
    const auto& m = req.method;
    const auto& p = req.path;
    if (p == "/fapi/v3/exchangeInfo" && m == "GET") return exchangeInfo();
    if (p == "/fapi/v3/time" && m == "GET") return jsonResponse(200, fmt::format("{{\"serverTime\":{}}}", nowMs()));
    if (p == "/fapi/v3/ping" && m == "GET") return jsonResponse(200, "{}");
    if (!isPrivatePath(p)) return venueError(404, -1000, "Unknown path " + p);
    Signed s;
    if (auto bad = verify(req, rec, s)) return *bad;
    auto& a = account(s.user);
    if (p == "/fapi/v3/order") {
      if (m == "POST") return placeOrder(a, s.params);
      if (m == "DELETE") return cancelOrder(a, s.params);
      if (m == "GET") return queryOrder(a, s.params);
    } else if (p == "/fapi/v3/openOrders" && m == "GET") {
      return openOrders(a, s.params);
    } else if (p == "/fapi/v3/listenKey") {
      if (m == "POST") return createListenKey(a);
      if (m == "PUT") return keepAlive(a, s.params);
      if (m == "DELETE") return deleteListenKey(a, s.params);
    } else if (p == "/fapi/v3/account" && m == "GET") {
      return accountInfo(a);
    } else if (p == "/fapi/v3/positionRisk" && m == "GET") {
      return positionRisk(a, s.params);
    } else if (p == "/fapi/v3/positionSide/dual") {
      if (m == "GET") return jsonResponse(200, fmt::format("{{\"dualSidePosition\":{}}}", a.dual ? "true" : "false"));
      if (m == "POST") return positionSide(a, s.params);
    } else if (p == "/fapi/v3/income" && m == "GET") {
      return incomeHistory(a, s.params);
    }
    return venueError(405, -1000, "Method " + m + " not allowed on " + p);
  }

  HttpServerResponse exchangeInfo() {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("timezone").string("UTC").key("serverTime").integer(nowMs());
    w.key("symbols").beginArray();
    for (auto& [sym, in] : instruments) {
      std::string base = sym.size() > 4 && sym.ends_with("USDT") ? sym.substr(0, sym.size() - 4) : sym;
      w.beginObject().key("symbol").string(sym).key("pair").string(sym).key("contractType").string("PERPETUAL");
      w.key("status").string("TRADING").key("baseAsset").string(base).key("quoteAsset").string("USDT");
      w.key("marginAsset").string("USDT").key("pricePrecision").integer(in.pp).key("quantityPrecision").integer(in.qp);
      w.key("filters").beginArray();
      w.beginObject().key("filterType").string("PRICE_FILTER").key("minPrice").string(fmtUnits(in.minPriceU, in.pp));
      w.key("maxPrice").string(fmtUnits(in.maxPriceU, in.pp)).key("tickSize").string(fmtUnits(in.tickU, in.pp)).endObject();
      w.beginObject().key("filterType").string("LOT_SIZE").key("minQty").string(fmtUnits(in.minQtyU, in.qp));
      w.key("maxQty").string(fmtUnits(in.maxQtyU, in.qp)).key("stepSize").string(fmtUnits(in.stepU, in.qp)).endObject();
      w.beginObject().key("filterType").string("MARKET_LOT_SIZE").key("minQty").string(fmtUnits(in.minQtyU, in.qp));
      w.key("maxQty").string(fmtUnits(in.maxQtyU, in.qp)).key("stepSize").string(fmtUnits(in.stepU, in.qp)).endObject();
      w.endArray();
      w.key("orderTypes").beginArray().string("LIMIT").string("MARKET").endArray();
      w.key("timeInForce").beginArray().string("GTC").string("IOC").string("FOK").string("GTX").endArray();
      w.endObject();
    }
    w.endArray().endObject();
    return jsonResponse(200, w.out());
  }

  HttpServerResponse placeOrder(Account& a, const std::vector<kv>& ps) {
    // Any order call after a cancel ends the "placed right after a cancel" window.
    std::pair<int64_t, std::string> cancelledBefore;
    if (auto lc = lastCancelled.find(a.user); lc != lastCancelled.end()) {
      cancelledBefore = lc->second;
      lastCancelled.erase(lc);
    }
    auto get = [&](const char* k) { auto* v = findParam(ps, k); return v ? *v : std::string(); };
    for (const char* k : {"symbol", "side", "type", "quantity"})
      if (get(k).empty())
        return venueError(400, -1102, fmt::format("Mandatory parameter '{}' was not sent, was empty/null, or malformed.", k));
    auto* in = instrument(get("symbol"));
    if (!in) return venueError(400, -1121, "Invalid symbol.");
    if (a.dual) return venueError(400, -4061, "Order's position side does not match user's setting.");
    std::string side = get("side"), type = get("type"), tif = get("timeInForce");
    if (side != "BUY" && side != "SELL") return venueError(400, -1117, "Invalid side.");
    if (type != "LIMIT" && type != "MARKET") return venueError(400, -1116, "Invalid orderType.");
    bool reduceOnly = false;
    if (auto* r = findParam(ps, "reduceOnly")) {
      if (*r != "true" && *r != "false") return venueError(400, -1130, "Data sent for parameter 'reduceOnly' is not valid.");
      reduceOnly = *r == "true";
    }
    int64_t qU = 0;
    switch (parseUnits(get("quantity"), in->qp, qU)) {
      case DecErr::none: break;
      case DecErr::precision: return venueError(400, -1111, "Precision is over the maximum defined for this asset.");
      default:
        return venueError(400, -1100, "Illegal characters found in parameter 'quantity'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
    }
    if (qU <= 0) return venueError(400, -4003, "Quantity less than or equal to zero.");
    if (qU % in->stepU != 0 || qU < in->minQtyU || qU > in->maxQtyU) return venueError(400, -1013, "Filter failure: LOT_SIZE");
    int64_t pU = 0;
    if (type == "LIMIT") {
      if (get("price").empty())
        return venueError(400, -1102, "Mandatory parameter 'price' was not sent, was empty/null, or malformed.");
      if (tif.empty()) return venueError(400, -1102, "Mandatory parameter 'timeInForce' was not sent, was empty/null, or malformed.");
      if (tif != "GTC" && tif != "IOC" && tif != "FOK" && tif != "GTX") return venueError(400, -1115, "Invalid timeInForce.");
      switch (parseUnits(get("price"), in->pp, pU)) {
        case DecErr::none: break;
        case DecErr::precision: return venueError(400, -1111, "Precision is over the maximum defined for this asset.");
        default:
          return venueError(400, -1100, "Illegal characters found in parameter 'price'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
      }
      if (pU <= 0) return venueError(400, -4001, "Price less than or equal to zero.");
      if (pU % in->tickU != 0 || pU < in->minPriceU || pU > in->maxPriceU) return venueError(400, -1013, "Filter failure: PRICE_FILTER");
    } else {
      if (findParam(ps, "price")) return venueError(400, -1106, "Parameter 'price' sent when not required.");
      if (!tif.empty()) return venueError(400, -1106, "Parameter 'timeInForce' sent when not required.");
    }
    std::string cloid = get("newClientOrderId");
    if (!cloid.empty() && openCloids.count({a.user, cloid}))
      return venueError(400, -4116, "ClientOrderId is duplicated.");
    auto& pos = a.pos[in->cfg.symbol];
    if (reduceOnly) {
      bool reduces = pos.amtU != 0 && ((pos.amtU > 0) != (side == "BUY"));
      // A reduce-only order must shrink the position and may not be larger than it.
      if (!reduces || qU > std::llabs(pos.amtU)) return venueError(400, -2022, "ReduceOnly Order is rejected.");
    } else {
      double px = type == "MARKET" ? in->px(side == "BUY" ? bestAskU(*in) : bestBidU(*in)) : in->px(pU);
      if (in->qty(qU) * px / opts.leverage > available(a)) return venueError(400, -2019, "Margin is insufficient.");
    }

    Order o;
    o.id = nextOrderId++;
    o.cloid = cloid.empty() ? fmt::format("sim{}", o.id) : cloid;
    o.symbol = in->cfg.symbol;
    o.user = a.user;
    o.buy = side == "BUY";
    o.type = type;
    o.tif = type == "LIMIT" ? tif : "";
    o.priceU = pU;
    o.qtyU = qU;
    o.reduceOnly = reduceOnly;
    o.time = o.updateTime = nowMs();
    if (cancelledBefore.first != 0 && cancelledBefore.second == o.symbol) o.afterCancelOf = cancelledBefore.first;
    auto& ord = orders[o.id] = o;
    newestByCloid[{ord.user, ord.symbol, ord.cloid}] = ord.id;
    int64_t touch = ord.buy ? bestAskU(*in) : bestBidU(*in);
    bool marketable = type == "MARKET" || (ord.buy ? pU >= touch : pU <= touch);
    if (tif == "GTX" && marketable) {
      // Post-only would take liquidity: the venue expires it without a fill.
      ord.status = "EXPIRED";
      publishUser(a.user, orderEvent(ord, "NEW", 0, 0, 0, 0, false, 0));
      publishUser(a.user, orderEvent(ord, "EXPIRED", 0, 0, 0, 0, false, 0));
      return jsonResponse(200, orderJSON(ord));
    }
    track(ord);
    publishUser(a.user, orderEvent(ord, "NEW", 0, 0, 0, 0, false, 0));
    if (marketable) {
      fill(ord, ord.qtyU, touch, false);
    } else if (tif == "IOC" || tif == "FOK") {
      finish(ord, "EXPIRED", "EXPIRED");
    }
    vlog(fmt::format("exchange-sim: order {} {} {} {} {}@{} -> {}", ord.id, ord.symbol, side, type,
                     fmtUnits(qU, in->qp), fmtUnits(pU, in->pp), ord.status));
    return jsonResponse(200, orderJSON(ord));
  }

  Order* findOrder(const Account& a, const std::vector<kv>& ps, HttpServerResponse& err, int unknownCode,
                   std::string_view unknownMsg) {
    auto* sym = findParam(ps, "symbol");
    if (!sym || sym->empty()) {
      err = venueError(400, -1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed.");
      return nullptr;
    }
    if (!instrument(*sym)) {
      err = venueError(400, -1121, "Invalid symbol.");
      return nullptr;
    }
    auto* id = findParam(ps, "orderId");
    auto* cl = findParam(ps, "origClientOrderId");
    if ((!id || id->empty()) && (!cl || cl->empty())) {
      err = venueError(400, -1102, "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
      return nullptr;
    }
    Order* found = nullptr;
    if (id && !id->empty()) {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(id->data(), id->data() + id->size(), v);
      if (ec != std::errc() || ptr != id->data() + id->size()) {
        err = venueError(400, -1100, "Illegal characters found in parameter 'orderId'.");
        return nullptr;
      }
      auto it = orders.find(v);
      if (it != orders.end()) found = &it->second;
    } else {
      // The newest order with that client id.
      if (auto it = newestByCloid.find({a.user, *sym, *cl}); it != newestByCloid.end())
        found = &orders.at(it->second);
    }
    if (!found || found->user != a.user || found->symbol != *sym) {
      err = venueError(400, unknownCode, unknownMsg);
      return nullptr;
    }
    return found;
  }

  HttpServerResponse cancelOrder(Account& a, const std::vector<kv>& ps) {
    HttpServerResponse err;
    auto* o = findOrder(a, ps, err, -2011, "Unknown order sent.");
    if (!o) return err;
    if (!o->open()) return venueError(400, -2011, "Unknown order sent.");
    finish(*o, "CANCELED", "CANCELED");
    lastCancelled[a.user] = {o->id, o->symbol};
    return jsonResponse(200, orderJSON(*o));
  }

  HttpServerResponse queryOrder(Account& a, const std::vector<kv>& ps) {
    HttpServerResponse err;
    auto* o = findOrder(a, ps, err, -2013, "Order does not exist.");
    if (!o) return err;
    return jsonResponse(200, orderJSON(*o));
  }

  HttpServerResponse openOrders(Account& a, const std::vector<kv>& ps) {
    auto* sym = findParam(ps, "symbol");
    if (sym && !sym->empty() && !instrument(*sym)) return venueError(400, -1121, "Invalid symbol.");
    std::string out;
    json::Writer w(out);
    w.beginArray();
    if (auto it = openByUser.find(a.user); it != openByUser.end())
      for (int64_t oid : it->second) {
        auto& o = orders.at(oid);
        if (!sym || sym->empty() || o.symbol == *sym) writeOrder(w, o);
      }
    w.endArray();
    return jsonResponse(200, w.out());
  }

  std::string newKey() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string k;
    for (int i = 0; i < 64; ++i) k.push_back(alphabet[randInt(0, 61)]);
    return k;
  }

  HttpServerResponse createListenKey(Account& a) {
    // As the venue does: a user's live key is handed out again, with its validity renewed.
    std::string key;
    for (auto& [k, lk] : keys)
      if (lk.user == a.user) key = k;
    if (key.empty()) key = newKey();
    keys[key] = ListenKey{a.user, nowMs() + opts.listenKeyValidity.count()};
    return jsonResponse(200, "{\"listenKey\":\"" + key + "\"}");
  }

  HttpServerResponse keepAlive(Account& a, const std::vector<kv>& ps) {
    auto* k = findParam(ps, "listenKey");
    auto it = keys.end();
    if (k && !k->empty()) it = keys.find(*k);
    else
      for (auto i = keys.begin(); i != keys.end(); ++i)
        if (i->second.user == a.user) it = i;
    if (it == keys.end() || it->second.user != a.user) return venueError(400, -1125, "This listenKey does not exist.");
    it->second.expiresAt = nowMs() + opts.listenKeyValidity.count();
    return jsonResponse(200, "{}");
  }

  HttpServerResponse deleteListenKey(Account& a, const std::vector<kv>& ps) {
    auto* k = findParam(ps, "listenKey");
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it->second.user != a.user || (k && !k->empty() && it->first != *k)) continue;
      for (auto& s : sessions)
        if (!s->market && s->listenKey == it->first) s->closeWhenFlushed = true;
      keys.erase(it);
      return jsonResponse(200, "{}");
    }
    return venueError(400, -1125, "This listenKey does not exist.");
  }

  HttpServerResponse accountInfo(Account& a) {
    auto t = totals(a);
    double avail = available(a);
    std::string out;
    json::Writer w(out);
    w.beginObject().key("feeTier").integer(0).key("canTrade").boolean(true).key("canDeposit").boolean(true);
    w.key("canWithdraw").boolean(true).key("updateTime").integer(nowMs());
    w.key("totalInitialMargin").string(fmtMoney(t.positionMargin + t.orderMargin));
    w.key("totalMaintMargin").string(fmtMoney(t.positionMargin / 2));
    w.key("totalWalletBalance").string(fmtMoney(a.wallet));
    w.key("totalUnrealizedProfit").string(fmtMoney(t.unrealized));
    w.key("totalMarginBalance").string(fmtMoney(a.wallet + t.unrealized));
    w.key("totalPositionInitialMargin").string(fmtMoney(t.positionMargin));
    w.key("totalOpenOrderInitialMargin").string(fmtMoney(t.orderMargin));
    w.key("totalCrossWalletBalance").string(fmtMoney(a.wallet));
    w.key("totalCrossUnPnl").string(fmtMoney(t.unrealized));
    w.key("availableBalance").string(fmtMoney(avail)).key("maxWithdrawAmount").string(fmtMoney(avail));
    w.key("assets").beginArray().beginObject().key("asset").string("USDT").key("walletBalance").string(fmtMoney(a.wallet));
    w.key("unrealizedProfit").string(fmtMoney(t.unrealized)).key("marginBalance").string(fmtMoney(a.wallet + t.unrealized));
    w.key("availableBalance").string(fmtMoney(avail)).endObject().endArray();
    w.key("positions").beginArray();
    for (auto& [sym, in] : instruments) {
      Position p;
      if (auto it = a.pos.find(sym); it != a.pos.end()) p = it->second;
      w.beginObject().key("symbol").string(sym).key("positionAmt").string(fmtUnits(p.amtU, in.qp));
      w.key("entryPrice").string(fmtShort(p.entry)).key("unrealizedProfit").string(fmtMoney(unrealized(in, p)));
      w.key("leverage").string(std::to_string(opts.leverage)).key("positionSide").string("BOTH").endObject();
    }
    w.endArray().endObject();
    return jsonResponse(200, w.out());
  }

  double liquidationPrice(const Account& a, const Instrument& in, const Position& p) const {
    if (p.amtU == 0) return 0;
    // Cross margin, one position: the price at which the margin balance is gone.
    double q = in.qty(p.amtU);
    auto t = totals(a);
    double other = t.unrealized - unrealized(in, p);
    double liq = p.entry - (a.wallet + other) / q;
    return liq > 0 ? liq : 0;
  }

  HttpServerResponse positionRisk(Account& a, const std::vector<kv>& ps) {
    auto* sym = findParam(ps, "symbol");
    std::string out;
    json::Writer w(out);
    w.beginArray();
    for (auto& [s, in] : instruments) {
      if (sym && !sym->empty() && *sym != s) continue;
      Position p;
      if (auto it = a.pos.find(s); it != a.pos.end()) p = it->second;
      double notional = in.qty(p.amtU) * in.mark();
      w.beginObject().key("symbol").string(s).key("positionAmt").string(fmtUnits(p.amtU, in.qp));
      w.key("entryPrice").string(fmtShort(p.entry)).key("markPrice").string(fmtUnits(in.midU, in.pp));
      w.key("unRealizedProfit").string(fmtMoney(unrealized(in, p)));
      w.key("liquidationPrice").string(fmtShort(liquidationPrice(a, in, p)));
      w.key("leverage").string(std::to_string(opts.leverage)).key("maxNotionalValue").string("1000000");
      w.key("marginType").string("cross").key("isolatedMargin").string("0.00000000");
      w.key("isAutoAddMargin").string("false").key("positionSide").string("BOTH");
      w.key("notional").string(fmtMoney(notional)).key("isolatedWallet").string("0");
      w.key("updateTime").integer(nowMs()).endObject();
    }
    w.endArray();
    return jsonResponse(200, w.out());
  }

  HttpServerResponse positionSide(Account& a, const std::vector<kv>& ps) {
    auto* d = findParam(ps, "dualSidePosition");
    if (!d || (*d != "true" && *d != "false"))
      return venueError(400, -1102, "Mandatory parameter 'dualSidePosition' was not sent, was empty/null, or malformed.");
    bool want = *d == "true";
    if (want == a.dual) return venueError(400, -4059, "No need to change position side.");
    a.dual = want;
    return jsonResponse(200, "{\"code\":200,\"msg\":\"success\"}");
  }

  HttpServerResponse incomeHistory(Account& a, const std::vector<kv>& ps) {
    auto num = [&](const char* k, int64_t dflt, int64_t& out) -> bool {
      auto* v = findParam(ps, k);
      out = dflt;
      if (!v || v->empty()) return true;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
      return ec == std::errc() && ptr == v->data() + v->size();
    };
    int64_t start = 0, end = 0, limit = 0;
    if (!num("startTime", 0, start) || !num("endTime", INT64_MAX, end) || !num("limit", 100, limit))
      return venueError(400, -1100, "Illegal characters found in a parameter.");
    if (limit <= 0 || limit > 1000) return venueError(400, -1130, "Data sent for parameter 'limit' is not valid.");
    auto* type = findParam(ps, "incomeType");
    auto* sym = findParam(ps, "symbol");
    std::string out;
    json::Writer w(out);
    w.beginArray();
    int64_t n = 0;
    for (auto& e : a.income) {
      if (n >= limit) break;
      if (e.time < start || e.time > end) continue;
      if (type && !type->empty() && e.type != *type) continue;
      if (sym && !sym->empty() && e.symbol != *sym) continue;
      w.beginObject().key("symbol").string(e.symbol).key("incomeType").string(e.type);
      w.key("income").string(fmtMoney(e.amount)).key("asset").string("USDT").key("info").string(e.info);
      w.key("time").integer(e.time).key("tranId").integer(e.tranId).key("tradeId").string("").endObject();
      ++n;
    }
    w.endArray();
    return jsonResponse(200, w.out());
  }

  // ---- WebSocket --------------------------------------------------------------------------

  std::optional<HttpServerResponse> checkUpgrade(const HttpServerRequest& req) {
    if (refuseDials > 0) {
      --refuseDials;
      return venueError(refuseStatus, -1003, "Dial refused by the simulator.");
    }
    if (req.path == "/ws") return std::nullopt;
    if (req.path.starts_with("/ws/")) {
      auto name = req.path.substr(4);
      if (keys.count(name) || name.find('@') != std::string::npos) return std::nullopt;
      return venueError(400, -1125, "This listenKey does not exist.");
    }
    return venueError(404, -1000, "Unknown path " + req.path);
  }

  asio::awaitable<void> runSession(std::shared_ptr<Impl> self, std::shared_ptr<net::WsConn> conn, HttpServerRequest req) {
    auto s = std::make_shared<Session>(root.withCancel());
    s->conn = conn;
    if (req.path.starts_with("/ws/")) {
      auto name = req.path.substr(4);
      auto it = keys.find(name);
      if (it != keys.end()) {
        s->market = false;
        s->listenKey = name;
        s->user = it->second.user;
      } else {
        s->streams.insert(name);
      }
    }
    sessions.insert(s);
    vlog(fmt::format("exchange-sim: websocket {} open", s->market ? std::string("market") : "user " + s->listenKey.substr(0, 8) + "..."));
    asio::co_spawn(ex, readLoop(self, s), asio::detached);
    co_await writeLoop(s);
    s->ctx.cancel();
    conn->close();
    sessions.erase(s);
    vlog(fmt::format("exchange-sim: websocket {} closed", s->market ? "market" : "user"));
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<Session> s) {
    auto nextPing = Clock::now() + opts.pingPeriod;
    for (;;) {
      if (s->ctx.done()) break;
      // The stream.drop_every fault: what is queued still goes out, nothing more is taken.
      std::optional<Clock::time_point> dropAt;
      if (!s->market && !s->closeWhenFlushed && opts.faults.streamDropEvery.count() > 0) {
        dropAt = s->opened + opts.faults.streamDropEvery;
        if (Clock::now() >= *dropAt) {
          s->closeWhenFlushed = true;
          ++faultCounts.streamDrops;
          vlog("exchange-sim: fault stream.drop_every: dropping user stream " + s->listenKey.substr(0, 8) + "...");
          continue;
        }
      }
      if (Clock::now() >= nextPing) {
        if (!(co_await s->conn->ping("sim", Clock::now() + std::chrono::seconds(5))).ok()) break;
        nextPing = Clock::now() + opts.pingPeriod;
        continue;
      }
      if (auto m = s->out.tryPop()) {
        if (!(co_await s->conn->write(std::move(*m), Clock::now() + std::chrono::seconds(5))).ok()) break;
        continue;
      }
      if (s->closeWhenFlushed) break;
      auto wakeAt = dropAt ? std::min(nextPing, *dropAt) : nextPing;
      if (co_await s->out.waitNonEmpty(s->ctx, wakeAt) == Waker::Wake::done) break;
    }
  }

  asio::awaitable<void> readLoop(std::shared_ptr<Impl> self, std::shared_ptr<Session> s) {
    for (;;) {
      auto r = co_await s->conn->read();
      if (!r.ok()) break;
      if (s->market) onMarketMessage(s, r.value());
    }
    s->ctx.cancel();
  }

  void onMarketMessage(const std::shared_ptr<Session>& sp, const std::string& text) {
    Session& s = *sp;
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    boost::json::value id;
    std::string method;
    if (!ec && v.is_object()) {
      auto& o = v.as_object();
      if (auto* i = o.if_contains("id")) id = *i;
      if (auto* m = o.if_contains("method"); m && m->is_string()) method = std::string(m->as_string());
    }
    auto reply = [&](std::string result) {
      push(sp, "{\"result\":" + result + ",\"id\":" + boost::json::serialize(id) + "}");
    };
    if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE") {
      auto* params = v.as_object().if_contains("params");
      if (!params || !params->is_array()) {
        push(sp, "{\"error\":{\"code\":2,\"msg\":\"Invalid request: params must be a list\"},\"id\":" +
                                 boost::json::serialize(id) + "}");
        return;
      }
      for (auto& p : params->as_array()) {
        if (!p.is_string()) continue;
        std::string name(p.as_string());
        if (method == "SUBSCRIBE") s.streams.insert(name);
        else s.streams.erase(name);
      }
      reply("null");
    } else if (method == "LIST_SUBSCRIPTIONS") {
      boost::json::array a;
      for (auto& n : s.streams) a.emplace_back(n);
      reply(boost::json::serialize(a));
    } else {
      push(sp, "{\"error\":{\"code\":2,\"msg\":\"Invalid request\"},\"id\":null}");
    }
  }

  // ---- timers -----------------------------------------------------------------------------

  asio::awaitable<void> depthLoop(std::shared_ptr<Impl> self) {
    while (co_await sleepFor(root, opts.depthPeriod))
      if (!paused) depthRound();
  }
  asio::awaitable<void> markLoop(std::shared_ptr<Impl> self) {
    while (co_await sleepFor(root, opts.markPeriod))
      if (!paused) markRound();
  }
  asio::awaitable<void> keyLoop(std::shared_ptr<Impl> self) {
    auto period = std::clamp<std::chrono::milliseconds>(opts.listenKeyValidity / 4, std::chrono::milliseconds(10),
                                                        std::chrono::milliseconds(1000));
    while (co_await sleepFor(root, period)) expireKeys();
  }

  static asio::awaitable<HttpServerResponse> gone() { co_return HttpServerResponse{503, {}, "stopped\n"}; }
  static asio::awaitable<void> noSession() { co_return; }

  Result<uint16_t> listen(uint16_t port) {
    std::weak_ptr<Impl> weak = shared_from_this();
    server.setHandler([weak](const HttpServerRequest& r) -> asio::awaitable<HttpServerResponse> {
      auto self = weak.lock();
      if (!self) return gone();
      return self->handleHttp(self, r);
    });
    server.setWebSocketHandler(
        [weak](const HttpServerRequest& r) -> std::optional<HttpServerResponse> {
          auto self = weak.lock();
          if (!self) return HttpServerResponse{503, {}, "stopped\n"};
          return self->checkUpgrade(r);
        },
        [weak](std::shared_ptr<net::WsConn> c, HttpServerRequest r) -> asio::awaitable<void> {
          auto self = weak.lock();
          if (!self) return noSession();
          return self->runSession(self, std::move(c), std::move(r));
        });
    auto p = server.listen(port);
    if (!p.ok()) return p;
    if (!listening) {
      listening = true;
      auto self = shared_from_this();
      asio::co_spawn(ex, depthLoop(self), asio::detached);
      asio::co_spawn(ex, markLoop(self), asio::detached);
      asio::co_spawn(ex, keyLoop(self), asio::detached);
    }
    return p;
  }

  OrderView view(const Order& o) const;

  void stop() {
    root.cancel();
    server.stop();
    for (auto& s : sessions) s->conn->close();
  }
};

// ---- SimExchange ------------------------------------------------------------------------------

SimExchange::SimExchange(Executor ex, SimOptions opts) : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {
  auto list = impl_->opts.instruments;
  for (auto& ic : list) impl_->addInstrument(ic);
}
SimExchange::~SimExchange() { impl_->stop(); }

Result<uint16_t> SimExchange::listen(uint16_t port) { return impl_->listen(port); }
uint16_t SimExchange::port() const { return impl_->server.port(); }
std::string SimExchange::restURL() const { return impl_->server.url("http"); }
std::string SimExchange::wsURL() const { return impl_->server.url("ws"); }
void SimExchange::stop() { impl_->stop(); }

void SimExchange::addInstrument(const InstrumentConfig& ic) { impl_->addInstrument(ic); }

void SimExchange::setPrice(const std::string& symbol, double mid) {
  auto* in = impl_->instrument(symbol);
  if (!in) return;
  int64_t u = toUnits(mid, in->pp) / in->tickU * in->tickU;
  in->midU = std::max(u, in->minPriceU + in->tickU * impl_->opts.halfSpreadTicks);
  impl_->matchTouch(*in);
}
double SimExchange::price(const std::string& symbol) const {
  auto* in = impl_->instrument(symbol);
  return in ? in->mark() : 0;
}
double SimExchange::bestBid(const std::string& symbol) const {
  auto* in = impl_->instrument(symbol);
  return in ? in->px(impl_->bestBidU(*in)) : 0;
}
double SimExchange::bestAsk(const std::string& symbol) const {
  auto* in = impl_->instrument(symbol);
  return in ? in->px(impl_->bestAskU(*in)) : 0;
}
void SimExchange::trade(const std::string& symbol, double price, double qty, bool buyerMaker) {
  auto* in = impl_->instrument(symbol);
  if (!in) return;
  impl_->tradeUnits(*in, toUnits(price, in->pp), toUnits(qty, in->qp), buyerMaker);
}
void SimExchange::setFundingRate(const std::string& symbol, double rate) {
  if (auto* in = impl_->instrument(symbol)) in->fundingRate = rate;
}
void SimExchange::settleFunding(const std::string& symbol) {
  if (auto* in = impl_->instrument(symbol)) impl_->settleFunding(*in);
}
int64_t SimExchange::nextFundingTime(const std::string& symbol) const {
  auto* in = impl_->instrument(symbol);
  return in ? in->nextFunding : 0;
}

void SimExchange::pauseMarket(bool paused) { impl_->paused = paused; }
void SimExchange::stepMarket() {
  impl_->depthRound();
  impl_->markRound();
}
void SimExchange::advanceClock(std::chrono::milliseconds d) {
  impl_->clockOffset += d.count();
  impl_->expireKeys();
}
int64_t SimExchange::nowMs() const { return impl_->nowMs(); }

void SimExchange::dropMarketConnections() {
  for (auto& s : impl_->sessions)
    if (s->market) s->conn->close();
}
void SimExchange::dropUserStreams(const std::string& listenKey) {
  for (auto& s : impl_->sessions)
    if (!s->market && (listenKey.empty() || s->listenKey == listenKey)) s->conn->close();
}
void SimExchange::refuseNextDials(int n, int status) {
  impl_->refuseDials = n;
  impl_->refuseStatus = status;
}
void SimExchange::delayRest(std::chrono::milliseconds d) { impl_->restDelay = d; }
void SimExchange::overrideRoute(const std::string& method, const std::string& path, int status, std::string body) {
  impl_->overrides[method + " " + path] = {status, std::move(body)};
}
void SimExchange::clearOverrides() { impl_->overrides.clear(); }
void SimExchange::rateLimit(RateLimitFault fault) {
  if (fault.times > 0) impl_->rateLimitFault = std::move(fault);
  else impl_->rateLimitFault.reset();
}
void SimExchange::sendMalformedMarketEvent(const std::string& text) {
  for (auto& s : impl_->sessions)
    if (s->market) Impl::push(s, text);
}
void SimExchange::sendRawUserEvent(const std::string& listenKey, const std::string& text) {
  for (auto& s : impl_->sessions)
    if (!s->market && (listenKey.empty() || s->listenKey == listenKey)) Impl::push(s, text);
}
void SimExchange::setFaults(const FaultConfig& f) { impl_->opts.faults = f; }
FaultConfig SimExchange::faults() const { return impl_->opts.faults; }
FaultCounts SimExchange::faultCounts() const { return impl_->faultCounts; }
void SimExchange::expireListenKey(const std::string& listenKey) {
  auto it = impl_->keys.find(listenKey);
  if (it == impl_->keys.end()) return;
  impl_->endListenKey(listenKey, impl_->nowMs());
  impl_->keys.erase(it);
}

std::vector<ReceivedRequest> SimExchange::requests() const {
  return {impl_->received.begin(), impl_->received.end()};
}
size_t SimExchange::requestCount() const { return impl_->requestTotal; }
void SimExchange::onRequest(std::function<void(const ReceivedRequest&)> fn) { impl_->requestHook = std::move(fn); }

asio::awaitable<Result<ReceivedRequest>> SimExchange::waitForRequest(const Context& ctx,
                                                                     std::function<bool(const ReceivedRequest&)> match,
                                                                     size_t from) {
  auto impl = impl_;
  for (size_t i = from;;) {
    i = std::max(i, impl->receivedDropped);
    for (; i < impl->receivedDropped + impl->received.size(); ++i)
      if (const auto& r = impl->received[i - impl->receivedDropped]; match(r)) co_return r;
    if (co_await impl->receivedWaker.wait(ctx) == Waker::Wake::done) co_return ctx.err();
  }
}
asio::awaitable<Result<ReceivedRequest>> SimExchange::waitForRequest(const Context& ctx, std::string method,
                                                                     std::string path, size_t from) {
  co_return co_await waitForRequest(
      ctx, [method, path](const ReceivedRequest& r) { return r.method == method && r.path == path; }, from);
}

std::vector<std::string> SimExchange::listenKeys(const std::string& user) const {
  std::vector<std::string> out;
  for (auto& [k, lk] : impl_->keys)
    if (lk.user == lower(user)) out.push_back(k);
  return out;
}
size_t SimExchange::marketConnections() const {
  return static_cast<size_t>(std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](auto& s) { return s->market; }));
}
size_t SimExchange::userConnections() const { return impl_->sessions.size() - marketConnections(); }
std::vector<std::string> SimExchange::subscriptions() const {
  std::set<std::string> all;
  for (auto& s : impl_->sessions)
    if (s->market) all.insert(s->streams.begin(), s->streams.end());
  return {all.begin(), all.end()};
}
AccountView SimExchange::account(const std::string& user) const {
  auto& im = *impl_;
  auto& a = im.account(user);
  AccountView v;
  v.walletBalance = a.wallet;
  v.unrealizedProfit = im.totals(a).unrealized;
  v.availableBalance = im.available(a);
  for (auto& [sym, p] : a.pos) {
    if (p.amtU == 0) continue;
    auto& in = im.instruments.at(sym);
    v.positions[sym] = PositionView{in.qty(p.amtU), p.entry};
  }
  if (auto it = im.openByUser.find(a.user); it != im.openByUser.end()) v.openOrders = it->second.size();
  return v;
}
void SimExchange::deposit(const std::string& user, double amount) { impl_->account(user).wallet += amount; }

OrderView SimExchange::Impl::view(const Order& o) const {
  auto& in = instruments.at(o.symbol);
  OrderView v;
  v.id = o.id;
  v.cloid = o.cloid;
  v.symbol = o.symbol;
  v.user = o.user;
  v.buy = o.buy;
  v.type = o.type;
  v.status = o.status;
  v.reduceOnly = o.reduceOnly;
  v.price = in.px(o.priceU);
  v.origQty = in.qty(o.qtyU);
  v.executedQty = in.qty(o.filledU);
  v.avgPrice = o.filledU > 0 ? o.quote / in.qty(o.filledU) : 0;
  v.fills = o.fills;
  v.commission = o.commission;
  v.undeliveredFills = o.undeliveredFills;
  v.undeliveredCommission = o.undeliveredCommission;
  v.afterCancelOf = o.afterCancelOf;
  v.time = o.time;
  v.updateTime = o.updateTime;
  return v;
}

std::vector<OrderView> SimExchange::orders(const std::string& user) const {
  std::vector<OrderView> out;
  auto who = lower(user);
  for (auto& [id, o] : impl_->orders)
    if (who.empty() || o.user == who) out.push_back(impl_->view(o));
  return out;
}
std::optional<OrderView> SimExchange::order(int64_t id) const {
  auto it = impl_->orders.find(id);
  if (it == impl_->orders.end()) return std::nullopt;
  return impl_->view(it->second);
}
std::optional<OrderView> SimExchange::orderByClientID(const std::string& user, const std::string& symbol,
                                                      const std::string& cloid) const {
  auto it = impl_->newestByCloid.find({lower(user), symbol, cloid});
  if (it == impl_->newestByCloid.end()) return std::nullopt;
  return order(it->second);
}

}  // namespace aster::sim
