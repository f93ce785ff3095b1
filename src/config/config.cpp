#include "config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "config/expand.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "config/yaml_decode.hpp"

namespace aster {

namespace {

// The last element of a path, as the working directory's name ("/" for the root).
std::string baseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool workingDirectory(std::string& out) {
  std::string buf(4096, '\0');
  for (int i = 0; i < 6; ++i) {
    if (::getcwd(buf.data(), buf.size())) {
      out.assign(buf.c_str());
      return true;
    }
    if (errno != ERANGE) return false;
    buf.resize(buf.size() * 2);
  }
  return false;
}

// An unset variable and an empty one both count as not set.
const char* envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Config defaults() {
  Config c;
  c.AsterRestURL = "https://fapi.asterdex-testnet.com";
  c.AsterWSURL = "wss://fstream.asterdex-testnet.com";
  c.Name = "aster";
  c.Symbols = {SymbolConfig{"BTCUSDT", "BTC-USDT"}};
  c.Domain = EIP712Domain{"AsterSignTransaction", "1", 714, "0x" + std::string(40, '0')};
  c.MaxClockOffsetSeconds = 300;
  c.BookDepth = 20;
  c.SlippagePct = 3.0;
  c.ZentoryWSURL = "ws://localhost:8080/ws";
  c.ReconnectBaseMs = 500;
  c.ReconnectMaxMs = 30000;
  c.UnknownOutcomeSeconds = 60;
  c.NotFoundGraceSeconds = 10;
  c.ListenKeyKeepaliveSeconds = 1800;
  c.HubPingSeconds = 15;
  c.MaxInflightCommands = 1;
  c.LogFormat = "text";
  c.TradingState = "active";
  c.HubLossState = "halted";
  return c;
}

std::vector<AccountConfig> Config::resolvedAccounts() const {
  std::vector<AccountConfig> out = Accounts;
  if (out.empty()) out.push_back(AccountConfig{"", UserAddress, SignerAddress, PrivateKeyHex});
  for (auto& a : out) {
    if (a.MaxInflightCommands <= 0) a.MaxInflightCommands = MaxInflightCommands > 0 ? MaxInflightCommands : 1;
    if (a.TradingState.empty()) a.TradingState = TradingState;
  }
  return out;
}

LimitsConfig mergeLimits(const LimitsConfig& base, const LimitsConfig& over) {
  LimitsConfig out = base;
  if (over.MaxOrderNotional) out.MaxOrderNotional = over.MaxOrderNotional;
  if (over.MaxOpenOrders) out.MaxOpenOrders = over.MaxOpenOrders;
  if (over.MaxOrdersPerSecond) out.MaxOrdersPerSecond = over.MaxOrdersPerSecond;
  for (const auto& [symbol, lim] : over.Symbols) {
    SymbolLimits& s = out.Symbols[symbol];
    if (lim.MaxOrderQty) s.MaxOrderQty = lim.MaxOrderQty;
    if (lim.MaxPosition) s.MaxPosition = lim.MaxPosition;
  }
  return out;
}

LimitsConfig Config::limitsFor(std::string_view accountID) const {
  for (const auto& a : Accounts)
    if (a.AccountID == accountID) return mergeLimits(Limits, a.Limits);
  return Limits;
}

namespace {

// A configured limit must be above 0 (leaving the key out is no limit), and a symbol entry must
// name a configured hub symbol.
void limitProblems(const Config& cfg, const LimitsConfig& lim, const std::string& path, std::vector<std::string>& out) {
  auto positive = [&](const std::string& key, const auto& v) {
    if (v && !(*v > 0)) out.push_back(fmt::format("{}.{} {} is out of range: greater than 0 (leave it out for no limit)",
                                                  path, key, *v));
  };
  positive("max_order_notional", lim.MaxOrderNotional);
  positive("max_open_orders", lim.MaxOpenOrders);
  positive("max_orders_per_second", lim.MaxOrdersPerSecond);
  for (const auto& [symbol, s] : lim.Symbols) {
    const std::string at = fmt::format("{}.symbols.{}", path, symbol);
    bool known = false;
    for (const auto& c : cfg.Symbols) known = known || c.Symbol == symbol;
    if (!known) out.push_back(fmt::format("{}: unknown symbol {}: not among the configured symbols", at, quote(symbol)));
    positive(at.substr(path.size() + 1) + ".max_order_qty", s.MaxOrderQty);
    positive(at.substr(path.size() + 1) + ".max_position", s.MaxPosition);
  }
}

}  // namespace

std::vector<std::string> valueProblems(const Config& cfg) {
  std::vector<std::string> out;
  auto check = [&](std::string_view key, int64_t value, bool ok, std::string_view range) {
    if (!ok) out.push_back(fmt::format("{} {} is out of range: {}", key, value, range));
  };
  check("reconnect_base_ms", cfg.ReconnectBaseMs, cfg.ReconnectBaseMs > 0, "at least 1");
  check("reconnect_max_ms", cfg.ReconnectMaxMs, cfg.ReconnectMaxMs >= cfg.ReconnectBaseMs,
        fmt::format("at least reconnect_base_ms ({})", cfg.ReconnectBaseMs));
  // 0 keeps each one's default or turns it off; only a negative one cannot mean anything.
  check("account_ttl_seconds", cfg.AccountTTLSeconds, cfg.AccountTTLSeconds >= 0, "0 or more");
  check("unknown_outcome_seconds", cfg.UnknownOutcomeSeconds, cfg.UnknownOutcomeSeconds >= 0, "0 or more");
  check("listen_key_keepalive_seconds", cfg.ListenKeyKeepaliveSeconds, cfg.ListenKeyKeepaliveSeconds >= 0, "0 or more");
  check("hub_ping_seconds", cfg.HubPingSeconds, cfg.HubPingSeconds >= 0, "0 or more");
  check("max_inflight_commands", cfg.MaxInflightCommands, cfg.MaxInflightCommands >= 1, "at least 1");
  check("busy_poll_us", cfg.BusyPollUs, cfg.BusyPollUs >= 0, "0 or more");
  // Their users would take a built-in default for 0 or less, not what the operator wrote.
  check("not_found_grace_seconds", cfg.NotFoundGraceSeconds, cfg.NotFoundGraceSeconds > 0, "at least 1");
  check("max_clock_offset_seconds", cfg.MaxClockOffsetSeconds, cfg.MaxClockOffsetSeconds > 0, "at least 1");
  // An account's 0 is the same as leaving it out: it takes the top-level value.
  for (size_t i = 0; i < cfg.Accounts.size(); ++i)
    check(fmt::format("accounts[{}].max_inflight_commands", i), cfg.Accounts[i].MaxInflightCommands,
          cfg.Accounts[i].MaxInflightCommands >= 0, "at least 1, or 0 for the top-level value");
  if (!log::parseFormat(cfg.LogFormat))
    out.push_back(fmt::format("log_format {} is not one of: {}", quote(cfg.LogFormat), log::kFormatNames));
  limitProblems(cfg, cfg.Limits, "limits", out);
  for (size_t i = 0; i < cfg.Accounts.size(); ++i)
    limitProblems(cfg, cfg.Accounts[i].Limits, fmt::format("accounts[{}].limits", i), out);
  check("cancel_on_hub_loss_seconds", cfg.CancelOnHubLossSeconds, cfg.CancelOnHubLossSeconds >= 0, "0 or more");
  auto state = [&](const std::string& key, const std::string& value, bool emptyOK) {
    if ((emptyOK && value.empty()) || value == "active" || value == "reducing" || value == "halted") return;
    out.push_back(fmt::format("{} {} is not a trading state: active, reducing or halted", key, quote(value)));
  };
  state("trading_state", cfg.TradingState, false);
  state("hub_loss_state", cfg.HubLossState, false);
  for (size_t i = 0; i < cfg.Accounts.size(); ++i)
    state(fmt::format("accounts[{}].trading_state", i), cfg.Accounts[i].TradingState, true);
  return out;
}

void applyIdentityFallback(Config& cfg) {
  if (cfg.Name.empty()) {
    std::string wd;
    if (workingDirectory(wd)) {
      cfg.Name = baseName(wd);
      log::warn("config: no `name:` set; falling back to {} (working directory) — set `name: {}` in config.yml",
                quote(cfg.Name), cfg.Name);
    }
  }
  if (cfg.Venue.empty()) cfg.Venue = cfg.Name;
}

Result<Config> loadConfig(const std::string& path, ConfigNotes* notes) {
  Config cfg = defaults();
  bool missing = false;
  auto data = readWholeFile(path, yaml::kMaxInputBytes, &missing);
  if (!data.ok() && !missing) return data.error();
  if (notes) notes->missingFile = missing;
  if (data.ok()) {
    if (auto st = Decode(data.value(), cfg, notes); !st.ok()) return st.error();
  }
  applyIdentityFallback(cfg);
  if (const char* key = envSet("ASTER_PRIVATE_KEY")) {
    cfg.PrivateKeyHex = key;
    // Only an unambiguous single entry takes the override; several entries keep their keys.
    if (cfg.Accounts.size() == 1) cfg.Accounts[0].PrivateKeyHex = key;
  }
  if (const char* key = envSet("ZENTORY_API_KEY")) cfg.ZentoryAPIKey = key;
  return cfg;
}

}  // namespace aster
