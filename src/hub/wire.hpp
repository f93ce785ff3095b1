#pragma once
// What crosses the hub link: the envelope and its metadata records, the publish and
// subscription frames, the order payload and its meta keys, and the common envelope builder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/queue.hpp"
#include "json/fields.hpp"

namespace aster {

inline constexpr std::string_view kProtocolVersion = "1.1";

struct AckMeta {
  std::string ForID;
  std::string Status;
  std::string Reason;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("for_id", &AckMeta::ForID), json::field("status", &AckMeta::Status),
                      json::field("reason", &AckMeta::Reason, json::omitEmpty)};
  }
};

struct RoutingMeta {
  std::string ShardKey;
  std::optional<bool> Replayable;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("shard_key", &RoutingMeta::ShardKey, json::omitEmpty),
                      json::field("replayable", &RoutingMeta::Replayable, json::omitEmpty)};
  }
};

struct ReplayMeta {
  std::string ReplayID;
  int64_t OriginalTS = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("replay_id", &ReplayMeta::ReplayID),
                      json::field("original_ts", &ReplayMeta::OriginalTS)};
  }
};

// The payload of every order envelope, inbound and outbound.
struct OrderPayload {
  std::string OrderID;
  std::string AccountID;
  std::string Symbol;
  std::string Side;
  double OrigQty = 0;
  double Qty = 0;
  double FilledQty = 0;
  double LeavesQty = 0;
  double Price = 0;
  bool ReduceOnly = false;
  bool PostOnly = false;
  double Fee = 0;
  std::string FeeAsset;
  std::string Status;
  json::RawMap Meta;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("order_id", &OrderPayload::OrderID),
                      json::field("account_id", &OrderPayload::AccountID, json::omitEmpty),
                      json::field("symbol", &OrderPayload::Symbol),
                      json::field("side", &OrderPayload::Side),
                      json::field("orig_qty", &OrderPayload::OrigQty, json::omitEmpty),
                      json::field("qty", &OrderPayload::Qty),
                      json::field("filled_qty", &OrderPayload::FilledQty, json::omitEmpty),
                      json::field("leaves_qty", &OrderPayload::LeavesQty, json::omitEmpty),
                      json::field("price", &OrderPayload::Price, json::omitEmpty),
                      json::field("reduce_only", &OrderPayload::ReduceOnly, json::omitEmpty),
                      json::field("post_only", &OrderPayload::PostOnly, json::omitEmpty),
                      json::field("fee", &OrderPayload::Fee, json::omitEmpty),
                      json::field("fee_asset", &OrderPayload::FeeAsset, json::omitEmpty),
                      json::field("status", &OrderPayload::Status),
                      json::field("meta", &OrderPayload::Meta, json::omitEmpty)};
  }
};

struct Envelope {
  std::string ID;
  std::string Type;
  std::string Version;
  int64_t TS = 0;
  int64_t Seq = 0;
  std::string Source;
  std::string Topic;
  bool Durable = false;
  int64_t TTL = 0;
  json::RawMap PersistentMeta;
  std::optional<RoutingMeta> Routing;
  json::RawJSON Payload;
  std::optional<AckMeta> Ack;
  std::map<std::string, std::string> ExplorerMeta;
  bool Replayed = false;
  std::optional<ReplayMeta> Replay;
  // Not on the wire: when the frame that carried this envelope had been read from the hub
  // socket (zero while metrics are off), and when it was handed to its account's queue; an
  // order command's path is timed from them.
  Clock::time_point ReadAt{};
  Clock::time_point RoutedAt{};
  // Not on the wire: for an update that answers an exchange reply, when that reply had been read
  // (zero for any other envelope); the hub writer times the answer from it.
  Clock::time_point ReplyReadAt{};
  // Not on the wire: an order command's payload as the hub link decoded it to route the
  // command, handed on to the manager so that it is read once; empty when it did not decode
  // whole (the manager reads what it can) or the envelope came another way.
  std::optional<OrderPayload> Order;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Envelope::ID),
                      json::field("type", &Envelope::Type),
                      json::field("version", &Envelope::Version),
                      json::field("ts", &Envelope::TS),
                      json::field("seq", &Envelope::Seq, json::omitEmpty),
                      json::field("source", &Envelope::Source),
                      json::field("topic", &Envelope::Topic),
                      json::field("durable", &Envelope::Durable, json::omitEmpty),
                      json::field("ttl", &Envelope::TTL, json::omitEmpty),
                      json::field("persistent_meta", &Envelope::PersistentMeta, json::omitEmpty),
                      json::field("routing", &Envelope::Routing, json::omitEmpty),
                      json::field("payload", &Envelope::Payload),
                      json::field("ack", &Envelope::Ack, json::omitEmpty),
                      json::field("explorer_meta", &Envelope::ExplorerMeta, json::omitEmpty),
                      json::field("replayed", &Envelope::Replayed, json::omitEmpty),
                      json::field("replay_meta", &Envelope::Replay, json::omitEmpty)};
  }
};

// The payload of every changes envelope, both directions: a route change from the hub, or the
// venue status the service publishes.
struct ChangesPayload {
  bool Deleted = false;
  json::RawJSON Data;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("deleted", &ChangesPayload::Deleted, json::omitEmpty),
                      json::field("data", &ChangesPayload::Data)};
  }
};

// A meta value (an order payload's meta, say) that is a JSON string, unescaped; empty for an
// absent key or any other value.
std::string metaText(const json::RawMap& meta, std::string_view key);

// Unix time in nanoseconds.
int64_t nowUnixNano();

// The common builder: fresh id, the type, version "1.1", ts now, source, topic and the encoded
// payload. Durable and ttl are left to the caller.
Envelope newEnvelope(std::string_view source, std::string_view type, std::string_view topic, std::string payloadJSON);
// Makes env what newEnvelope gives, in the memory env already holds (that of any envelope sent
// before, say), every field but the payload, which the caller writes next.
void resetEnvelope(Envelope& env, std::string_view source, std::string_view type, std::string_view topic);

// {"cmd":"pub","body":<envelope>}
std::string encodePubFrame(const Envelope& env);
// The same appended to out, so a writer can reuse its buffers.
void appendPubFrame(std::string& out, const Envelope& env);
// The same in place of what out held (its memory reused as it is, not cleared first).
void writePubFrame(std::string& out, const Envelope& env);
// {"cmd":"sub","topic":<pattern>}
std::string encodeSubFrame(std::string_view topic);

std::string encodeEnvelope(const Envelope& env);

// A plain queue of envelopes: each account's orders queue and the inbound changes queue. (The
// outbound queue is its own type, OutboundQueue.)
using EnvelopeQueue = Queue<Envelope>;
Result<Envelope> decodeEnvelope(std::string_view text);

}  // namespace aster
