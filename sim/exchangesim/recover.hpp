#pragma once
// Signature recovery, as the venue checks a signed request: only the simulated exchange and
// the tests need it, so the service does not carry it.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"

namespace aster {

// The address that made signatureHex ("0x" + 130 hex digits, v 27/28 or 0/1) over raw.
Result<std::string> recoverSigner(const EIP712Domain& domain, std::string_view raw,
                                  std::string_view signatureHex);

}  // namespace aster
