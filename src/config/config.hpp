#pragma once
// The service's configuration: built-in defaults overlaid by one YAML file (with references
// expanded), the identity fallback, then the two environment overrides of the secrets.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace aster {

struct SymbolConfig {
  std::string AsterSymbol;  // aster_symbol
  std::string Symbol;       // symbol
};

// Pre-trade limits of one symbol (by hub symbol); an absent key is no limit.
struct SymbolLimits {
  std::optional<double> MaxOrderQty;  // max_order_qty: base units per order
  std::optional<double> MaxPosition;  // max_position: absolute base units, open orders on the side included
};

// Pre-trade limits: the top-level block is every account's default, an account's block
// overrides it key by key (symbol entries included). An absent key is no limit.
struct LimitsConfig {
  std::optional<double> MaxOrderNotional;      // max_order_notional: quote currency, price x qty
  std::optional<int64_t> MaxOpenOrders;        // max_open_orders: per account
  std::optional<int64_t> MaxOrdersPerSecond;   // max_orders_per_second: new orders and replacements, burst the same
  std::map<std::string, SymbolLimits> Symbols;  // symbols: by hub symbol

  bool empty() const {
    return !MaxOrderNotional && !MaxOpenOrders && !MaxOrdersPerSecond && Symbols.empty();
  }
};

// over's keys where it sets them, else base's; symbol entries merged the same way.
LimitsConfig mergeLimits(const LimitsConfig& base, const LimitsConfig& over);

struct AccountConfig {
  std::string AccountID;      // account_id
  std::string UserAddress;    // user_address
  std::string SignerAddress;  // signer_address
  std::string PrivateKeyHex;  // private_key_hex
  // Commands on different hub orders that may run at once; 0 takes the top-level value.
  int64_t MaxInflightCommands = 0;  // max_inflight_commands
  LimitsConfig Limits;              // limits: overrides of the top-level ones
  // The trading state at start: "active", "reducing" or "halted"; empty takes the top-level one.
  std::string TradingState;         // trading_state
};

struct EIP712Domain {
  std::string Name;               // name
  std::string Version;            // version
  int64_t ChainID = 0;            // chain_id
  std::string VerifyingContract;  // verifying_contract
};

struct Config {
  std::string AsterRestURL;               // aster_rest_url
  std::string AsterWSURL;                 // aster_ws_url
  std::string Name;                       // name
  std::string Venue;                      // venue
  std::vector<SymbolConfig> Symbols;      // symbols
  EIP712Domain Domain;                    // eip712_domain
  // An exchange clock reading further off the local clock than this is refused, not followed.
  int64_t MaxClockOffsetSeconds = 0;      // max_clock_offset_seconds
  int64_t BookDepth = 0;                  // book_depth
  double SlippagePct = 0;                 // slippage_pct
  std::string ZentoryWSURL;               // zentory_ws_url
  std::string ZentoryAPIKey;              // zentory_api_key
  int64_t ReconnectBaseMs = 0;            // reconnect_base_ms
  int64_t ReconnectMaxMs = 0;             // reconnect_max_ms
  std::vector<AccountConfig> Accounts;    // accounts
  std::string UserAddress;                // user_address
  std::string SignerAddress;              // signer_address
  std::string PrivateKeyHex;              // private_key_hex
  int64_t AccountTTLSeconds = 0;          // account_ttl_seconds
  // How long an order whose placing or cancel outcome is unknown is looked for on the exchange.
  int64_t UnknownOutcomeSeconds = 0;      // unknown_outcome_seconds
  // How long after a placement's request failed "order does not exist" proves nothing: the
  // request may still be queued inside the exchange.
  int64_t NotFoundGraceSeconds = 0;       // not_found_grace_seconds
  // At start, cancel the exchange's open orders of configured symbols that no hub order claims.
  bool CancelUnclaimedOrders = false;     // cancel_unclaimed_orders
  int64_t ListenKeyKeepaliveSeconds = 0;  // listen_key_keepalive_seconds
  int64_t HubPingSeconds = 0;             // hub_ping_seconds
  // Default of every account's max_inflight_commands; 1 runs an account's commands one at a time.
  int64_t MaxInflightCommands = 0;        // max_inflight_commands
  // After its last work the event loop polls this long before it sleeps (one core busy while
  // traffic flows) so a command arriving meanwhile needs no wake-up. 0: off.
  int64_t BusyPollUs = 0;                 // busy_poll_us
  std::string MetricsAddr;                // metrics_addr: host:port of /metrics and /healthz; off when empty
  std::string LogFormat;                  // log_format: text, text-utc or json
  LimitsConfig Limits;                    // limits: every account's defaults

  // The limits in force for an account: the top-level ones overlaid by the account's entry.
  LimitsConfig limitsFor(std::string_view accountID) const;
  // Every account's trading state at start unless its entry sets one.
  std::string TradingState;               // trading_state
  // The hub link down this long: cancel every account's open orders and put every account in
  // hub_loss_state. 0: off.
  int64_t CancelOnHubLossSeconds = 0;     // cancel_on_hub_loss_seconds
  std::string HubLossState;               // hub_loss_state
  // On SIGINT or SIGTERM, cancel every account's open orders before stopping.
  bool CancelOnShutdown = false;          // cancel_on_shutdown

  // The accounts to run: Accounts when not empty, else one account with an empty ID built
  // from the top-level identity keys. An account without max_inflight_commands takes the
  // top-level one (at least 1), and one without trading_state the top-level one.
  std::vector<AccountConfig> resolvedAccounts() const;
};

// What loading noticed without refusing the file. The service warns of each at start;
// -check-config refuses a missing file and unknown keys, and warns of literal keys.
struct ConfigNotes {
  bool missingFile = false;              // the defaults are used
  std::vector<std::string> unknownKeys;  // one message each: "unknown key metrics_adr (did you mean metrics_addr?)"
  std::vector<std::string> literalKeys;  // paths of private keys written in the file, not by reference
};

Config defaults();
void applyIdentityFallback(Config& cfg);
Result<Config> loadConfig(const std::string& path, ConfigNotes* notes = nullptr);

// Decodes the first YAML document of data (references expanded) over the values already in out.
// On error out is left as it was.
Status Decode(std::string_view data, Config& out, ConfigNotes* notes = nullptr);
// Reads everything from r and decodes it with Decode.
Status DecodeReader(std::istream& r, Config& out);

}  // namespace aster
