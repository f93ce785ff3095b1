#pragma once
// The checks of a loaded configuration that need the record alone: the values the service cannot
// work with, and what -check-config refuses or warns of in the names, symbols, accounts and the
// metrics address. The checks that dial, sign or read the environment are the command's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"

namespace aster {

// What a check found, and the resolved configuration it printed.
struct ConfigCheck {
  std::vector<std::string> report;    // the resolved configuration, one line each, secrets masked
  std::vector<std::string> warnings;  // the service would run, but not as the operator likely meant
  std::vector<std::string> errors;    // the service would stop at start, or never connect or sign
};

// Values the service cannot work with, one message each with the key, the value and the range
// ("reconnect_base_ms 0 is out of range: at least 1"). Start-up warns of them and runs;
// -check-config refuses them.
std::vector<std::string> valueProblems(const Config& cfg);

// The venue is placed into topics as it is: one topic element, else a warning.
void checkVenue(const Config& cfg, ConfigCheck& out);
// At least one symbol; hub and exchange symbols set and each used once; hub symbols one topic
// element each (else a warning).
void checkSymbols(const Config& cfg, ConfigCheck& out);
// accounts[i] of several: an error when an earlier entry has the same account_id.
void checkAccountID(const std::vector<AccountConfig>& accounts, size_t i, ConfigCheck& out);
// An account's user_address and signer_address: a warning when empty or not an address, an
// error for the zero address (the example's placeholder).
void checkAddresses(const AccountConfig& account, ConfigCheck& out);
// "0x", 40 hexadecimal digits and not the zero address: one the exchange may know.
bool usableAddress(std::string_view s);

// A listening address "host:port": a name, an IPv4 address or a bracketed IPv6 address, and a
// port from 1 to 65535.
struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};
Result<HostPort> parseHostPort(std::string_view s);

// The texts shared by the check (errors and warnings) and start-up (warnings).
std::string missingFileText(const std::string& path);
std::string literalKeyText(const std::string& field);

}  // namespace aster
