#pragma once
// The envelopes aster-hubctl publishes for order commands and trading controls (pure functions
// of the command line), and the lines it prints for the trading envelopes the service publishes.
#include <string>
#include <string_view>
#include <vector>

#include "hub/wire.hpp"
#include "hubctl/args.hpp"

namespace aster::hubctl {

struct CommandEnvelope {
  Envelope env;           // what is published
  std::string baseTopic;  // where the service answers (BASE.relaying, BASE.open, ...)
  std::string orderID;
};

// The envelope of an order command (place, cancel, reprice, resize, sync, expire):
//   place    type "order" on BASE, status "new", a fresh order id unless -id is given
//   cancel   type "order" on BASE.cancel, status "cancel"
//   reprice  type "order" on BASE.reprice, status "reprice", meta new_price
//   resize   type "order" on BASE.resize, status "resize", meta new_qty
//   sync     type "order.sync" on BASE.sync, status "sync", meta cloid when given
//   expire   type "order" on "expiry." + BASE without its "order." prefix, status "expire"
// Commands are durable so the hub keeps them in the order's history. `source` is the
// envelope's source (the connection's service name).
CommandEnvelope buildCommandEnvelope(const Options& o, std::string_view source);

// The envelope of a trading control (halt, reduce, resume, cancel-all): type "trading" on
// order.{venue}.trading, payload {"command","account_id"?,"halt"?,"reason"?,"request_id"} with
// a fresh request id; durable, so the hub keeps the record of who asked for what.
struct TradingEnvelope {
  Envelope env;
  std::string requestID;
};
TradingEnvelope buildTradingEnvelope(const Options& o, std::string_view source);

// The lines printed for a trading envelope the service published: a state
// ("desk-a: active -> halted (by hub: drill)") or a cancel-all report
// ("desk-a: cancel-all cancelled=3 already_gone=0 failed=0", then one line per order still
// open); failed: the report's count of orders left open.
std::vector<std::string> formatTradingEnvelope(const Envelope& env, size_t* failed = nullptr);

}  // namespace aster::hubctl
