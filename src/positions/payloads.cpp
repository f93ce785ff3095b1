/*
 * Builds the position and account payloads from exchange records, encodes them to JSON and
 * publishes them as envelopes on per-route position topics and a per-account topic. Both position
 * builders share sideAndSize, which turns a signed amount into a side and an absolute size;
 * secondary numbers fall back to 0 through numberOrZero. Every publication goes through
 * encodePayload. A process-wide set of failing topics makes an encode failure log once, until that
 * topic encodes again. publishPosition sends a payload to each route of its symbol, and
 * republishPositionState and publishAccount are built on it and on buildAccountPayload.
 */
#include "positions/payloads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"
#include "market/market.hpp"

namespace aster {

namespace {

// A secondary number: 0 when the text is not a finite decimal.
double numberOrZero(std::string_view s) {
  double v = 0;
  return parseDecimal(s, v) ? v : 0;
}

// Example: an amount of -0.5 gives side "short" and size 0.5; an amount of 0 gives "flat" and size
// 0.
PositionPayload sideAndSize(std::string_view symbol, double amount) {
  PositionPayload p;
  p.Symbol = std::string(symbol);
  p.Side = std::string(sideFromSignedAmount(amount));
  p.Size = absFloat(amount);
  return p;
}

template <class P>
Result<std::string> encodePayload(const P& payload) {
  std::string text;
  text.reserve(256);
  Status st;
  {
    // The writer lives in its own scope and its status is copied out before that scope ends; only
    // then is the text returned or the error passed on.
    json::Writer w(text);
    w.value(payload);
    st = w.status();
  }
  // On a failed status the partial text is dropped and only the error goes back.
  if (!st.ok()) return st.error();
  return text;
}

// Topics whose last publication failed to encode: the failure is logged when it starts, not
// again at every tick while it lasts. One thread runs every publisher, so no lock.
std::set<std::string, std::less<>>& failingTopics() {
  static std::set<std::string, std::less<>> topics;
  return topics;
}

void noteEncodeFailure(const std::string& topic, const Error& e) {
  // insert reports true only for a topic that was not already failing, so an unbroken run of
  // failures on one topic logs a single warning.
  if (failingTopics().insert(topic).second)
    log::warn("positions: {}: not published: {}", topic, e.text);
}

void noteEncodeSuccess(std::string_view topic) {
  auto& f = failingTopics();
  // When nothing is failing, the common case costs one emptiness check and no lookup.
  if (f.empty()) return;
  if (auto it = f.find(topic); it != f.end()) f.erase(it);
}

}  // namespace

std::string_view sideFromSignedAmount(double amount) {
  if (amount > 0) return kSideLong;
  if (amount < 0) return kSideShort;
  return kSideFlat;
}

// fabs, so that "-0" gives a size of 0 rather than -0.
double absFloat(double x) { return std::fabs(x); }

std::optional<PositionPayload> buildPositionPayloadFromAccountUpdate(std::string_view symbol,
                                                                     const AsterPosition& pos) {
  double amount = 0;
  if (!parseDecimal(pos.Amount, amount)) return std::nullopt;
  PositionPayload p = sideAndSize(symbol, amount);
  p.EntryPrice = numberOrZero(pos.EntryPrice);
  p.UnrealizedPnL = numberOrZero(pos.UnrealizedPnL);
  return p;
}

std::optional<PositionPayload> buildPositionPayloadFromPositionRisk(std::string_view symbol,
                                                                    const PositionRiskEntry& e) {
  double amount = 0;
  if (!parseDecimal(e.PositionAmt, amount)) return std::nullopt;
  PositionPayload p = sideAndSize(symbol, amount);
  p.EntryPrice = numberOrZero(e.EntryPrice);
  p.UnrealizedPnL = numberOrZero(e.UnrealizedProfit);
  p.MarkPrice = numberOrZero(e.MarkPrice);
  p.LiqPrice = numberOrZero(e.LiquidationPrice);
  // Any other margin type, cross included, leaves Margin at 0.
  if (e.MarginType == "isolated") p.Margin = numberOrZero(e.IsolatedMargin);
  return p;
}

void recomputeUnrealizedPnL(PositionPayload& p, double mark) {
  p.MarkPrice = mark;
  if (p.Side == kSideLong) {
    // Example: a long of 2 entered at 100 with a mark of 105 gives (105 - 100) x 2 = 10; the same
    // short gives -10.
    p.UnrealizedPnL = (mark - p.EntryPrice) * p.Size;
  } else if (p.Side == kSideShort) {
    p.UnrealizedPnL = (p.EntryPrice - mark) * p.Size;
  } else {
    p.UnrealizedPnL = 0;
  }
}

Result<std::string> encodePositionPayload(const PositionPayload& p) { return encodePayload(p); }
Result<std::string> encodeAccountPayload(const AccountPayload& a) { return encodePayload(a); }

std::string positionTopic(const Config& cfg, std::string_view routeID, std::string_view symbol) {
  return fmt::format("position.{}.{}.{}", cfg.Venue, routeID, symbol);
}

std::string accountTopic(const Config& cfg, std::string_view accountID) {
  return fmt::format("account.{}.{}", cfg.Venue, accountID);
}

asio::awaitable<void> publishPosition(const Context& ctx, const Config& cfg, const std::vector<RouteConfig>& routes,
                                      std::string_view symbol, const PositionPayload& p, OutboundQueue& send) {
  for (const auto& route : routes) {
    if (route.Symbol != symbol) continue;
    // Each route gets its own copy, so one route's fee percent never carries into the next route
    // or into the caller's payload.
    PositionPayload copy = p;
    copy.FeePercent = route.TakerFeePercent;
    std::string topic = positionTopic(cfg, route.RouteID, symbol);
    auto text = encodePositionPayload(copy);
    if (!text.ok()) {
      // A payload that cannot be encoded skips only this route's topic; the loop goes on to the
      // next route.
      noteEncodeFailure(topic, text.error());
      continue;
    }
    noteEncodeSuccess(topic);
    co_await publishMustDeliver(ctx, send, newEnvelope(cfg.Name, "position", topic, std::move(text.value())));
  }
}

asio::awaitable<void> republishPositionState(const Context& ctx, const Config& cfg, const RouteSet& routes,
                                             const PositionState& state, OutboundQueue& send) {
  if (state.empty()) co_return;
  // One snapshot serves every symbol, so all entries are published against the same route list
  // even if the routes change in the meantime.
  auto snap = routes.snapshot();
  if (snap.empty()) co_return;
  for (const auto& [symbol, p] : state) co_await publishPosition(ctx, cfg, snap, symbol, p, send);
}

std::string resolvedAccountID(const AccountConfig& acct) {
  return acct.AccountID.empty() ? std::string("account-1") : acct.AccountID;
}

AccountPayload buildAccountPayload(const Config& cfg, const AccountConfig& acct,
                                   const std::optional<AccountInfoResponse>& info, const PositionState& state) {
  AccountPayload a;
  a.AccountID = resolvedAccountID(acct);
  a.Venue = cfg.Venue;
  a.Wallet = acct.UserAddress;
  a.SlippagePct = cfg.SlippagePct;
  a.BookDepth = cfg.BookDepth;
  // Example: a long with PnL 12 and a flat entry holding -3 give an unrealized_pnl of 9, but only
  // the long is listed and adds its fee.
  for (const auto& [symbol, p] : state) {
    a.UnrealizedPnL += p.UnrealizedPnL;
    if (p.Side == kSideFlat) continue;
    a.Positions.push_back(p);
    a.TotalFee += p.Fee;
  }
  // The state is already ordered by symbol; the sort keeps the order independent of that.
  std::stable_sort(a.Positions.begin(), a.Positions.end(),
                   [](const PositionPayload& x, const PositionPayload& y) { return x.Symbol < y.Symbol; });
  if (info) {
    a.Balance = numberOrZero(info->TotalWalletBalance);
    a.AvailableBalance = numberOrZero(info->AvailableBalance);
    // Example: a wallet balance of 1000 and unrealized PnL of -25 give equity 975. Without account
    // info, equity and both balances stay 0 even when positions hold PnL.
    a.Equity = a.UnrealizedPnL + a.Balance;
  }
  return a;
}

asio::awaitable<void> publishAccount(const Context& ctx, const Config& cfg, const AccountConfig& acct,
                                     const std::optional<AccountInfoResponse>& info, const PositionState& state,
                                     bool durable, OutboundQueue& send) {
  AccountPayload a = buildAccountPayload(cfg, acct, info, state);
  std::string topic = accountTopic(cfg, a.AccountID);
  auto text = encodeAccountPayload(a);
  if (!text.ok()) {
    noteEncodeFailure(topic, text.error());
    co_return;
  }
  noteEncodeSuccess(topic);
  Envelope env = newEnvelope(cfg.Name, "account", topic, std::move(text.value()));
  // Only durable writes set Durable and the TTL; the others go out with what newEnvelope gives
  // them.
  if (durable) {
    env.Durable = true;
    env.TTL = cfg.AccountTTLSeconds;
  }
  co_await publishMustDeliver(ctx, send, std::move(env));
}

}  // namespace aster
