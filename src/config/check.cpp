#include "config/check.hpp"

#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace aster {

namespace {

// A configured limit must be above 0 (leaving the key out is no limit), and a symbol entry must
// name a configured hub symbol.
void limitProblems(const Config& cfg, const LimitsConfig& lim, const std::string& path, std::vector<std::string>& out) {
  auto positive = [&](const std::string& key, const auto& v) {
    if (v && !(*v > 0))
      out.push_back(fmt::format("{}.{} {} is out of range: greater than 0 (leave it out for no limit)", path, key, *v));
  };
  positive("max_order_notional", lim.MaxOrderNotional);
  positive("max_open_orders", lim.MaxOpenOrders);
  positive("max_orders_per_second", lim.MaxOrdersPerSecond);
  for (const auto& [symbol, s] : lim.Symbols) {
    const std::string at = fmt::format("{}.symbols.{}", path, symbol);
    bool known = false;
    for (const auto& c : cfg.Symbols) known = known || c.Symbol == symbol;
    if (!known)
      out.push_back(fmt::format("{}: unknown symbol {}: not among the configured symbols", at, quote(symbol)));
    positive(at.substr(path.size() + 1) + ".max_order_qty", s.MaxOrderQty);
    positive(at.substr(path.size() + 1) + ".max_position", s.MaxPosition);
  }
}

// "0x" and 40 hexadecimal digits.
bool looksLikeAddress(std::string_view s) {
  if (s.size() != 42 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  for (char c : s.substr(2))
    if (hexDigitValue(c) < 0) return false;
  return true;
}

// "0x" and forty zeros: the example's placeholder, never a wallet anyone holds the key of.
bool zeroAddress(std::string_view s) { return s.substr(2).find_first_not_of('0') == std::string_view::npos; }

// One element of a topic: the venue and the hub symbols are placed into topics as they are.
bool topicElement(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == '.' || c == '*' || c == '>') return false;
  return !s.empty();
}

template <class... Args>
void warn(ConfigCheck& out, fmt::format_string<Args...> f, Args&&... args) {
  out.warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void fail(ConfigCheck& out, fmt::format_string<Args...> f, Args&&... args) {
  out.errors.push_back(fmt::format(f, std::forward<Args>(args)...));
}

void checkAddress(const std::string& who, std::string_view field, const std::string& value, ConfigCheck& out) {
  if (value.empty()) warn(out, "{}: {} is empty", who, field);
  else if (!looksLikeAddress(value))
    warn(out, "{}: {} {} is not an address (\"0x\" and 40 hexadecimal digits)", who, field, quote(value));
  else if (zeroAddress(value)) fail(out, "{}: {} {} is the zero address: a placeholder left in", who, field, value);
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

void checkVenue(const Config& cfg, ConfigCheck& out) {
  if (!topicElement(cfg.Venue))
    warn(out,
         "venue {} is not one topic element (it is empty or holds \".\", \"*\", \">\" or white space): the "
         "service's topics will not be what the hub and its clients expect",
         quote(cfg.Venue));
}

void checkSymbols(const Config& cfg, ConfigCheck& out) {
  if (cfg.Symbols.empty()) fail(out, "no symbols configured");
  std::map<std::string, size_t> hubSeen, exchangeSeen;
  for (size_t i = 0; i < cfg.Symbols.size(); ++i) {
    const auto& s = cfg.Symbols[i];
    if (s.Symbol.empty()) {
      fail(out, "symbols[{}]: symbol is empty", i);
    } else if (auto [it, fresh] = hubSeen.emplace(s.Symbol, i); !fresh) {
      fail(out, "symbols[{}]: symbol {} is already used by symbols[{}]", i, quote(s.Symbol), it->second);
    } else if (!topicElement(s.Symbol)) {
      warn(out,
           "symbols[{}]: symbol {} is not one topic element (it holds \".\", \"*\", \">\" or white space): its "
           "topics will not be what the hub and its clients expect",
           i, quote(s.Symbol));
    }
    if (s.AsterSymbol.empty()) {
      fail(out, "symbols[{}]: aster_symbol is empty", i);
    } else if (auto [it, fresh] = exchangeSeen.emplace(s.AsterSymbol, i); !fresh) {
      fail(out, "symbols[{}]: aster_symbol {} is already used by symbols[{}]", i, quote(s.AsterSymbol), it->second);
    }
  }
}

void checkAccountID(const std::vector<AccountConfig>& accounts, size_t i, ConfigCheck& out) {
  for (size_t j = 0; j < i; ++j) {
    if (accounts[j].AccountID == accounts[i].AccountID) {
      fail(out, "accounts[{}]: account_id {} is already used by accounts[{}]", i, quote(accounts[i].AccountID), j);
      return;
    }
  }
}

void checkAddresses(const AccountConfig& account, ConfigCheck& out) {
  const std::string who = "account " + quote(account.AccountID);
  checkAddress(who, "user_address", account.UserAddress, out);
  checkAddress(who, "signer_address", account.SignerAddress, out);
}

bool usableAddress(std::string_view s) { return looksLikeAddress(s) && !zeroAddress(s); }

Result<HostPort> parseHostPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error("want host:port, for example 127.0.0.1:9464");
  std::string_view host = s.substr(0, colon);
  const std::string_view portText = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return Error("brackets are for IPv6 addresses only");
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return Error("an IPv6 host goes in brackets, for example [::1]:9464");
  }
  if (host.empty()) return Error("the host is missing, for example 127.0.0.1:9464");
  for (unsigned char c : host)
    if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#') return Error("the host is not a name or an address");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535)
    return Error("the port must be a number from 1 to 65535");
  return HostPort{std::string(host), static_cast<uint16_t>(port)};
}

std::string missingFileText(const std::string& path) {
  return fmt::format("{} does not exist: the built-in defaults are used", path);
}

std::string literalKeyText(const std::string& field) {
  return fmt::format(
      "{} is written in the file: give the key by reference (${{VAR}} or ${{file:path}}) or in "
      "ASTER_PRIVATE_KEY",
      field);
}

}  // namespace aster
