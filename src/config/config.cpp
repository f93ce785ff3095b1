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
