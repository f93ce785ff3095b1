// Frames of the exchange's market stream, as the stream reads them: each input line is one
// frame, dispatched to the queues of the subscribed symbol, and what arrives there is turned
// into the hub's snapshot, ticker and trade envelopes as the market publisher does. Every frame
// must end in envelopes or nothing, never a crash; what is built must encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/market_stream.hpp"
#include "hub/wire.hpp"
#include "input.hpp"
#include "market/market.hpp"

using namespace aster;

namespace {

struct StreamRig {
  StreamRig() {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StreamRig r;  // the stream keeps no state between frames but its scratch buffers
  for (std::string_view frame : fuzzing::linesOf(fuzzing::textOf(data, size), 16)) {
    r.ws->dispatch(frame);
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
