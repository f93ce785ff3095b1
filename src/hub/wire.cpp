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
  if (!json::decodeRaw(it->second, s).ok()) return {};
  return s;
}

int64_t nowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Envelope newEnvelope(std::string_view source, std::string_view type, std::string_view topic, std::string payloadJSON) {
  Envelope env;
  env.ID = newID();
  env.Type = std::string(type);
  env.Version = std::string(kProtocolVersion);
  env.TS = nowUnixNano();
  env.Source = std::string(source);
  env.Topic = std::string(topic);
  env.Payload = json::RawJSON(std::move(payloadJSON));
  return env;
}

std::string encodeEnvelope(const Envelope& env) { return json::encode(env); }

std::string encodePubFrame(const Envelope& env) {
  std::string out;
  out.reserve(64 + env.Payload.text.size() + env.Topic.size());
  appendPubFrame(out, env);
  return out;
}

void appendPubFrame(std::string& out, const Envelope& env) {
  json::Writer w(out);
  w.beginObject().key("cmd").string("pub").key("body").value(env).endObject();
}

void writePubFrame(std::string& out, const Envelope& env) {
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
