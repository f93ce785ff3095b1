// The simulated venue's WebSocket side: the market connections with their subscriptions, one
// user stream per listen key, each with its own write queue, and the listen keys' expiry.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exchangesim/connections.hpp"
#include "json/writer.hpp"

namespace aster::sim {

// Refuses text once the session is cancelled or set to close after flushing, so nothing follows an
// expiry event or a drop; otherwise the write queue's tryPush decides.
bool SimExchange::Impl::push(const std::shared_ptr<Session>& s, std::string text) {
  if (s->ctx.done() || s->closeWhenFlushed) return false;
  return s->out.tryPush(std::move(text));
}

// Sends to every market connection subscribed to one of the names.
void SimExchange::Impl::market(std::initializer_list<std::string> names, const std::function<std::string()>& build) {
  std::string text;
  for (auto& s : sessions) {
    if (!s->market) continue;
    bool want = false;
    for (auto& n : names) want = want || s->streams.count(n) > 0;
    if (!want) continue;
    // build runs only when a first subscriber is found, so a stream nobody watches costs nothing,
    // and that one text is shared by every later subscriber.
    if (text.empty()) text = build();
    push(s, text);
  }
}

// Goes to every user stream of the user, over all of their listen keys. False means no stream took
// it: none was open, or each was cancelled or closing.
bool SimExchange::Impl::user(const std::string& user, const std::string& text) {
  bool delivered = false;
  for (auto& s : sessions)
    if (!s->market && s->user == user && push(s, text)) delivered = true;
  return delivered;
}

// Uses the engine clock, so advanceClock expires keys too; a key ends once now reaches expiresAt,
// and erase hands back the following entry.
void SimExchange::Impl::expireKeys() {
  int64_t now = engine.nowMs();
  for (auto it = keys.begin(); it != keys.end();) {
    if (now < it->second.expiresAt) {
      ++it;
      continue;
    }
    endListenKey(it->first, now);
    it = keys.erase(it);
  }
}

void SimExchange::Impl::endListenKey(const std::string& key, int64_t now) {
  std::string out;
  {
    json::Writer w(out);
    w.beginObject().key("e").string("listenKeyExpired").key("E").integer(now).key("listenKey").string(key).endObject();
  }
  for (auto& s : sessions) {
    if (s->market || s->listenKey != key) continue;
    push(s, out);
    // Set only after the push, because push refuses text once this is on; the writer then sends
    // what is queued, the expiry event last, and closes.
    s->closeWhenFlushed = true;
    s->out.setListener(nullptr);
  }
  vlog("exchange-sim: listen key expired " + key.substr(0, 8) + "...");
}


// The refusal is counted before the path is checked, so any upgrade, even to an unknown path, uses
// one up; nullopt accepts the upgrade.
std::optional<HttpServerResponse> SimExchange::Impl::checkUpgrade(const HttpServerRequest& req) {
  if (refuseDials > 0) {
    --refuseDials;
    return venueError(refuseStatus, -1003, "Dial refused by the simulator.");
  }
  if (req.path == "/ws") return std::nullopt;
  if (req.path.starts_with("/ws/")) {
    auto name = req.path.substr(4);
    // A name that is no live listen key is still accepted when it holds '@', and runSession then
    // subscribes the connection to it.
    if (keys.count(name) || name.find('@') != std::string::npos) return std::nullopt;
    return venueError(400, -1125, "This listenKey does not exist.");
  }
  return venueError(404, -1000, "Unknown path " + req.path);
}

asio::awaitable<void> SimExchange::Impl::runSession(std::shared_ptr<Impl> self, std::shared_ptr<net::WsConn> conn, HttpServerRequest req) {
  auto s = std::make_shared<Session>(root.withCancel());
  s->conn = conn;
  if (req.path.starts_with("/ws/")) {
    auto name = req.path.substr(4);
    auto it = keys.find(name);
    if (it != keys.end()) {
      s->market = false;
      s->listenKey = name;
      s->user = it->second.user;
    } else {
      s->streams.insert(name);
    }
  }
  sessions.insert(s);
  vlog(fmt::format("exchange-sim: websocket {} open", s->market ? std::string("market") : "user " + s->listenKey.substr(0, 8) + "..."));
  // The reader runs detached and the writer is awaited here, so this cleanup runs once, whichever
  // side stops first: readLoop only cancels the context, which ends writeLoop's wait.
  asio::co_spawn(ex, readLoop(self, s), asio::detached);
  co_await writeLoop(s);
  s->ctx.cancel();
  conn->close();
  sessions.erase(s);
  vlog(fmt::format("exchange-sim: websocket {} closed", s->market ? "market" : "user"));
}

asio::awaitable<void> SimExchange::Impl::writeLoop(std::shared_ptr<Session> s) {
  // Each turn does one thing, in this order: stop, the drop fault, a due ping, one queued message,
  // then close once flushed or sleep until the ping, the drop time or new text. Example: with
  // streamDropEvery at 60s, a stream opened at T is marked at T+60s and counted once, and its
  // queue still goes out.
  auto nextPing = Clock::now() + opts.pingPeriod;
  for (;;) {
    if (s->ctx.done()) break;
    // The stream.drop_every fault: what is queued still goes out, nothing more is taken.
    std::optional<Clock::time_point> dropAt;
    if (!s->market && !s->closeWhenFlushed && opts.faults.streamDropEvery.count() > 0) {
      dropAt = s->opened + opts.faults.streamDropEvery;
      if (Clock::now() >= *dropAt) {
        s->closeWhenFlushed = true;
        ++engine.faultCounts().streamDrops;
        vlog("exchange-sim: fault stream.drop_every: dropping user stream " + s->listenKey.substr(0, 8) + "...");
        continue;
      }
    }
    if (Clock::now() >= nextPing) {
      if (!(co_await s->conn->ping("sim", Clock::now() + std::chrono::seconds(5))).ok()) break;
      nextPing = Clock::now() + opts.pingPeriod;
      continue;
    }
    if (auto m = s->out.tryPop()) {
      if (!(co_await s->conn->write(std::move(*m), Clock::now() + std::chrono::seconds(5))).ok()) break;
      continue;
    }
    if (s->closeWhenFlushed) break;
    auto wakeAt = dropAt ? std::min(nextPing, *dropAt) : nextPing;
    if (co_await s->out.waitNonEmpty(s->ctx, wakeAt) == Waker::Wake::done) break;
  }
}

// Only market connections act on what they receive; text on a user stream is read and dropped. A
// failed read cancels the context, waking the writer to close.
asio::awaitable<void> SimExchange::Impl::readLoop(std::shared_ptr<Impl> self, std::shared_ptr<Session> s) {
  for (;;) {
    auto r = co_await s->conn->read();
    if (!r.ok()) break;
    if (s->market) onMarketMessage(s, r.value());
  }
  s->ctx.cancel();
}

// Anything that is not a JSON object with a known method, unparsable text included, gets the
// generic error with a null id. The id is echoed as sent, and is null when absent.
void SimExchange::Impl::onMarketMessage(const std::shared_ptr<Session>& sp, const std::string& text) {
  Session& s = *sp;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  boost::json::value id;
  std::string method;
  if (!ec && v.is_object()) {
    auto& o = v.as_object();
    if (auto* i = o.if_contains("id")) id = *i;
    if (auto* m = o.if_contains("method"); m && m->is_string()) method = std::string(m->as_string());
  }
  auto reply = [&](std::string result) {
    push(sp, "{\"result\":" + result + ",\"id\":" + boost::json::serialize(id) + "}");
  };
  if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE") {
    auto* params = v.as_object().if_contains("params");
    if (!params || !params->is_array()) {
      push(sp, "{\"error\":{\"code\":2,\"msg\":\"Invalid request: params must be a list\"},\"id\":" +
                               boost::json::serialize(id) + "}");
      return;
    }
    for (auto& p : params->as_array()) {
      // Entries that are not strings are skipped without error; subscribing twice or unsubscribing
      // an unknown name changes nothing, and the reply is still null.
      if (!p.is_string()) continue;
      std::string name(p.as_string());
      if (method == "SUBSCRIBE") s.streams.insert(name);
      else s.streams.erase(name);
    }
    reply("null");
  } else if (method == "LIST_SUBSCRIPTIONS") {
    boost::json::array a;
    for (auto& n : s.streams) a.emplace_back(n);
    reply(boost::json::serialize(a));
  } else {
    push(sp, "{\"error\":{\"code\":2,\"msg\":\"Invalid request\"},\"id\":null}");
  }
}

}  // namespace aster::sim
