#pragma once
// Fixed-point units and request text for the simulated venue: prices and quantities are kept as
// integer counts of 10^-decimals, written back as the venue writes them, and parameters are
// decoded from query or form text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "exchange/aster_signing.hpp"

namespace aster::sim {

int64_t pow10(int n);

// An integer count of 10^-decimals units as fixed-point text: 12345, 2 -> "123.45".
std::string fmtUnits(int64_t v, int decimals);
// Money as the venue writes it: eight decimals, never "-0".
std::string fmtMoney(double x);
// A double in its shortest form after rounding to 8 decimals.
std::string fmtShort(double x);

enum class DecErr { none, syntax, precision, range };

// Parses an unsigned decimal text into units of 10^-decimals. Extra decimals are allowed only
// when they are zeros.
DecErr parseUnits(std::string_view s, int decimals, int64_t& out);
int64_t toUnits(double x, int decimals);

// Query or form text ("a=1&b=x%20y") into its parameters, in order; false on a bad escape.
bool parseParams(std::string_view text, std::vector<KV>& out);
const std::string* findParam(const std::vector<KV>& ps, std::string_view key);

}  // namespace aster::sim
