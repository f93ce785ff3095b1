// Arbitrary bytes into representative records: an exchange depth event, a hub envelope with a
// raw payload and meta maps, and an order payload with a meta map. Whatever decodes must
// encode to JSON that decodes again to the same record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

using namespace aster;
using json::field;
using json::omitEmpty;

// An exchange depth event, with every key always written: levels are pairs of strings, so bids and
// asks compare as text.
struct DepthEvent {
  std::string EventType;
  int64_t EventTime = 0;
  std::string Symbol;
  std::vector<std::array<std::string, 2>> Bids, Asks;
  // The tuple pairs each JSON key with its member; json::decode and json::encode both read this
  // list.
  static constexpr auto jsonFields() {
    return std::tuple{field("e", &DepthEvent::EventType), field("E", &DepthEvent::EventTime),
                      field("s", &DepthEvent::Symbol), field("b", &DepthEvent::Bids),
                      field("a", &DepthEvent::Asks)};
  }
  friend bool operator==(const DepthEvent&, const DepthEvent&) = default;
};

// A reason left empty is omitted when encoded, and its absence decodes back to an empty string, so
// the record still compares equal.
struct Ack {
  std::string ForID, Status, Reason;
  static constexpr auto jsonFields() {
    return std::tuple{field("for_id", &Ack::ForID), field("status", &Ack::Status),
                      field("reason", &Ack::Reason, omitEmpty)};
  }
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Routing {
  std::string ShardKey;
  std::optional<bool> Replayable;
  static constexpr auto jsonFields() {
    return std::tuple{field("shard_key", &Routing::ShardKey, omitEmpty),
                      field("replayable", &Routing::Replayable, omitEmpty)};
  }
  friend bool operator==(const Routing&, const Routing&) = default;
};

// A hub envelope that nests optional records and keeps its persistent meta and payload as raw JSON
// text. This puts nested, optional and raw decoding into one round trip.
struct Envelope {
  std::string ID, Type, Version;
  int64_t TS = 0, Seq = 0;
  std::string Source, Topic;
  bool Durable = false;
  int64_t TTL = 0;
  json::RawMap PersistentMeta;
  std::optional<Routing> Routing_;
  json::RawJSON Payload;
  std::optional<Ack> Ack_;
  std::map<std::string, std::string> ExplorerMeta;
  bool Replayed = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Envelope::ID),         field("type", &Envelope::Type),
                      field("version", &Envelope::Version), field("ts", &Envelope::TS),
                      field("seq", &Envelope::Seq, omitEmpty), field("source", &Envelope::Source),
                      field("topic", &Envelope::Topic),   field("durable", &Envelope::Durable, omitEmpty),
                      field("ttl", &Envelope::TTL, omitEmpty),
                      field("persistent_meta", &Envelope::PersistentMeta, omitEmpty),
                      field("routing", &Envelope::Routing_, omitEmpty),
                      field("payload", &Envelope::Payload),
                      field("ack", &Envelope::Ack_, omitEmpty),
                      field("explorer_meta", &Envelope::ExplorerMeta, omitEmpty),
                      field("replayed", &Envelope::Replayed, omitEmpty)};
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// An order payload whose doubles must survive encoding and decoding unchanged for the equality
// check to pass. The unsigned 32-bit field brings range checks into the decode.
struct OrderPayload {
  std::string OrderID, AccountID, Symbol, Side;
  double OrigQty = 0, Qty = 0, FilledQty = 0, Price = 0;
  bool ReduceOnly = false;
  uint32_t Small = 0;
  std::string Status;
  json::RawMap Meta;
  static constexpr auto jsonFields() {
    return std::tuple{field("order_id", &OrderPayload::OrderID),
                      field("account_id", &OrderPayload::AccountID, omitEmpty),
                      field("symbol", &OrderPayload::Symbol),
                      field("side", &OrderPayload::Side),
                      field("orig_qty", &OrderPayload::OrigQty, omitEmpty),
                      field("qty", &OrderPayload::Qty),
                      field("filled_qty", &OrderPayload::FilledQty, omitEmpty),
                      field("price", &OrderPayload::Price, omitEmpty),
                      field("reduce_only", &OrderPayload::ReduceOnly, omitEmpty),
                      field("small", &OrderPayload::Small, omitEmpty),
                      field("status", &OrderPayload::Status),
                      field("meta", &OrderPayload::Meta, omitEmpty)};
  }
  friend bool operator==(const OrderPayload&, const OrderPayload&) = default;
};

// Aborting is how a broken rule shows up as a crash the fuzzer records.
void check(bool ok) {
  if (!ok) std::abort();
}

// Decodes the input as T and, only if that succeeds, encodes it, decodes the text again and
// requires the same record. Input that does not decode is ignored, since it only has to fail
// cleanly.
template <class T>
void roundTrip(std::string_view in) {
  T rec;
  if (!json::decode(in, rec).ok()) return;
  std::string text = json::encode(rec);
  T again;
  auto st = json::decode(text, again);
  check(st.ok());
  // A raw member never set is written as null and comes back as that literal.
  if constexpr (std::is_same_v<T, Envelope>) {
    if (rec.Payload.empty()) rec.Payload.text = "null";
  }
  // The defaulted equality compares member by member, so raw members match only when their text is
  // identical.
  check(again == rec);
  // Encoding is stable: the second encoding is identical text.
  check(json::encode(again) == text);
}

}  // namespace

// The same bytes are tried against each of the three record shapes in turn.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  roundTrip<DepthEvent>(in);
  roundTrip<Envelope>(in);
  roundTrip<OrderPayload>(in);
  // The in-place path reads the same bytes through a std::string's spare capacity.
  std::string owned(in);
  DepthEvent a, b;
  bool okA = json::decode(owned, a).ok();
  bool okB = json::decode(in, b).ok();
  // Both paths must agree on success or failure, and when they succeed, on every member.
  check(okA == okB);
  if (okA) check(a == b);
  return 0;
}
