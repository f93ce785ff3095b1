/*
 * Turns envelopes read from the hub into one printable line each, and formats the service's health
 * answer and a venue status. formatEnvelopeLine writes clock, type and topic. It then picks a view
 * by envelope type, decodes the payload into it, and hands it to a details function that appends
 * to a Line. When decoding fails or the type is not handled, the clipped raw payload is shown
 * instead. Line holds the LineStyle by reference and adds colour codes only when style.color is
 * set. Numbers pass through num and timestamps through formatClock or formatDateTime.
 */
#include "hubctl/format.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "core/format.hpp"
#include "json/json.hpp"

namespace aster::hubctl {

namespace {

// Views of the payloads: only the members a line shows. Unknown members are ignored; a member
// of the wrong type makes the line fall back to the raw payload.
struct LevelView {
  // One book level; side is matched against "bid" and "ask" when the top of book is picked.
  double price = 0;
  double size = 0;
  std::string side;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("price", &LevelView::price), json::field("size", &LevelView::size),
                      json::field("side", &LevelView::side)};
  }
};

struct SnapshotView {
  std::string symbol;
  // Both sides share one array; snapshotDetails splits them by side.
  std::vector<LevelView> book;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &SnapshotView::symbol), json::field("book", &SnapshotView::book)};
  }
};

struct TickerView {
  std::string symbol;
  // Printed as "mid" beside the best bid and ask.
  double price = 0;
  double bestBid = 0;
  double bestAsk = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &TickerView::symbol), json::field("price", &TickerView::price),
                      json::field("best_bid", &TickerView::bestBid), json::field("best_ask", &TickerView::bestAsk)};
  }
};

struct TradeView {
  std::string symbol;
  double price = 0;
  double size = 0;
  json::RawJSON tradeID;  // text as published; a number from other publishers is shown too
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &TradeView::symbol), json::field("price", &TradeView::price),
                      json::field("size", &TradeView::size), json::field("trade_id", &TradeView::tradeID)};
  }
};

struct PositionView {
  std::string symbol;
  std::string side;
  // On a position line only size is printed when zero; the other numbers are dropped at zero by
  // kvNonZero.
  double size = 0;
  double entry = 0;
  double mark = 0;
  double liq = 0;
  double upnl = 0;
  double fee = 0;
  double funding = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("symbol", &PositionView::symbol),    json::field("side", &PositionView::side),
                      json::field("size", &PositionView::size),        json::field("entry_price", &PositionView::entry),
                      json::field("mark_price", &PositionView::mark),  json::field("liq_price", &PositionView::liq),
                      json::field("unrealized_pnl", &PositionView::upnl), json::field("fee", &PositionView::fee),
                      json::field("funding", &PositionView::funding)};
  }
};

struct AccountView {
  std::string accountID;
  double equity = 0;
  double balance = 0;
  double available = 0;
  double upnl = 0;
  double totalFee = 0;
  // Printed as a comma-separated list of symbol, side and size.
  std::vector<PositionView> positions;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("account_id", &AccountView::accountID), json::field("equity", &AccountView::equity),
                      json::field("balance", &AccountView::balance),
                      json::field("available_balance", &AccountView::available),
                      json::field("unrealized_pnl", &AccountView::upnl), json::field("total_fee", &AccountView::totalFee),
                      json::field("positions", &AccountView::positions)};
  }
};

struct VenueStatusView {
  std::string status;
  // Unix nanoseconds, printed by formatClock or formatDateTime.
  int64_t since = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("status", &VenueStatusView::status), json::field("since", &VenueStatusView::since)};
  }
};

struct RouteTopicsView {
  std::string order;
  // Only the "order" member of the route's nested "topics" object is read.
  static constexpr auto jsonFields() { return std::tuple{json::field("order", &RouteTopicsView::order)}; }
};

struct RouteView {
  std::string routeID;
  std::string accountID;
  std::string symbol;
  std::string venue;
  RouteTopicsView topics;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("route_id", &RouteView::routeID), json::field("account_id", &RouteView::accountID),
                      json::field("symbol", &RouteView::symbol), json::field("venue", &RouteView::venue),
                      json::field("topics", &RouteView::topics)};
  }
};

// The service's /healthz answer.
struct LinkHealthView {
  bool up = false;
  // Printed as given, unlike the nanosecond since of VenueStatusView.
  std::string since;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("up", &LinkHealthView::up), json::field("since", &LinkHealthView::since)};
  }
};

struct VenueHealthView {
  std::string status;
  std::string since;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("status", &VenueHealthView::status), json::field("since", &VenueHealthView::since)};
  }
};

struct HealthView {
  std::string status;
  std::optional<LinkHealthView> hub;
  std::optional<LinkHealthView> market;
  // std::map keeps the keys sorted, so user streams and trading states print in account order;
  // absent optionals print no line.
  std::map<std::string, LinkHealthView> userStreams;
  std::optional<VenueHealthView> venueStatus;
  std::map<std::string, std::string> TradingStates;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("status", &HealthView::status), json::field("hub", &HealthView::hub),
                      json::field("market", &HealthView::market),
                      json::field("user_streams", &HealthView::userStreams),
                      json::field("venue_status", &HealthView::venueStatus),
                      json::field("trading_states", &HealthView::TradingStates)};
  }
};

struct ErrorView {
  // An empty error makes the line show the raw payload in red instead.
  std::string error;
  static constexpr auto jsonFields() { return std::tuple{json::field("error", &ErrorView::error)}; }
};

namespace ansi {
// ANSI SGR escape sequences; reset ends whatever colour came before.
constexpr const char* reset = "\x1b[0m";
constexpr const char* dim = "\x1b[2m";
constexpr const char* bold = "\x1b[1m";
constexpr const char* red = "\x1b[31m";
constexpr const char* boldRed = "\x1b[1;31m";
constexpr const char* green = "\x1b[32m";
constexpr const char* yellow = "\x1b[33m";
constexpr const char* blue = "\x1b[34m";
constexpr const char* magenta = "\x1b[35m";
constexpr const char* cyan = "\x1b[36m";
}  // namespace ansi

// Builds one output line by appending; each method returns *this so calls chain. take moves the
// text out, so it belongs at the end.
class Line {
 public:
  explicit Line(const LineStyle& s) : style_(s) {}

  Line& text(std::string_view t) {
    out_.append(t);
    return *this;
  }
  // Text in a colour (none when empty or when colours are off).
  Line& paint(const char* code, std::string_view t) {
    // A null or empty code writes plain text, which is how a nullptr from typeColor or sideColor
    // means no colour.
    if (style_.color && code && *code) {
      out_.append(code).append(t).append(ansi::reset);
    } else {
      out_.append(t);
    }
    return *this;
  }
  // " key=value"
  Line& KV(std::string_view key, std::string_view value, const char* code = nullptr) {
    // Only the value is painted; the key and '=' stay plain.
    out_.append(" ").append(key).append("=");
    return paint(code, value);
  }
  Line& kvNum(std::string_view key, double v) { return KV(key, num(v)); }
  // Zero adds nothing: kvNonZero("fee", 0) is a no-op, while 0.5 adds " fee=0.5".
  Line& kvNonZero(std::string_view key, double v) { return v != 0 ? kvNum(key, v) : *this; }

  std::string take() { return std::move(out_); }

 private:
  // A reference: the LineStyle must outlive the Line.
  const LineStyle& style_;
  std::string out_;
};

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  // Longer strings are not cut, so "cancelled" (9 chars) padded to 8 widens its column by one.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // max counts bytes, and the ellipsis comes on top, so a clipped result is longer than max.
  return std::string(s.substr(0, max)) + "…";
}

const char* typeColor(std::string_view type) {
  if (type == "order" || type == "order.sync") return ansi::cyan;
  if (type == "snapshot" || type == "ticker" || type == "trade") return ansi::blue;
  if (type == "position" || type == "account") return ansi::magenta;
  if (type == "changes") return ansi::yellow;
  // "control.error" is tested before the "control." prefix so errors show red, not dim; unlisted
  // types get nullptr, meaning no colour.
  if (type == "control.error") return ansi::red;
  if (type.starts_with("control.")) return ansi::dim;
  return nullptr;
}

const char* statusColor(std::string_view status) {
  if (status == "relaying") return ansi::dim;
  if (status == "open") return ansi::cyan;
  if (status == "partial") return ansi::yellow;
  if (status == "filled") return ansi::green;
  if (status == "cancelled") return ansi::magenta;
  if (status == "exception") return ansi::boldRed;
  // Any status not listed is bold.
  return ansi::bold;  // commands: "new", "cancel", ...
}

const char* sideColor(std::string_view side) {
  if (side == "buy" || side == "long") return ansi::green;
  if (side == "sell" || side == "short") return ansi::red;
  if (side == "flat") return ansi::dim;
  return nullptr;
}

// A meta or raw value as text: JSON strings unquoted, anything else as written.
std::string rawText(const json::RawJSON& v) {
  if (v.isString()) {
    std::string s;
    // A string that fails to decode falls back to its raw text, quotes included.
    if (json::decodeRaw(v, s).ok()) return s;
  }
  return v.text;
}

// The service's refusal by a pre-trade limit: "limit KEY VALUE exceeded: ..." (or "limit KEY
// VALUE not checked: ..."), KEY in lower snake case; split into the key and what follows it.
bool LimitRefusal(std::string_view msg, std::string& key, std::string& rest) {
  constexpr std::string_view prefix = "limit ";
  if (!msg.starts_with(prefix)) return false;
  msg.remove_prefix(prefix.size());
  const size_t space = msg.find(' ');
  // "limit max_qty 5 exceeded: x" yields key "max_qty" and rest "5 exceeded: x". No space, a
  // leading space, or any character other than a-z and '_' in the key rejects the message.
  if (space == 0 || space == std::string_view::npos) return false;
  for (char c : msg.substr(0, space))
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  key.assign(msg.substr(0, space));
  rest.assign(msg.substr(space + 1));
  return true;
}

void orderDetails(Line& l, const OrderPayload& p) {
  // Status is padded to 9 columns so the details line up; an empty status shows "?".
  l.paint(statusColor(p.Status), padRight(p.Status.empty() ? "?" : p.Status, 9)).text(" ");
  // Commands on an existing order carry no side or quantity: only the symbol is worth showing.
  const bool sized = !p.Side.empty() || p.Qty != 0;
  if (!p.Side.empty()) l.paint(sideColor(p.Side), p.Side).text(" ");
  if (sized) {
    l.text(num(p.Qty));
    // Shown only when it differs, e.g. "3/5" for a quantity of 3 out of 5.
    if (p.OrigQty > 0 && p.OrigQty != p.Qty) l.text("/").text(num(p.OrigQty));
    l.text(" ");
  }
  l.text(p.Symbol.empty() ? "?" : p.Symbol);
  // A sized order with no price shows " @ mkt"; an unsized command with no price shows no price at
  // all.
  if (sized || p.Price > 0) l.text(p.Price > 0 ? " @ " + num(p.Price) : std::string(" @ mkt"));
  l.kvNonZero("filled", p.FilledQty).kvNonZero("leaves", p.LeavesQty);
  if (p.PostOnly) l.text(" post-only");
  if (p.ReduceOnly) l.text(" reduce-only");
  if (p.Fee != 0) l.KV("fee", p.FeeAsset.empty() ? num(p.Fee) : num(p.Fee) + " " + p.FeeAsset);
  // These meta keys print in this fixed order when present; other meta keys are not shown, except
  // "message" below.
  for (auto key : {"action", "requested_by", "new_price", "new_qty", "venue_oid", "cloid"}) {
    auto it = p.Meta.find(std::string_view(key));
    if (it != p.Meta.end()) l.KV(key, rawText(it->second));
  }
  if (auto it = p.Meta.find(std::string_view("message")); it != p.Meta.end()) {
    const std::string msg = rawText(it->second);
    std::string key, rest;
    // The limit rewrite is tried only on "exception" status; other messages print quoted.
    if (p.Status == "exception" && LimitRefusal(msg, key, rest))
      l.text(" ").paint(ansi::red, "refused by limit " + key + ": " + rest);
    else
      l.KV("message", quote(msg), p.Status == "exception" ? ansi::red : nullptr);
  }
  l.KV("id", p.OrderID);
  if (!p.AccountID.empty()) l.KV("account", p.AccountID);
}

void snapshotDetails(Line& l, const SnapshotView& s) {
  const LevelView* bid = nullptr;
  const LevelView* ask = nullptr;
  // The first level of each side, as the book was published (best first).
  for (const auto& lv : s.book) {
    // The !bid and !ask tests keep the first level of each side, so later levels never replace it.
    if (lv.side == "bid" && !bid) bid = &lv;
    if (lv.side == "ask" && !ask) ask = &lv;
  }
  l.text(s.symbol).text(" bid ");
  l.paint(ansi::green, bid ? num(bid->price) + " x " + num(bid->size) : "-");
  l.text("  ask ");
  l.paint(ansi::red, ask ? num(ask->price) + " x " + num(ask->size) : "-");
  // The count covers both sides together.
  l.text("  (" + std::to_string(s.book.size()) + (s.book.size() == 1 ? " level)" : " levels)"));
}

void tickerDetails(Line& l, const TickerView& t) {
  l.text(t.symbol);
  l.KV("bid", num(t.bestBid), ansi::green).KV("ask", num(t.bestAsk), ansi::red).kvNum("mid", t.price);
}

void tradeDetails(Line& l, const TradeView& t) {
  l.text(t.symbol).text(" ").text(num(t.size)).text(" @ ").text(num(t.price));
  // An absent trade_id prints no id.
  if (!t.tradeID.empty()) l.KV("id", rawText(t.tradeID));
}

void positionFields(Line& l, const PositionView& p) {
  l.kvNonZero("entry", p.entry).kvNonZero("mark", p.mark).kvNonZero("liq", p.liq).kvNonZero("upnl", p.upnl);
  l.kvNonZero("fee", p.fee).kvNonZero("funding", p.funding);
}

void positionDetails(Line& l, const PositionView& p) {
  l.text(p.symbol).text(" ").paint(sideColor(p.side), p.side.empty() ? "?" : p.side);
  l.kvNum("size", p.size);
  positionFields(l, p);
}

void accountDetails(Line& l, const AccountView& a) {
  l.text(a.accountID);
  l.kvNonZero("equity", a.equity).kvNonZero("balance", a.balance).kvNonZero("available", a.available);
  l.kvNonZero("upnl", a.upnl).kvNonZero("fee", a.totalFee);
  if (a.positions.empty()) {
    l.text(" no positions");
    return;
  }
  l.text(" positions:");
  bool first = true;
  for (const auto& p : a.positions) {
    // The first position follows " positions: " directly; later ones get a ", " separator.
    l.text(first ? " " : ", ").text(p.symbol).text(" ").paint(sideColor(p.side), p.side).text(" ").text(num(p.size));
    first = false;
  }
}

// Returns false only when the changes payload itself fails to decode. On "changes.service." topics
// a venue status is tried first; otherwise, or when that fails, a route, then the clipped raw
// data.
bool changesDetails(Line& l, const Envelope& env, bool utc) {
  ChangesPayload c;
  if (!json::decodeRaw(env.Payload, c).ok()) return false;
  if (env.Topic.starts_with("changes.service.")) {
    VenueStatusView v;
    if (json::decodeRaw(c.Data, v).ok() && !v.status.empty()) {
      l.text("venue ")
          .paint(v.status == "connected" ? ansi::green : ansi::yellow, v.status)
          .text(" since ")
          .text(formatClock(v.since, utc));
      return true;
    }
  }
  RouteView r;
  // Only an object is decoded as a route, and only one with a route_id counts.
  if (c.Data.isObject() && json::decodeRaw(c.Data, r).ok() && !r.routeID.empty()) {
    l.text("route ").text(r.routeID).text(c.Deleted ? " deleted" : " updated");
    if (!r.symbol.empty()) l.KV("symbol", r.symbol);
    if (!r.venue.empty()) l.KV("venue", r.venue);
    if (!r.accountID.empty()) l.KV("account", r.accountID);
    if (!r.topics.order.empty()) l.KV("order", r.topics.order);
    return true;
  }
  if (c.Deleted) l.text("deleted ");
  l.text(clip(c.Data.text, 300));
  return true;
}

// fn runs only on a fully decoded view; a false return makes formatEnvelopeLine print the raw
// payload.
template <class View, class Fn>
bool withView(const Envelope& env, Fn fn) {
  View v;
  if (!json::decodeRaw(env.Payload, v).ok()) return false;
  fn(v);
  return true;
}

}  // namespace

std::string num(double x) {
  if (!std::isfinite(x)) return formatG(x);
  // Ten significant digits hide the noise of float sums (an upnl of -0.00010000000002037268
  // reads -0.0001) and keep every price and size of the venue's precision.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", x);
  // The text round trip through strtod keeps the 10-digit rounding, and formatJSONNumber then
  // spells the rounded double. Non-finite values skip this and go to formatG.
  return formatJSONNumber(std::strtod(buf, nullptr));
}

std::string formatClock(int64_t unixNano, bool utc) {
  // Zero or negative shows a placeholder. Otherwise 1'500'000'000 ns gives secs 1 and ms 500.
  if (unixNano <= 0) return "--:--:--.---";
  std::time_t secs = static_cast<std::time_t>(unixNano / 1'000'000'000);
  int ms = static_cast<int>((unixNano / 1'000'000) % 1000);
  std::tm tm{};
  // gmtime_r and localtime_r are the POSIX reentrant forms and fill the local tm.
  if (utc) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string formatDateTime(int64_t unixNano, bool utc) {
  // Zero or negative shows "-"; otherwise it is the same split into seconds and milliseconds as
  // formatClock.
  if (unixNano <= 0) return "-";
  std::time_t secs = static_cast<std::time_t>(unixNano / 1'000'000'000);
  int ms = static_cast<int>((unixNano / 1'000'000) % 1000);
  std::tm tm{};
  if (utc) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string formatVenueStatus(const Envelope& env, std::string_view venue, bool utc) {
  ChangesPayload c;
  VenueStatusView v;
  // Returns an empty string when either decode fails or status is empty.
  if (!json::decodeRaw(env.Payload, c).ok() || !json::decodeRaw(c.Data, v).ok() || v.status.empty()) return {};
  return "venue " + std::string(venue) + ": " + v.status + " since " + formatDateTime(v.since, utc) + " (from " +
         quote(env.Source) + ")";
}

HealthReport formatHealth(std::string_view url, int httpStatus, std::string_view body) {
  HealthReport r;
  // Only HTTP 200 counts as up, and a body that is not a health answer forces up false even with
  // 200.
  r.up = httpStatus == 200;
  HealthView h;
  const std::string head = "service health " + std::string(url) + ": ";
  if (!json::decode(body, h).ok() || h.status.empty()) {
    r.lines.push_back(head + "HTTP " + std::to_string(httpStatus) + ", not a health answer: " +
                      quote(clip(body, 300)));
    r.up = false;
    return r;
  }
  r.lines.push_back(head + h.status + " (HTTP " + std::to_string(httpStatus) + ")");
  // Prints one line per link present, e.g. "  hub: up since ..."; an absent link prints nothing.
  auto link = [&](const std::string& name, const std::optional<LinkHealthView>& l) {
    if (!l) return;
    r.lines.push_back("  " + name + ": " + (l->up ? "up" : "down") + (l->since.empty() ? "" : " since " + l->since));
  };
  link("hub", h.hub);
  link("market", h.market);
  for (const auto& [account, l] : h.userStreams) link("user stream " + quote(account), l);
  if (h.venueStatus)
    r.lines.push_back("  venue status: " + h.venueStatus->status +
                      (h.venueStatus->since.empty() ? "" : " since " + h.venueStatus->since));
  for (const auto& [account, state] : h.TradingStates) r.lines.push_back("  trading state " + quote(account) + ": " + state);
  return r;
}

std::string formatEnvelopeLine(const Envelope& env, const LineStyle& style) {
  Line l(style);
  l.paint(ansi::dim, formatClock(env.TS, style.utc)).text(" ");
  // The type is padded to 8 columns; an empty type shows "?".
  l.paint(typeColor(env.Type), padRight(env.Type.empty() ? "?" : env.Type, 8)).text(" ");
  l.text(env.Topic).text("  ");

  bool shown = false;
  const std::string& t = env.Type;
  if (t == "order" || t == "order.sync") {
    shown = withView<OrderPayload>(env, [&](const OrderPayload& p) { orderDetails(l, p); });
  } else if (t == "snapshot") {
    shown = withView<SnapshotView>(env, [&](const SnapshotView& v) { snapshotDetails(l, v); });
  } else if (t == "ticker") {
    shown = withView<TickerView>(env, [&](const TickerView& v) { tickerDetails(l, v); });
  } else if (t == "trade") {
    shown = withView<TradeView>(env, [&](const TradeView& v) { tradeDetails(l, v); });
  } else if (t == "position") {
    shown = withView<PositionView>(env, [&](const PositionView& v) { positionDetails(l, v); });
  } else if (t == "account") {
    shown = withView<AccountView>(env, [&](const AccountView& v) { accountDetails(l, v); });
  } else if (t == "changes") {
    shown = changesDetails(l, env, style.utc);
  } else if (t == "control.ack") {
    // An ack prints its Reason as cid; with no Ack the line ends with "cid=".
    l.text("cid=").text(env.Ack ? env.Ack->Reason : "");
    shown = true;
  } else if (t == "control.error") {
    shown = withView<ErrorView>(env, [&](const ErrorView& v) {
      if (v.error.empty()) l.paint(ansi::red, clip(env.Payload.text, 300));
      else l.paint(ansi::red, v.error);
    });
  }
  // An empty payload prints "null"; anything else is clipped to 300 bytes.
  if (!shown) l.text(clip(env.Payload.empty() ? "null" : env.Payload.text, 300));
  return l.take();
}

}  // namespace aster::hubctl
