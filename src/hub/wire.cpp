/*
 * Builds, resets and serialises hub envelopes and the pub and sub frames that wrap them.
 * newEnvelope delegates to resetEnvelope and then sets the payload; the three pub encoders write
 * the same frame into a new, an appended or an overwritten buffer.
 */
#include "hub/wire.hpp"

#include <chrono>

#include "core/ids.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace aster {

std::string metaText(const json::RawMap& meta, std::string_view key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->second.isString()) return {};
  std::string s;
  // A string value whose escapes do not decode yields empty, the same as an absent key.
  if (!json::decodeRaw(it->second, s).ok()) return {};
  return s;
}

int64_t nowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Envelope newEnvelope(std::string_view source, std::string_view type, std::string_view topic, std::string payloadJSON) {
  Envelope env;
  resetEnvelope(env, source, type, topic);
  env.Payload.text = std::move(payloadJSON);
  return env;
}

void resetEnvelope(Envelope& env, std::string_view source, std::string_view type, std::string_view topic) {
  // Naming every field: an envelope with a field more (or fewer) does not compile here until
  // the reset says what it does with it.
  auto& [id, type_, version, ts, seq, source_, topic_, durable, ttl, persistentMeta, routing, payload, ack,
         explorerMeta, replayed, replay, readAt, routedAt, replyReadAt, order] = env;
  newID(id);
  type_.assign(type);
  version.assign(kProtocolVersion);
  ts = nowUnixNano();
  seq = 0;
  source_.assign(source);
  topic_.assign(topic);
  durable = false;
  ttl = 0;
  persistentMeta.clear();
  routing.reset();
  (void)payload;  // the caller's
  ack.reset();
  explorerMeta.clear();
  replayed = false;
  replay.reset();
  // The local time points are zeroed too, so a reused envelope does not carry the last frame's
  // read or route times into the timings.
  readAt = {};
  routedAt = {};
  replyReadAt = {};
  order.reset();
}

std::string encodeEnvelope(const Envelope& env) { return json::encode(env); }

std::string encodePubFrame(const Envelope& env) {
  std::string out;
  // Payload and topic dominate the size; 64 bytes is a rough allowance for the keys and the
  // remaining fields.
  out.reserve(64 + env.Payload.text.size() + env.Topic.size());
  appendPubFrame(out, env);
  return out;
}

void appendPubFrame(std::string& out, const Envelope& env) {
  json::Writer w(out);
  w.beginObject().key("cmd").string("pub").key("body").value(env).endObject();
}

void writePubFrame(std::string& out, const Envelope& env) {
  // Unlike appendPubFrame, the overwrite mode writes from the start of out, reusing its memory
  // rather than appending after what it held.
  json::Writer w(out, json::Writer::overwrite);
  w.beginObject().key("cmd").string("pub").key("body").value(env).endObject();
}

std::string encodeSubFrame(std::string_view topic) {
  std::string out;
  {
    json::Writer w(out);
    w.beginObject().key("cmd").string("sub").key("topic").string(topic).endObject();
  }
  return out;
}

Result<Envelope> decodeEnvelope(std::string_view text) { return json::decodeAs<Envelope>(text); }

}  // namespace aster
