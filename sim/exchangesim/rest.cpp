// The simulated venue's REST API: how a signed request is checked (where its parameters are,
// its signature, nonce and signer), the injected REST faults, and the handlers. Orders are the
// engine's; this file turns its answers and refusals into the venue's JSON.
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/format.hpp"
#include "core/log.hpp"
#include "exchangesim/connections.hpp"
#include "exchangesim/recover.hpp"
#include "json/writer.hpp"

namespace aster::sim {

namespace {

// Builds the venue's error object {"code":code,"msg":msg}.
std::string errorBody(int code, std::string_view msg) {
  std::string out;
  {
    json::Writer w(out);
    w.beginObject().key("code").integer(code).key("msg").string(msg).endObject();
  }
  return out;
}

// The seven signed endpoints, matched by exact path. route sends them through verify, and
// takeRateLimit applies its fault only to them.
bool isPrivatePath(const std::string& p) {
  static const std::set<std::string> privatePaths = {
      "/fapi/v3/order", "/fapi/v3/openOrders", "/fapi/v3/listenKey", "/fapi/v3/account",
      "/fapi/v3/positionRisk", "/fapi/v3/positionSide/dual", "/fapi/v3/income"};
  return privatePaths.count(p) > 0;
}

}  // namespace

HttpServerResponse jsonResponse(int status, std::string body) {
  return HttpServerResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}
HttpServerResponse venueError(int status, int code, std::string_view msg) {
  return jsonResponse(status, errorBody(code, msg));
}

// A missing key and an empty value both give "". Use hasParam to tell them apart.
std::string ReceivedRequest::param(std::string_view key) const {
  auto* v = findParam(params, key);
  return v ? *v : std::string();
}
bool ReceivedRequest::hasParam(std::string_view key) const { return findParam(params, key) != nullptr; }


std::string SimExchange::Impl::orderJSON(const Order& o) {
  std::string out;
  json::Writer w(out);
  writeOrder(w, o);
  return w.out();
}

// Dereferences the order's instrument without a check, so the order's symbol must be a known
// instrument. Prices and quantities are integer units scaled by the instrument's pp and qp, and
// fmtUnits renders them as decimals. executedQty and cumQty both come from filledU. An empty tif
// is shown as "GTC".
void SimExchange::Impl::writeOrder(json::Writer& w, const Order& o) {
  auto& in = *engine.instrument(o.symbol);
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
std::optional<HttpServerResponse> SimExchange::Impl::verify(const HttpServerRequest& req, ReceivedRequest& rec, Signed& out) {
  // GET and DELETE carry their parameters in the query string. Every other method carries them in
  // the body.
  bool inQuery = req.method == "GET" || req.method == "DELETE";
  if (inQuery && !req.body.empty())
    return venueError(400, -1101, "Parameters for " + req.method + " must be sent in the query string.");
  if (!inQuery) {
    if (!req.query.empty())
      return venueError(400, -1101, "Parameters for " + req.method + " must be sent in the request body.");
    // The lowercased Content-Type must start with the form type, so
    // "application/x-www-form-urlencoded; charset=utf-8" passes. An empty body skips this check.
    if (!req.body.empty() && lowerASCII(rec.contentType).find("application/x-www-form-urlencoded") != 0)
      return venueError(400, -1101, "Content-Type must be application/x-www-form-urlencoded.");
  }
  // All four parameters must be present and non-empty before any signature work is done.
  for (const char* k : {"nonce", "user", "signer", "signature"}) {
    auto* v = findParam(rec.params, k);
    if (!v || v->empty())
      return venueError(400, -1102, fmt::format("Mandatory parameter '{}' was not sent, was empty/null, or malformed.", k));
  }
  // The request is marked as signed once the four parameters are present, even if the signature
  // then fails.
  rec.signed_ = true;
  // The signed text is every parameter except signature, kept in the order received. A client that
  // signs them in another order recovers a different signer.
  std::vector<KV> unsignedList;
  for (const auto& p : rec.params)
    if (p.Key != "signature") unsignedList.push_back(p);
  std::string raw = buildRawQueryString(unsignedList);
  const std::string signer = *findParam(rec.params, "signer");
  const std::string user = *findParam(rec.params, "user");
  auto rs = recoverSigner(opts.domain, raw, *findParam(rec.params, "signature"));
  // A signature that does not recover and a recovered address that differs from the signer
  // parameter both give -1022.
  if (!rs.ok() || !sameAddress(rs.value(), signer)) return venueError(400, -1022, "Signature for this request is not valid.");
  rec.signatureValid = true;

  const std::string& nonceText = *findParam(rec.params, "nonce");
  int64_t nonce = 0;
  // The whole nonce must be a positive decimal int64. For example, "12a", "-5" and "0" are
  // refused.
  auto [ptr, ec] = std::from_chars(nonceText.data(), nonceText.data() + nonceText.size(), nonce);
  if (ec != std::errc() || ptr != nonceText.data() + nonceText.size() || nonce <= 0)
    return venueError(400, -1100, "Illegal characters found in parameter 'nonce'.");
  // The nonce is divided by 1000 and compared with the engine's millisecond clock. For example,
  // 1700000000123456 becomes 1700000000123, and it must lie within nonceWindow of now on either
  // side.
  int64_t now = engine.nowMs(), nonceMs = nonce / 1000;
  if (std::llabs(now - nonceMs) > opts.nonceWindow.count())
    return venueError(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  // Nonces are kept per lower-cased signer. Entries older than twice the window are pruned first.
  // A pruned nonce is more than a window away from now, so the window check above already refuses
  // it.
  auto& seen = nonces[lowerASCII(signer)];
  for (auto it = seen.begin(); it != seen.end();)
    it = it->second < now - 2 * opts.nonceWindow.count() ? seen.erase(it) : std::next(it);
  if (!seen.emplace(nonce, nonceMs).second) return venueError(400, -1023, "Nonce already used.");

  // Only users listed in opts.signers are bound to one signer. For a user not in the list, any
  // signer whose signature recovers is accepted.
  if (auto it = std::find_if(opts.signers.begin(), opts.signers.end(),
                             [&](auto& e) { return sameAddress(e.first, user); });
      it != opts.signers.end() && !sameAddress(it->second, signer))
    return venueError(401, -2015, "Invalid API-key, IP, or permissions for action.");
  // Lower-cased so that every spelling of an address reaches the same account.
  out.user = lowerASCII(user);
  out.params = rec.params;
  return std::nullopt;
}

asio::awaitable<HttpServerResponse> SimExchange::Impl::handleHttp(std::shared_ptr<Impl> /*self*/, HttpServerRequest req) {
  // The delay set by delayRest applies to every request, public ones too, before anything is read.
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
  // The hook sees the request before routing, so its status and answer are not yet filled in.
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
  // A recorded status of 0 means the connection was closed with no answer.
  rec.status = resp.closeWithoutAnswer ? 0 : resp.status;
  rec.answer = resp.closeWithoutAnswer ? std::string() : resp.body;
  vlog(fmt::format("exchange-sim: {} {} -> {} {}{}", req.method, req.path, resp.status,
                   resp.status >= 400 ? resp.body : std::string(), rec.fault.empty() ? "" : " fault=" + rec.fault));
  ++requestTotal;
  if (opts.recordRequests) {
    received.push_back(std::move(rec));
    // A limit of 0 still keeps one request. receivedDropped counts the requests evicted, so
    // waitForRequest can keep using absolute indexes.
    while (received.size() > std::max<size_t>(opts.requestLogLimit, 1)) {
      received.pop_front();
      ++receivedDropped;
    }
  }
  // Waiters are woken even when requests are not recorded.
  receivedWaker.notify();
  // For rest.timeout the connection is held only after the request is recorded and logged, so a
  // test can see it while the client waits.
  if (hold) co_await sleepFor(root, opts.faults.restTimeoutHold);
  co_return resp;
}

// Draws one of the REST faults for an order call that took effect; true when the answer is
// to be held before the connection closes.
bool SimExchange::Impl::injectRestFault(HttpServerResponse& resp, ReceivedRequest& rec) {
  // Makes one draw u from fault01 and splits it into bands laid end to end. With timeout 0.02, 5xx
  // 0.02 and drop 0.01: u=0.03 becomes 0.01 after the first band and falls in 5xx, and u=0.045
  // becomes 0.005 after two bands and falls in drop.
  const auto& f = opts.faults;
  // When all three rates are off, no draw is made.
  if (f.restTimeout <= 0 && f.rest5xxAfterBook <= 0 && f.restDropAfterBook <= 0) return false;
  double u = engine.fault01();
  if (u < f.restTimeout) {
    ++engine.faultCounts().restTimeout;
    rec.fault = "rest.timeout";
    resp = HttpServerResponse{};
    resp.closeWithoutAnswer = true;
    return true;
  }
  u -= f.restTimeout;
  if (u < f.rest5xxAfterBook) {
    ++engine.faultCounts().rest5xxAfterBook;
    rec.fault = "rest.5xx_after_book";
    static constexpr int kStatuses[] = {500, 502, 503, 504};
    // Picks one of the four gateway statuses, and the body is HTML rather than JSON.
    int status = kStatuses[engine.faultInt(0, 3)];
    resp = HttpServerResponse{status,
                              {{"Content-Type", "text/html"}},
                              fmt::format("<html><head><title>{0}</title></head><body><h1>{0}</h1>"
                                          "<p>upstream failed</p></body></html>\n",
                                          status)};
    // Only the timeout fault asks for a hold. A 5xx is answered at once, and a drop closes at
    // once.
    return false;
  }
  u -= f.rest5xxAfterBook;
  if (u < f.restDropAfterBook) {
    ++engine.faultCounts().restDropAfterBook;
    rec.fault = "rest.drop_after_book";
    resp = HttpServerResponse{};
    resp.closeWithoutAnswer = true;
  }
  return false;
}

// Applies only to private paths and, when the fault names a path, only to that one. Each refusal
// lowers times, and the fault is cleared when times reaches zero, so times=2 refuses two requests.
// Status 418 gets the ban message, and any other status gets the ordinary one.
std::optional<HttpServerResponse> SimExchange::Impl::takeRateLimit(const HttpServerRequest& req) {
  if (!rateLimitFault || !isPrivatePath(req.path)) return std::nullopt;
  auto& f = *rateLimitFault;
  if (!f.path.empty() && f.path != req.path) return std::nullopt;
  auto resp = f.status == 418 ? venueError(418, -1003, "Way too many requests; IP banned for now.")
                              : venueError(f.status, -1003, "Too many requests; please use the websocket for live updates.");
  if (!f.retryAfter.empty()) resp.headers.emplace_back("Retry-After", f.retryAfter);
  if (--f.times <= 0) rateLimitFault.reset();
  return resp;
}

HttpServerResponse SimExchange::Impl::orderAnswer(const Result<const Order*>& r) {
  // An engine refusal carries its own HTTP status and venue code.
  if (!r) return venueError(r.error().status, static_cast<int>(r.error().code), r.error().text);
  return jsonResponse(200, orderJSON(*r.value()));
}

// Three public GETs are answered without a signature. Any other non-private path gets 404. A
// private path is verified first, and a method that path does not serve falls through to 405.
HttpServerResponse SimExchange::Impl::route(const HttpServerRequest& req, ReceivedRequest& rec) {
  const auto& m = req.method;
  const auto& p = req.path;
  if (p == "/fapi/v3/exchangeInfo" && m == "GET") return exchangeInfo();
  if (p == "/fapi/v3/time" && m == "GET") return jsonResponse(200, fmt::format("{{\"serverTime\":{}}}", engine.nowMs()));
  if (p == "/fapi/v3/ping" && m == "GET") return jsonResponse(200, "{}");
  if (!isPrivatePath(p)) return venueError(404, -1000, "Unknown path " + p);
  Signed s;
  if (auto bad = verify(req, rec, s)) return *bad;
  auto& a = engine.account(s.user);
  if (p == "/fapi/v3/order") {
    if (m == "POST") return orderAnswer(engine.place(a.user, s.params));
    if (m == "DELETE") return orderAnswer(engine.cancel(a.user, s.params));
    if (m == "GET") return orderAnswer(engine.query(a.user, s.params));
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

HttpServerResponse SimExchange::Impl::exchangeInfo() {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("timezone").string("UTC").key("serverTime").integer(engine.nowMs());
  w.key("symbols").beginArray();
  for (auto& [sym, in] : engine.instruments()) {
    // Strips a trailing USDT only when something is left, so "BTCUSDT" gives "BTC" and "USDT"
    // stays "USDT".
    std::string base = sym.size() > 4 && sym.ends_with("USDT") ? sym.substr(0, sym.size() - 4) : sym;
    w.beginObject().key("symbol").string(sym).key("pair").string(sym).key("contractType").string("PERPETUAL");
    w.key("status").string("TRADING").key("baseAsset").string(base).key("quoteAsset").string("USDT");
    w.key("marginAsset").string("USDT").key("pricePrecision").integer(in.pp).key("quantityPrecision").integer(in.qp);
    w.key("filters").beginArray();
    w.beginObject().key("filterType").string("PRICE_FILTER").key("minPrice").string(fmtUnits(in.minPriceU, in.pp));
    w.key("maxPrice").string(fmtUnits(in.maxPriceU, in.pp)).key("tickSize").string(fmtUnits(in.tickU, in.pp)).endObject();
    w.beginObject().key("filterType").string("LOT_SIZE").key("minQty").string(fmtUnits(in.minQtyU, in.qp));
    w.key("maxQty").string(fmtUnits(in.maxQtyU, in.qp)).key("stepSize").string(fmtUnits(in.stepU, in.qp)).endObject();
    // MARKET_LOT_SIZE repeats the LOT_SIZE limits.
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

HttpServerResponse SimExchange::Impl::openOrders(Account& a, const std::vector<KV>& ps) {
  auto* sym = findParam(ps, "symbol");
  // An unknown symbol is refused. An absent or empty symbol lists the user's open orders in every
  // symbol.
  if (sym && !sym->empty() && !engine.instrument(*sym)) return venueError(400, -1121, "Invalid symbol.");
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const Order* o : engine.openOrders(a.user, sym ? *sym : std::string())) writeOrder(w, *o);
  w.endArray();
  return jsonResponse(200, w.out());
}

std::string SimExchange::Impl::newKey() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string k;
  // The key is 64 characters, each drawn from the engine's random source over the 62-character
  // alphabet.
  for (int i = 0; i < 64; ++i) k.push_back(alphabet[engine.randInt(0, 61)]);
  return k;
}

HttpServerResponse SimExchange::Impl::createListenKey(Account& a) {
  // As the venue does: a user's live key is handed out again, with its validity renewed.
  std::string key;
  // If a user somehow holds several keys, the last one in map order is handed out.
  for (auto& [k, lk] : keys)
    if (lk.user == a.user) key = k;
  if (key.empty()) key = newKey();
  // Overwriting the entry renews its expiry.
  keys[key] = ListenKey{a.user, engine.nowMs() + opts.listenKeyValidity.count()};
  return jsonResponse(200, "{\"listenKey\":\"" + key + "\"}");
}

HttpServerResponse SimExchange::Impl::keepAlive(Account& a, const std::vector<KV>& ps) {
  auto* k = findParam(ps, "listenKey");
  auto it = keys.end();
  // The named key is looked up. Without a name, the user's last key in map order is renewed.
  if (k && !k->empty()) it = keys.find(*k);
  else
    for (auto i = keys.begin(); i != keys.end(); ++i)
      if (i->second.user == a.user) it = i;
  // A key owned by another user is answered as if it did not exist.
  if (it == keys.end() || it->second.user != a.user) return venueError(400, -1125, "This listenKey does not exist.");
  it->second.expiresAt = engine.nowMs() + opts.listenKeyValidity.count();
  return jsonResponse(200, "{}");
}

HttpServerResponse SimExchange::Impl::deleteListenKey(Account& a, const std::vector<KV>& ps) {
  auto* k = findParam(ps, "listenKey");
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    // Removes only the first matching key: the named key, or the user's first key when no name is
    // given. Its user-stream sessions close after flushing what is queued. Returning right after
    // the erase avoids using the invalidated iterator.
    if (it->second.user != a.user || (k && !k->empty() && it->first != *k)) continue;
    for (auto& s : sessions)
      if (!s->market && s->listenKey == it->first) s->closeWhenFlushed = true;
    keys.erase(it);
    return jsonResponse(200, "{}");
  }
  return venueError(400, -1125, "This listenKey does not exist.");
}

HttpServerResponse SimExchange::Impl::accountInfo(Account& a) {
  auto t = engine.totals(a);
  double avail = engine.available(a);
  std::string out;
  json::Writer w(out);
  w.beginObject().key("feeTier").integer(0).key("canTrade").boolean(true).key("canDeposit").boolean(true);
  w.key("canWithdraw").boolean(true).key("updateTime").integer(engine.nowMs());
  // Initial margin is position margin plus open-order margin. Maintenance margin is reported as
  // half the position margin.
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
  // Lists every instrument, with a zero position where the account holds none.
  for (auto& [sym, in] : engine.instruments()) {
    Position p;
    if (auto it = a.pos.find(sym); it != a.pos.end()) p = it->second;
    w.beginObject().key("symbol").string(sym).key("positionAmt").string(fmtUnits(p.amtU, in.qp));
    w.key("entryPrice").string(fmtShort(p.entry)).key("unrealizedProfit").string(fmtMoney(engine.unrealized(in, p)));
    w.key("leverage").string(std::to_string(opts.leverage)).key("positionSide").string("BOTH").endObject();
  }
  w.endArray().endObject();
  return jsonResponse(200, w.out());
}

HttpServerResponse SimExchange::Impl::positionRisk(Account& a, const std::vector<KV>& ps) {
  auto* sym = findParam(ps, "symbol");
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (auto& [s, in] : engine.instruments()) {
    // An unknown symbol yields an empty array, unlike openOrders, which refuses it.
    if (sym && !sym->empty() && *sym != s) continue;
    Position p;
    if (auto it = a.pos.find(s); it != a.pos.end()) p = it->second;
    // Notional is the quantity times the mark price.
    double notional = in.qty(p.amtU) * in.mark();
    w.beginObject().key("symbol").string(s).key("positionAmt").string(fmtUnits(p.amtU, in.qp));
    w.key("entryPrice").string(fmtShort(p.entry)).key("markPrice").string(fmtUnits(in.midU, in.pp));
    w.key("unRealizedProfit").string(fmtMoney(engine.unrealized(in, p)));
    w.key("liquidationPrice").string(fmtShort(engine.liquidationPrice(a, in, p)));
    w.key("leverage").string(std::to_string(opts.leverage)).key("maxNotionalValue").string("1000000");
    w.key("marginType").string("cross").key("isolatedMargin").string("0.00000000");
    w.key("isAutoAddMargin").string("false").key("positionSide").string("BOTH");
    w.key("notional").string(fmtMoney(notional)).key("isolatedWallet").string("0");
    w.key("updateTime").integer(engine.nowMs()).endObject();
  }
  w.endArray();
  return jsonResponse(200, w.out());
}

HttpServerResponse SimExchange::Impl::positionSide(Account& a, const std::vector<KV>& ps) {
  auto* d = findParam(ps, "dualSidePosition");
  // Only the exact texts "true" and "false" are accepted. Asking for the mode already set gives
  // -4059.
  if (!d || (*d != "true" && *d != "false"))
    return venueError(400, -1102, "Mandatory parameter 'dualSidePosition' was not sent, was empty/null, or malformed.");
  bool want = *d == "true";
  if (want == a.dual) return venueError(400, -4059, "No need to change position side.");
  a.dual = want;
  return jsonResponse(200, "{\"code\":200,\"msg\":\"success\"}");
}

HttpServerResponse SimExchange::Impl::incomeHistory(Account& a, const std::vector<KV>& ps) {
  // An absent or empty value takes the default. Text that is not a whole decimal number is
  // refused.
  auto num = [&](const char* k, int64_t dflt, int64_t& out) -> bool {
    auto* v = findParam(ps, k);
    out = dflt;
    if (!v || v->empty()) return true;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    return ec == std::errc() && ptr == v->data() + v->size();
  };
  int64_t start = 0, end = 0, limit = 0;
  // The defaults are start 0, end INT64_MAX and limit 100, so no parameters means the first 100
  // entries.
  if (!num("startTime", 0, start) || !num("endTime", INT64_MAX, end) || !num("limit", 100, limit))
    return venueError(400, -1100, "Illegal characters found in a parameter.");
  if (limit <= 0 || limit > 1000) return venueError(400, -1130, "Data sent for parameter 'limit' is not valid.");
  auto* type = findParam(ps, "incomeType");
  auto* sym = findParam(ps, "symbol");
  std::string out;
  json::Writer w(out);
  w.beginArray();
  int64_t n = 0;
  // Entries are taken in account order, and both time bounds are inclusive. n counts only the
  // entries written, so the limit caps the matches and not the entries scanned.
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

}  // namespace aster::sim
