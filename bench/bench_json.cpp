// Decoding an exchange depth event and encoding the market envelopes built from it.
//
// The records here (the depth event, the envelope, the snapshot and ticker payloads) follow
// the wire forms exactly and are meant to move to the hub and market areas when those land.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "exchange/market_stream.hpp"
#include "hub/wire.hpp"
#include "market/market.hpp"
#include "json/json.hpp"

namespace {

using namespace aster;

// A depth level as the exchange sends it: [price, quantity], both decimal texts.
// The depth event is the market stream's own (exchange/aster_ws.hpp).

// The envelope is the service's own (hub/wire.hpp).

// The snapshot and ticker payloads are the market publisher's own (json/market_encoding.hpp).
using json::BookLevel;
using json::SnapshotPayload;
using json::TickerPayload;

bool parseDecimal(const std::string& s, double& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

void parseDepthLevels(const std::vector<AsterDepthLevel>& raw, const char* side, std::vector<BookLevel>& out) {
  for (const auto& l : raw) {
    BookLevel b;
    if (!parseDecimal(l[0], b.Price) || !parseDecimal(l[1], b.Size)) continue;
    b.Side = side;
    out.push_back(std::move(b));
  }
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t payloadSizeHint(const SnapshotPayload& p) { return 64 + 56 * p.Book.size(); }
size_t payloadSizeHint(const TickerPayload&) { return 160; }

template <class P>
Envelope asterEnvelope(const char* type, const std::string& topic, const P& payload) {
  Envelope env;
  env.ID = newID();
  env.Type = type;
  env.Version = "1.1";
  env.TS = nowNanos();
  env.Source = "aster-connector";
  env.Topic = topic;
  env.Payload.text.reserve(payloadSizeHint(payload));
  json::Writer(env.Payload.text).value(payload);
  return env;
}

// The pub frame the hub writer sends: {"cmd":"pub","body":<envelope>}.
std::string pubFrame(const Envelope& env) {
  std::string out;
  out.reserve(256 + env.Payload.text.size());
  json::Writer(out).beginObject().field("cmd", "pub").field("body", env).endObject();
  return out;
}

std::string depthEventText() {
  std::string s =
      R"({"e":"depthUpdate","E":1718000000123,"T":1718000000120,"s":"BTCUSDT","U":5130000001,)"
      R"("u":5130000042,"pu":5130000000,"b":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ',';
    s += "[\"" + std::to_string(67250 - i) + "." + std::to_string(10 + i) + "\",\"" +
         std::to_string(i % 7) + "." + std::to_string(100 + 37 * i) + "\"]";
  }
  s += "],\"a\":[";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ',';
    s += "[\"" + std::to_string(67251 + i) + "." + std::to_string(20 + i) + "\",\"" +
         std::to_string(i % 5) + "." + std::to_string(200 + 13 * i) + "\"]";
  }
  s += "]}";
  return s;
}

void BM_DecodeDepthEvent(benchmark::State& state) {
  std::string msg = depthEventText();
  msg.reserve(msg.size() + simdjson::SIMDJSON_PADDING);
  json::Reader reader;
  for (auto _ : state) {
    AsterDepthEvent ev;
    auto st = reader.decode(msg, ev);
    if (!st.ok() || ev.Bids.size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_DecodeDepthEvent);

// The same into a reused record: no allocation once its lists have grown.
void BM_DecodeDepthEventReused(benchmark::State& state) {
  std::string msg = depthEventText();
  msg.reserve(msg.size() + simdjson::SIMDJSON_PADDING);
  json::Reader reader;
  AsterDepthEvent ev;
  for (auto _ : state) {
    auto st = reader.decode(msg, ev);
    if (!st.ok() || ev.Bids.size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_DecodeDepthEventReused);

// A string_view input is copied into the reader's padded buffer first.
void BM_DecodeDepthEventView(benchmark::State& state) {
  const std::string msg = depthEventText();
  json::Reader reader;
  for (auto _ : state) {
    AsterDepthEvent ev;
    auto st = reader.decode(std::string_view(msg), ev);
    if (!st.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_DecodeDepthEventView);

// From a decoded depth event to the snapshot and ticker pub frames: parse the levels, build
// both payloads and envelopes (fresh id, timestamp), encode both frames.
void BM_EncodeSnapshotAndTicker(benchmark::State& state) {
  AsterDepthEvent ev;
  if (!json::decode(depthEventText(), ev).ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  const std::string topic = "market.aster.BTC-USDT";
  size_t bytes = 0;
  for (auto _ : state) {
    SnapshotPayload snap;
    snap.Symbol = "BTC-USDT";
    snap.Book.reserve(ev.Bids.size() + ev.Asks.size());
    parseDepthLevels(ev.Bids, "bid", snap.Book);
    size_t nBids = snap.Book.size();
    parseDepthLevels(ev.Asks, "ask", snap.Book);
    TickerPayload tick;
    tick.Symbol = snap.Symbol;
    tick.BestBid = nBids > 0 ? snap.Book[0].Price : 0;
    tick.BestAsk = snap.Book.size() > nBids ? snap.Book[nBids].Price : 0;
    tick.Price = tick.BestBid > 0 && tick.BestAsk > 0 ? (tick.BestBid + tick.BestAsk) * 0.5 : 0;
    Envelope s = asterEnvelope("snapshot", topic, snap);
    Envelope t = asterEnvelope("ticker", topic, tick);
    std::string f1 = pubFrame(s), f2 = pubFrame(t);
    bytes += f1.size() + f2.size();
    benchmark::DoNotOptimize(f1);
    benchmark::DoNotOptimize(f2);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSnapshotAndTicker);

// Encoding alone: both payloads and both pub frames from records already built.
void BM_EncodeFramesOnly(benchmark::State& state) {
  AsterDepthEvent ev;
  (void)json::decode(depthEventText(), ev);
  SnapshotPayload snap;
  snap.Symbol = "BTC-USDT";
  parseDepthLevels(ev.Bids, "bid", snap.Book);
  parseDepthLevels(ev.Asks, "ask", snap.Book);
  TickerPayload tick{"BTC-USDT", 67250.15, 67250.1, 67251.2, 0, "", 0};
  Envelope s = asterEnvelope("snapshot", "market.aster.BTC-USDT", snap);
  Envelope t = asterEnvelope("ticker", "market.aster.BTC-USDT", tick);
  for (auto _ : state) {
    s.Payload.text.clear();
    json::Writer(s.Payload.text).value(snap);
    t.Payload.text.clear();
    json::Writer(t.Payload.text).value(tick);
    std::string f1 = pubFrame(s), f2 = pubFrame(t);
    benchmark::DoNotOptimize(f1);
    benchmark::DoNotOptimize(f2);
  }
}
BENCHMARK(BM_EncodeFramesOnly);

// The snapshot payload alone (40 levels, 80 numbers).
void BM_EncodeSnapshotPayload(benchmark::State& state) {
  AsterDepthEvent ev;
  (void)json::decode(depthEventText(), ev);
  SnapshotPayload snap;
  snap.Symbol = "BTC-USDT";
  parseDepthLevels(ev.Bids, "bid", snap.Book);
  parseDepthLevels(ev.Asks, "ask", snap.Book);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer(out).value(snap);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeSnapshotPayload);

}  // namespace
