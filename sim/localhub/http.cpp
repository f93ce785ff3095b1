// The local hub's HTTP side: the queries a service makes (/routes, /replay, /orders/open,
// /orders/replay), delayed or failed by the fault switches, and the tools' control API.
#include "core/format.hpp"
#include "core/ids.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "localhub/hub_state.hpp"
#include "localhub/requests.hpp"

namespace aster::localhub {

namespace {

// Body of POST /admin/faults; any switch left out keeps its current setting.
struct FaultsRequest {
  std::optional<std::string> ack_mode;
  std::optional<int> refuse_next_dial;
  std::optional<int64_t> http_delay_ms;
  std::optional<int> http_fail_status;
  std::optional<std::string> drop;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("ack_mode", &FaultsRequest::ack_mode),
                      json::field("refuse_next_dial", &FaultsRequest::refuse_next_dial),
                      json::field("http_delay_ms", &FaultsRequest::http_delay_ms),
                      json::field("http_fail_status", &FaultsRequest::http_fail_status),
                      json::field("drop", &FaultsRequest::drop)};
  }
};

// Joins stored envelopes as newline-delimited JSON with a newline after each one; an empty list
// gives an empty body.
std::string ndjson(const std::vector<StoredPtr>& items) {
  std::string out;
  for (const auto& e : items) {
    out += e->text;
    out += '\n';
  }
  return out;
}

}  // namespace

// Checks run in this order: key, then the admin API (ahead of the fault switches), then path and
// method, then the delay and fail switches. As a result a 404 or 405 is never delayed, but every
// known query is.
asio::awaitable<net::HttpServerResponse> LocalHub::Impl::handle(const net::HttpServerRequest& req) {
  auto self = shared_from_this();
  if (!authorized(req)) co_return answer(401, "unauthorized\n");
  if (req.path.rfind("/admin/", 0) == 0) co_return admin(req);

  const bool known = req.path == "/routes" || req.path == "/replay" || req.path == "/orders/open" ||
                     req.path == "/orders/replay";
  if (!known) co_return answer(404, "not found\n");
  // /routes is the only GET; the other three queries take a JSON body by POST.
  const bool wantGet = req.path == "/routes";
  if (req.method != (wantGet ? "GET" : "POST")) co_return answer(405, "method not allowed\n");

  if (delay > Clock::duration::zero()) {
    // If the hub stops during the delay, sleepFor returns false and the query gets 503.
    if (!co_await sleepFor(life, delay)) co_return answer(503, "hub stopping\n");
  }
  // While set, the fail status replaces the answer to every known query; 0 turns it off.
  if (failStatus != 0) co_return answer(failStatus, failBody);

  if (req.path == "/routes") co_return jsonAnswer(routes.json());

  if (req.path == "/replay") {
    auto r = json::decodeAs<ReplayRequest>(req.body);
    if (!r.ok()) co_return answer(400, "bad request: " + r.error().text + "\n");
    if (r->topic.empty()) co_return answer(400, "bad request: topic is required\n");
    if (!r->direction.empty() && r->direction != "desc" && r->direction != "asc")
      co_return answer(400, "bad request: direction must be \"desc\" or \"asc\"\n");
    // A limit of zero or below reaches the store as 0.
    size_t limit = r->limit > 0 ? static_cast<size_t>(r->limit) : 0;
    // Any direction other than "asc", an empty one included, replays newest first.
    co_return answer(200, ndjson(store.replay(r->topic, limit, r->direction != "asc", now())), "application/x-ndjson");
  }

  if (req.path == "/orders/open") {
    auto r = json::decodeAs<OpenOrdersRequest>(req.body);
    if (!r.ok()) co_return answer(400, "bad request: " + r.error().text + "\n");
    if (r->topic.empty()) co_return answer(400, "bad request: topic is required\n");
    co_return jsonAnswer(json::encode(orders.open(r->topic)));
  }

  // Only /orders/replay is left to handle here.
  auto r = json::decodeAs<OrderReplayRequest>(req.body);
  if (!r.ok()) co_return answer(400, "bad request: " + r.error().text + "\n");
  if (r->order_id.empty()) co_return answer(400, "bad request: order_id is required\n");
  co_return answer(200, ndjson(orders.history(r->order_id)), "application/x-ndjson");
}

// Tools' control API: publish, route changes, connections and fault switches. Never
// delayed or failed by the switches, so a tool can always turn them off again.
net::HttpServerResponse LocalHub::Impl::admin(const net::HttpServerRequest& req) {
  const std::string& p = req.path;
  if (p == "/admin/publish" && req.method == "POST") {
    auto env = decodeEnvelope(req.body);
    if (!env.ok()) return answer(400, "bad envelope: " + env.error().text + "\n");
    Envelope& e = env.value();
    if (e.Type.empty()) return answer(400, "bad envelope: type is required\n");
    // A missing id, version, time or source is filled in, so a tool needs to send little more than
    // the type.
    if (e.ID.empty()) e.ID = newID();
    if (e.Version.empty()) e.Version = std::string(kProtocolVersion);
    if (e.TS == 0) e.TS = nowUnixNano();
    if (e.Source.empty()) e.Source = opts.name;
    // The id is copied before e is moved into publishFrom, so it can be reported back.
    std::string id = e.ID;
    // The empty name and connection id 0 mark a publish that came from no WebSocket client.
    if (auto st = publishFrom(std::move(e), "", 0); !st.ok()) return answer(400, st.error().text + "\n");
    std::string body;
    {
      json::Writer w(body);
      w.beginObject().field("id", id).endObject();
    }
    return jsonAnswer(std::move(body));
  }
  if (p == "/admin/routes" && (req.method == "POST" || req.method == "PUT")) {
    if (auto st = upsertRoute(req.body); !st.ok()) return answer(400, st.error().text + "\n");
    return jsonAnswer(routes.json());
  }
  if (p.rfind("/admin/routes/", 0) == 0 && req.method == "DELETE") {
    // Everything after the prefix is the route id, so "/admin/routes/a/b" looks up the id "a/b".
    std::string id = p.substr(std::string_view("/admin/routes/").size());
    if (!deleteRoute(id)) return answer(404, "no route " + quote(id) + "\n");
    return jsonAnswer(routes.json());
  }
  if (p == "/admin/connections" && req.method == "GET") {
    std::string body;
    {
      json::Writer w(body);
      w.beginArray();
      for (auto& [id, c] : conns) {
        w.beginObject().field("id", c->id).field("name", c->name).field("cid", c->cid).field("subscriptions", c->subs);
        w.endObject();
      }
      w.endArray();
    }
    return jsonAnswer(std::move(body));
  }
  if (p == "/admin/faults" && req.method == "POST") {
    auto f = json::decodeAs<FaultsRequest>(req.body);
    if (!f.ok()) return answer(400, "bad request: " + f.error().text + "\n");
    if (f->ack_mode) {
      auto m = parseAckMode(*f->ack_mode);
      if (!m.ok()) return answer(400, m.error().text + "\n");
      ack = m.value();
    }
    if (f->refuse_next_dial) {
      // 0 clears a pending refusal; any other value refuses the next dial with that status.
      if (*f->refuse_next_dial == 0) refuseNext.reset();
      else refuseNext = *f->refuse_next_dial;
    }
    // A negative delay counts as no delay.
    if (f->http_delay_ms) delay = std::chrono::milliseconds(std::max<int64_t>(0, *f->http_delay_ms));
    if (f->http_fail_status) failStatus = *f->http_fail_status;
    // Dropping comes after the other switches have been set, and the number of connections dropped
    // is returned.
    size_t dropped = f->drop ? dropConnections(*f->drop) : 0;
    std::string body;
    {
      json::Writer w(body);
      w.beginObject().field("dropped", dropped).endObject();
    }
    return jsonAnswer(std::move(body));
  }
  return answer(404, "not found\n");
}

}  // namespace aster::localhub
