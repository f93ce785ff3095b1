#include "check_config.hpp"

#include <ostream>
#include <set>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/log.hpp"
#include "exchange/aster_signing.hpp"
#include "exchange/market_stream.hpp"
#include "hub/hubhttp.hpp"
#include "net/url.hpp"

namespace aster {

namespace {

constexpr int64_t kTestNetworkChainID = 714;
constexpr int64_t kMainNetworkChainID = 1666;

std::string envOr(const net::EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? *v : std::string();
}

std::string plural(size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

class Checker {
 public:
  Checker(const Config& cfg, const net::EnvLookup& env) : cfg_(cfg), env_(env) {}

  ConfigCheck run() {
    line("name: {}", quote(cfg_.Name));
    line("venue: {}", quote(cfg_.Venue));
    checkVenue(cfg_, out_);
    urls();
    domain();
    symbols();
    accounts();
    limits();
    settings();
    return std::move(out_);
  }

 private:
  template <class... Args>
  void line(fmt::format_string<Args...> f, Args&&... args) {
    out_.report.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    out_.warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void fail(fmt::format_string<Args...> f, Args&&... args) {
    out_.errors.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  // Parses a configured URL and checks its scheme; an error is recorded when it would never
  // connect. The text printed is always redacted.
  std::optional<net::Url> url(std::string_view field, const std::string& text, std::string_view a,
                              std::string_view b) {
    auto u = net::Url::parse(text);
    if (!u.ok()) {
      fail("{} {} is not an absolute URL", field, quote(redactURL(text)));
      return std::nullopt;
    }
    const std::string scheme = u->scheme();
    if (scheme != a && scheme != b) {
      fail("{} {}: the scheme is {}, not {} or {}", field, quote(redactURL(text)), quote(scheme), a, b);
      return std::nullopt;
    }
    if (u->host().empty()) {
      fail("{} {} has no host", field, quote(redactURL(text)));
      return std::nullopt;
    }
    return std::move(u.value());
  }

  // " (direct)" or " (via proxy http://user:***@host:port)", as the connection would go.
  std::string route(std::string_view field, const net::Url& u) {
    auto proxy = net::proxyFor(u.scheme(), u.host(), u.effectivePort(), env_);
    if (!proxy.ok()) {
      // The error quotes the setting, which may carry credentials: name the variable instead,
      // once for all the connections that would use it.
      const bool secure = u.scheme() == "https" || u.scheme() == "wss";
      const char* variable = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
      if (badProxies_.insert(variable).second)
        fail("{} (used for {}) is not an http:// proxy address", variable, field);
      return " (proxy unusable)";
    }
    if (!proxy->has_value()) return " (direct)";
    return " (via proxy " + redactURL((*proxy)->str()) + ")";
  }

  void urls() {
    if (auto u = url("zentory_ws_url", cfg_.ZentoryWSURL, "ws", "wss")) {
      line("hub: {}{}", redactURL(cfg_.ZentoryWSURL), route("zentory_ws_url", *u));
      const std::string base = zentoryHTTPBase(cfg_.ZentoryWSURL);
      if (auto hb = net::Url::parse(base); hb.ok()) line("hub queries: {}{}", redactURL(base), route("the hub queries", *hb));
      if (!cfg_.ZentoryAPIKey.empty() && (u->scheme() == "ws") && !net::isLoopbackHost(u->host()))
        warn("the hub API key would go in clear text to {} (plain ws://); use wss:// for a hub that is not on this "
             "machine",
             u->host());
    } else {
      line("hub: {}", redactURL(cfg_.ZentoryWSURL));
    }
    std::string keyFrom = !envOr(env_, "ZENTORY_API_KEY").empty() ? " (from ZENTORY_API_KEY)" : "";
    line("hub API key: {}", cfg_.ZentoryAPIKey.empty() ? std::string("none") : maskSecret(cfg_.ZentoryAPIKey) + keyFrom);

    if (auto u = url("aster_rest_url", cfg_.AsterRestURL, "http", "https")) {
      line("exchange REST: {}{}", redactURL(cfg_.AsterRestURL), route("aster_rest_url", *u));
    } else {
      line("exchange REST: {}", redactURL(cfg_.AsterRestURL));
    }
    // The streams append their paths to the base, as the market and user-data streams do.
    const std::string market = redactURL(cfg_.AsterWSURL + "/ws");
    if (auto u = url("aster_ws_url", cfg_.AsterWSURL, "ws", "wss")) {
      line("market stream: {}{}", market, route("aster_ws_url", *u));
    } else {
      line("market stream: {}", market);
    }
    line("user streams: {}/ws/<listen key>", redactURL(cfg_.AsterWSURL));
  }

  void domain() {
    const auto& d = cfg_.Domain;
    std::string network;
    if (d.ChainID == kTestNetworkChainID) network = " (test network)";
    else if (d.ChainID == kMainNetworkChainID) network = " (main network)";
    line("signing domain: name={} version={} chain_id={}{} verifying_contract={}", quote(d.Name), quote(d.Version),
         d.ChainID, network, quote(d.VerifyingContract));
    if (auto sep = domainSeparator(d); !sep.ok()) fail("eip712_domain: {}", sep.error().text);
  }

  void symbols() {
    line("symbols: {}", cfg_.Symbols.size());
    for (const auto& s : cfg_.Symbols) line("  {} on the exchange {}", quote(s.Symbol), quote(s.AsterSymbol));
    checkSymbols(cfg_, out_);
  }

  void accounts() {
    const auto resolved = cfg_.resolvedAccounts();
    const bool single = cfg_.Accounts.empty();
    line("accounts: {}{}", resolved.size(), single ? " (one account from the top-level keys)" : "");
    // The loader puts ASTER_PRIVATE_KEY into the one account there is, never into one of several.
    const bool keyFromEnv = !envOr(env_, "ASTER_PRIVATE_KEY").empty() && resolved.size() == 1;
    for (size_t i = 0; i < resolved.size(); ++i) {
      const auto& a = resolved[i];
      const std::string who = "account " + quote(a.AccountID);
      if (!single) checkAccountID(resolved, i, out_);
      std::string keyText = a.PrivateKeyHex.empty() ? "none" : maskSecret(a.PrivateKeyHex);
      if (keyFromEnv && !a.PrivateKeyHex.empty()) keyText += " from ASTER_PRIVATE_KEY";
      auto key = keyFromHex(a.PrivateKeyHex);
      std::string keyAddress;
      if (key.ok()) {
        keyAddress = addressFromKey(key.value());
        keyText += " (address " + keyAddress + ")";
      } else if (a.PrivateKeyHex.empty()) {
        fail("{}: {} (set ASTER_PRIVATE_KEY or private_key_hex)", who, key.error().text);
      } else {
        fail("{}: {}", who, key.error().text);
      }
      line("  {}: user={} signer={} key={} max_inflight_commands={} trading_state={}", quote(a.AccountID),
           a.UserAddress, a.SignerAddress, keyText, a.MaxInflightCommands, a.TradingState);
      checkAddresses(a, out_);
      if (!keyAddress.empty() && usableAddress(a.SignerAddress) && !sameAddress(keyAddress, a.SignerAddress))
        fail("{}: signer_address {} is not the address of its private key ({}): the exchange will refuse its "
             "signatures",
             who, a.SignerAddress, keyAddress);
    }
    // Which of the hub's routes the service takes (the routes' own filter).
    std::string ids;
    if (single) {
      ids = "absent or empty";
    } else {
      for (const auto& a : resolved) ids += (ids.empty() ? "" : ", ") + quote(a.AccountID);
      ids = (resolved.size() == 1 ? "" : "one of ") + ids;
    }
    line("routes taken: venue {} and account_id {}", quote(cfg_.Venue), ids);
  }

  // The pre-trade limits in force for each account (the top-level block overlaid by the
  // account's), account-wide and per configured symbol.
  void limits() {
    bool any = !cfg_.Limits.empty();
    for (const auto& a : cfg_.Accounts) any = any || !a.Limits.empty();
    if (!any) {
      line("limits: none");
      return;
    }
    auto shown = [](std::string_view key, const auto& v) {
      return v ? fmt::format("{} {}", key, *v) : fmt::format("{} none", key);
    };
    line("limits:");
    for (const auto& a : cfg_.resolvedAccounts()) {
      const LimitsConfig lim = cfg_.limitsFor(a.AccountID);
      line("  {}: {}, {}, {}", quote(a.AccountID), shown("max_order_notional", lim.MaxOrderNotional),
           shown("max_open_orders", lim.MaxOpenOrders), shown("max_orders_per_second", lim.MaxOrdersPerSecond));
      for (const auto& s : cfg_.Symbols) {
        auto it = lim.Symbols.find(s.Symbol);
        const SymbolLimits sl = it == lim.Symbols.end() ? SymbolLimits{} : it->second;
        line("    {}: {}, {}", quote(s.Symbol), shown("max_order_qty", sl.MaxOrderQty),
             shown("max_position", sl.MaxPosition));
      }
    }
  }

  void settings() {
    line("max_clock_offset_seconds: {}", cfg_.MaxClockOffsetSeconds);
    line("book_depth: {} (depth stream of {} levels)", cfg_.BookDepth, bookDepthLevel(cfg_.BookDepth));
    line("slippage_pct: {}", formatG(cfg_.SlippagePct));
    line("reconnect_base_ms: {}", cfg_.ReconnectBaseMs);
    line("reconnect_max_ms: {}", cfg_.ReconnectMaxMs);
    line("account_ttl_seconds: {}", cfg_.AccountTTLSeconds);
    line("unknown_outcome_seconds: {}", cfg_.UnknownOutcomeSeconds);
    line("not_found_grace_seconds: {}", cfg_.NotFoundGraceSeconds);
    line("cancel_unclaimed_orders: {}", cfg_.CancelUnclaimedOrders ? "true" : "false");
    line("listen_key_keepalive_seconds: {}", cfg_.ListenKeyKeepaliveSeconds);
    line("hub_ping_seconds: {}", cfg_.HubPingSeconds);
    line("max_inflight_commands: {}", cfg_.MaxInflightCommands);
    if (cfg_.BusyPollUs > 0) {
      line("busy_poll_us: {} (the event loop polls for up to {} us after its last work: one core busy while "
           "traffic flows)",
           cfg_.BusyPollUs, cfg_.BusyPollUs);
    } else {
      line("busy_poll_us: {} (off)", cfg_.BusyPollUs);
    }
    line("log_format: {}", quote(cfg_.LogFormat));
    line("trading_state: {}", cfg_.TradingState);
    if (cfg_.CancelOnHubLossSeconds > 0) {
      line("cancel_on_hub_loss_seconds: {} (then every account {})", cfg_.CancelOnHubLossSeconds, cfg_.HubLossState);
    } else {
      line("cancel_on_hub_loss_seconds: {} (off)", cfg_.CancelOnHubLossSeconds);
    }
    line("hub_loss_state: {}", cfg_.HubLossState);
    line("cancel_on_shutdown: {}", cfg_.CancelOnShutdown ? "true" : "false");
    for (const auto& p : valueProblems(cfg_)) fail("{}", p);
    if (cfg_.MetricsAddr.empty()) {
      line("metrics_addr: off");
      return;
    }
    auto hp = parseHostPort(cfg_.MetricsAddr);
    if (!hp.ok()) {
      line("metrics_addr: {}", quote(cfg_.MetricsAddr));
      fail("metrics_addr {}: {}", quote(cfg_.MetricsAddr), hp.error().text);
      return;
    }
    line("metrics_addr: {} (/metrics, /healthz, /readyz)", cfg_.MetricsAddr);
    if (!net::isLoopbackHost(hp->host))
      warn("metrics_addr {} is reachable from other machines: /metrics and /healthz answer anyone who asks",
           cfg_.MetricsAddr);
  }

  const Config& cfg_;
  const net::EnvLookup& env_;
  ConfigCheck out_;
  std::set<std::string> badProxies_;
};

}  // namespace

ConfigCheck checkConfig(const Config& cfg, const net::EnvLookup& env) { return Checker(cfg, env).run(); }

int runConfigCheck(const std::string& path, std::ostream& out) {
  out << "configuration " << path << "\n";
  std::vector<std::string> warnings;

  // What the loader logs (the name taken from the working directory) is a warning here.
  log::setSink([&](std::string_view msg) { warnings.emplace_back(msg); });
  ConfigNotes notes;
  auto loaded = loadConfig(path, &notes);
  log::setSink(nullptr);

  ConfigCheck check;
  if (loaded.ok()) {
    check = checkConfig(loaded.value());
    // A file that was meant but is not there, or keys the service does not read, would start a
    // service unlike the one the operator wrote down.
    std::vector<std::string> loadErrors = notes.unknownKeys;
    if (notes.missingFile) loadErrors.insert(loadErrors.begin(), missingFileText(path));
    check.errors.insert(check.errors.begin(), loadErrors.begin(), loadErrors.end());
    for (const auto& k : notes.literalKeys) warnings.push_back(literalKeyText(k));
  } else {
    check.errors.push_back("cannot load the configuration: " + loaded.error().text);
  }
  warnings.insert(warnings.end(), check.warnings.begin(), check.warnings.end());
  for (const auto& l : check.report) out << l << "\n";
  for (const auto& w : warnings) out << "warning: " << w << "\n";
  for (const auto& e : check.errors) out << "error: " << e << "\n";
  if (!check.errors.empty()) {
    out << "refused: " << plural(check.errors.size(), "error") << " to fix before aster can run with this configuration\n";
    return 1;
  }
  out << "ok: aster would start with this configuration"
      << (warnings.empty() ? std::string() : ", " + plural(warnings.size(), "warning"))
      << " (nothing was contacted)\n";
  return 0;
}

}  // namespace aster
