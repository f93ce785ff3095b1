#pragma once
// What aster-hubctl does once its command line is read: the run of a command against the hub
// (the envelopes it publishes and the trading lines it prints: hubctl/envelopes.hpp).
#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "hub/wire.hpp"
#include "hubctl/args.hpp"
#include "hubctl/envelopes.hpp"

namespace aster::hubctl {

// The statuses that end `-wait` for a command when -wait-for is not given.
std::vector<std::string> defaultWaitStatuses(Command c);

// "hubctl-<pid>": unique per run, so the tool never takes the service's name on the hub.
std::string defaultServiceName();

struct Streams {
  std::ostream& out;
  std::ostream& err;
  bool color = false;
};

// Runs one command: connects (X-Service-Name, control.ack), subscribes and/or publishes, and
// prints. Returns the exit status: 0 on success, 1 on errors (the message is written to
// `err`). The command ends early when ctx ends (watch then succeeds; other commands fail).
asio::awaitable<int> runCommand(const Context& ctx, const Options& o, Streams io);

}  // namespace aster::hubctl
