// aster-hubctl: a command-line client of the hub for trying the service locally. Places and
// changes orders the way a strategy does and prints what crosses the hub. See `aster-hubctl help`.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "hubctl/args.hpp"
#include "hubctl/commands.hpp"

namespace asio = boost::asio;
using namespace aster;

namespace {

bool colorByDefault() {
  if (!::isatty(STDOUT_FILENO)) return false;
  if (std::getenv("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* envKey = std::getenv("ZENTORY_API_KEY");
  auto parsed = hubctl::parseArgs(args, envKey ? envKey : "");
  if (parsed.exitCode >= 0) {
    (parsed.exitCode == 0 ? std::cout : std::cerr) << parsed.output << std::flush;
    return parsed.exitCode;
  }
  const hubctl::Options& o = parsed.opts;

  asio::io_context io(1);
  Context root = Context::background(io.get_executor());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([root](boost::system::error_code ec, int) {
    if (!ec) root.cancel();
  });

  int code = 1;
  hubctl::Streams streams{std::cout, std::cerr, o.color.value_or(colorByDefault())};
  asio::co_spawn(io, hubctl::runCommand(root, o, streams), [&](std::exception_ptr e, int rc) {
    code = rc;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "aster-hubctl: " << ex.what() << "\n";
      }
      code = 1;
    }
    signals.cancel();
    root.cancel();  // ends anything still bound to the command
  });
  io.run();
  return code;
}
