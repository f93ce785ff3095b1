// The engine's market side: the depth and mark rounds, funding, and the stream events it
// publishes, in the exchange's own field names.
#include <fmt/format.h>

#include "core/log.hpp"
#include "exchangesim/engine.hpp"
#include "json/writer.hpp"

namespace aster::sim {

void Engine::refreshBook(Instrument& in) {
  in.bidQty.resize(20);
  in.askQty.resize(20);
  for (int i = 0; i < 20; ++i) {
    in.bidQty[static_cast<size_t>(i)] = in.stepU * randInt(1, 50) * (i + 1);
    in.askQty[static_cast<size_t>(i)] = in.stepU * randInt(1, 50) * (i + 1);
  }
}

void Engine::depthRound() {
  for (auto& [sym, in] : instruments_) {
    if (opts.randomWalk) {
      int64_t step = randInt(-2, 2) * in.tickU;
      if (in.midU + step - in.tickU * opts.halfSpreadTicks >= in.minPriceU) in.midU += step;
    }
    refreshBook(in);
    matchTouch(in);
    auto ls = lowerASCII(sym);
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

void Engine::markRound() {
  int64_t now = nowMs();
  for (auto& [sym, in] : instruments_) {
    if (now >= in.nextFunding) {
      settleFunding(in);
      int64_t iv = std::max<int64_t>(1, opts.fundingInterval.count());
      while (in.nextFunding <= now) in.nextFunding += iv;
    }
    auto ls = lowerASCII(sym);
    publishMarket({ls + "@markPrice@1s", ls + "@markPrice"}, [&] { return markEvent(in); });
  }
}

void Engine::settleFunding(Instrument& in) {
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

// ---- stream events ----------------------------------------------------------------------------

std::string Engine::depthEvent(const Instrument& in, int levels) const {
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

std::string Engine::markEvent(const Instrument& in) const {
  std::string out;
  json::Writer w(out);
  auto mark = fmtUnits(in.midU, in.pp);
  w.beginObject().key("e").string("markPriceUpdate").key("E").integer(nowMs()).key("s").string(in.cfg.symbol);
  w.key("p").string(mark).key("i").string(mark).key("P").string(mark);
  w.key("r").string(fmt::format("{:.8f}", in.fundingRate)).key("T").integer(in.nextFunding).endObject();
  return w.out();
}

std::string Engine::tradeEvent(const Instrument& in, int64_t id, int64_t pU, int64_t qU, bool buyerMaker) const {
  std::string out;
  json::Writer w(out);
  int64_t now = nowMs();
  w.beginObject().key("e").string("aggTrade").key("E").integer(now).key("s").string(in.cfg.symbol);
  w.key("a").integer(id).key("p").string(fmtUnits(pU, in.pp)).key("q").string(fmtUnits(qU, in.qp));
  w.key("f").integer(id).key("l").integer(id).key("T").integer(now).key("m").boolean(buyerMaker).endObject();
  return w.out();
}

std::string Engine::orderEvent(const Order& o, const std::string& execType, int64_t lastU, int64_t lastPxU, double fee,
                       double realized, bool maker, int64_t tradeId) const {
  auto& in = instruments_.at(o.symbol);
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

std::string Engine::accountEvent(const Account& a, const std::string& reason, const std::vector<std::string>& syms) const {
  std::string out;
  json::Writer w(out);
  int64_t now = nowMs();
  w.beginObject().key("e").string("ACCOUNT_UPDATE").key("E").integer(now).key("T").integer(now);
  w.key("a").beginObject().key("m").string(reason);
  w.key("B").beginArray().beginObject().key("a").string("USDT").key("wb").string(fmtMoney(a.wallet));
  w.key("cw").string(fmtMoney(a.wallet)).key("bc").string("0").endObject().endArray();
  w.key("P").beginArray();
  for (auto& sym : syms) {
    auto it = instruments_.find(sym);
    if (it == instruments_.end()) continue;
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

}  // namespace aster::sim
