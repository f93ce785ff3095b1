// aster: the venue connector service. Reads its configuration, binds its life to SIGINT and
// SIGTERM, builds its components and runs until the first of those signals.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace asio = boost::asio;
using namespace aster;

namespace {

[[noreturn]] void fatal(const std::string& msg) {
  log::line(msg);
  std::exit(1);
}

// The service's life after phase 0: every later phase runs inside this task.
asio::awaitable<void> runService(Context ctx, const Config& cfg) {
  (void)cfg;
  co_await ctx.wait();
}

}  // namespace

int main(int argc, char** argv) {
  // Phase 0: command line, configuration, identity.
  CommandLine cl = parseCommandLine(argc, argv);
  if (cl.exitCode >= 0) {
    std::fputs(cl.output.c_str(), stderr);
    return cl.exitCode;
  }

  auto loaded = loadConfig(cl.configPath);
  if (!loaded.ok()) fatal("aster: config: " + loaded.error().text);
  const Config cfg = std::move(loaded).value();
  if (cfg.Symbols.empty()) fatal("aster: no symbols configured");
  const auto accounts = cfg.resolvedAccounts();
  log::printf("aster: venue={} accounts={} symbols={} chain_id={}", cfg.Venue, accounts.size(), cfg.Symbols.size(),
              cfg.Domain.ChainID);

  // The process-wide cancellation, raised by the first SIGINT or SIGTERM; later ones are
  // absorbed while the signal set lives.
  asio::io_context io(1);
  Context root = Context::background(io.get_executor()).withCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec, int) {
    if (ec) return;
    root.cancel();
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  bool finished = false;
  asio::co_spawn(io, runService(root, cfg), [&](std::exception_ptr ep) {
    finished = true;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        fatal(std::string("aster: ") + e.what());
      }
    }
    signals.cancel();
  });
  while (!finished && io.run_one() > 0) {
  }

  // Phase 11: nothing is waited for or flushed.
  log::line("aster: stopped");
  return 0;
}
