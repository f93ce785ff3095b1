#pragma once
// The simulated exchange on loopback and real signed REST clients of it, for the tests of the
// parts that call the exchange in-process (positions, fees, routes): a market that moves only
// when the test moves it, and accounts signed with a throwaway key.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchange/aster_signing.hpp"
#include "exchangesim/sim.hpp"

namespace aster::testing {

// A throwaway signing key and the user it trades for; never a real account.
inline constexpr const char* kSimKeyHex = "0x1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr const char* kSimUser = "0x00000000000000000000000000000000000000aA";

// BTCUSDT and ETHUSDT at 100 on a paused market without a random walk.
inline sim::SimOptions stillMarket() {
  sim::SimOptions opts;
  sim::InstrumentConfig btc;
  btc.symbol = "BTCUSDT";
  sim::InstrumentConfig eth = btc;
  eth.symbol = "ETHUSDT";
  opts.instruments = {btc, eth};
  opts.marketPaused = true;
  opts.randomWalk = false;
  return opts;
}

// What a configuration needs to reach the exchange: the venue, its REST URL and signing domain,
// and the two symbols of stillMarket().
inline void reachExchange(Config& cfg, const sim::SimExchange& sim, const sim::SimOptions& opts) {
  cfg.Venue = "aster";
  cfg.AsterRestURL = sim.restURL();
  cfg.Domain = opts.domain;
  cfg.Symbols = {{"BTCUSDT", "BTC-USDT"}, {"ETHUSDT", "ETH-USDT"}};
}

// An account of `user` signed with the test key.
inline AccountConfig simAccount(const std::string& accountID, const std::string& user = kSimUser) {
  AccountConfig acct;
  acct.AccountID = accountID;
  acct.UserAddress = user;
  acct.PrivateKeyHex = kSimKeyHex;
  acct.SignerAddress = addressFromKey(keyFromHex(kSimKeyHex).value());
  return acct;
}

}  // namespace aster::testing
