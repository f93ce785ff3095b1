// Frames of the exchange's market stream, as the stream reads them: each input line is one
// frame, dispatched to the queues of the subscribed symbol, and what arrives there is turned
// into the hub's snapshot, ticker and trade envelopes as the market publisher does. Every frame
// must end in envelopes or nothing, never a crash; what is built must encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/log.hpp"
#include "exchange/market_stream.hpp"
#include "hub/wire.hpp"
#include "market/market.hpp"

using namespace aster;

namespace {

struct StreamRig {
  rig() {
    cfg.Name = "aster";
    cfg.Venue = "aster";
    cfg.Symbols = {sym};
    ws = newAsterWS(cfg, 5, [](bool) {});
    ws->subscribeDepth(sym.AsterSymbol, depth);
    ws->subscribeAggTrade(sym.AsterSymbol, trades);
    ws->subscribeMarkPrice(sym.AsterSymbol, marks);
  }
  Config cfg;
  SymbolConfig sym{"BTCUSDT", "BTC-USDT"};
  DepthEventQueue depth{kDepthQueueCapacity};
  AggTradeQueue trades{kAggTradeQueueCapacity};
  MarkPriceQueue marks{kMarkPriceQueueCapacity};
  std::unique_ptr<MarketStream> ws;
};

void mustEncode(const Envelope& env) {
  if (encodePubFrame(env).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::setSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StreamRig r;  // the stream keeps no state between frames but its scratch buffers
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 16 && !in.empty(); ++n) {
    size_t nl = in.find('\n');
    r.ws->dispatch(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    while (auto ev = r.depth.tryPop()) {
      auto out = buildDepthEnvelopes(r.cfg, r.sym, *ev);
      if (out.ok) {
        mustEncode(out.snapshot);
        mustEncode(out.ticker);
      }
    }
    while (auto ev = r.trades.tryPop()) {
      auto out = buildTradeEnvelope(r.cfg, r.sym, *ev);
      if (out.ok) mustEncode(out.trade);
    }
    while (r.marks.tryPop()) {
    }
  }
  return 0;
}
