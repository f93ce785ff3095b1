#pragma once
// Fee ledger: the fees already paid on each open position, rebuilt at start from the current
// position size on the exchange and the order envelopes the hub kept under the route's order
// topics, and handed to the account's position publisher as fee deltas.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "orders/positions_seam.hpp"
#include "hub/wire.hpp"
#include "hub/route_records.hpp"

namespace aster {

class ExchangeClient;

// Account id → the account's fee queue (read by its position publisher).
using FeeQueues = std::map<std::string, std::shared_ptr<FeeQueue>>;
// Account id → the account's REST client.
using AccountExchanges = std::map<std::string, std::shared_ptr<ExchangeClient>>;
// Account id → hub symbols whose fee ledger was already seeded (or tried) in this run.
using SeededSymbols = std::map<std::string, std::set<std::string, std::less<>>>;

// The topic suffixes replayed for one route, in this order.
inline constexpr std::array<std::string_view, 6> orderReplaySuffixes{"",      ".relaying",  ".open",
                                                                     ".filled", ".cancelled", ".exception"};
inline constexpr int kFeeReplayLimit = 500;
// Positions smaller than this are flat.
inline constexpr double kFlatQty = 1e-9;
// Bound of one seed: the positions request and the six replays together.
inline constexpr auto kFeeSeedTimeout = std::chrono::seconds(5);

// The fees of the fills since the position was last flat within the given envelopes, where
// currentNetQty is the signed position after the last of them. Pure.
double reconstructFeeLedger(const std::vector<Envelope>& events, double currentNetQty);

// The aster_symbol of the first configured symbol whose hub symbol equals symbol.
std::optional<std::string> coinForSymbol(const Config& cfg, std::string_view symbol);

// Rebuilds the fee paid on the open position of asterSymbol: the exchange's position size,
// then the six order topics of the route replayed from the hub (envelopes stamped at or after
// the seed's start are left to the live fee path). 0 without any replay when flat.
asio::awaitable<Result<double>> seedFeeLedgerForSymbol(const Context& ctx, const Config& cfg, const RouteConfig& rc,
                                                       ExchangeClient& exchange, std::string asterSymbol);

// seedFeeLedgerForSymbol under a kFeeSeedTimeout bound derived from ctx, released on return.
asio::awaitable<Result<double>> boundedFeeSeed(const Context& ctx, const Config& cfg, const RouteConfig& rc,
                                               ExchangeClient& exchange, std::string asterSymbol);

// The start-up seed: for every account that has a fee queue, each hub symbol of its routes is
// seeded once (5 s bound each, one after another) and the result handed to the fee queue,
// waiting for room. Returns the symbols tried per account, for the routes manager.
asio::awaitable<SeededSymbols> seedFeeLedgers(const Context& ctx, const Config& cfg, const RouteSets& accountRouteSets,
                                              const FeeQueues& accountFeeChs,
                                              const AccountExchanges& accountExchanges);

}  // namespace aster
