// aster-hub: the local pub/sub hub for the sandbox. Serves /ws, the HTTP queries and the
// /admin control API on 127.0.0.1 until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "localhub/args.hpp"
#include "localhub/hub.hpp"

namespace asio = boost::asio;
using namespace aster;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // An unset variable is passed on as an empty string.
  const char* envKey = std::getenv("ZENTORY_API_KEY");
  auto a = localhub::parseHubArgs(args, envKey ? envKey : "");
  // A non-negative exitCode means the arguments alone end the run: the parser's text goes to
  // stderr and becomes the process's result.
  if (a.exitCode >= 0) {
    std::fputs(a.output.c_str(), stderr);
    return a.exitCode;
  }

  localhub::LocalHubOptions opts;
  opts.apiKey = a.apiKey;
  opts.maxDurablePerTopic = a.maxDurablePerTopic;
  opts.logConnections = true;
  opts.logEnvelopes = a.verbose;
  opts.recordPublished = false;  // a long sandbox session must not grow without end

  // A concurrency hint of 1 fits the hub's requirement that everything runs on a single thread.
  asio::io_context io(1);
  localhub::LocalHub hub(io.get_executor(), opts);
  // A routes file replaces the whole route table before the hub listens. It is read in binary mode
  // and parsed as one JSON array. A missing file or a parse error ends the run with exit code 1.
  if (!a.routesFile.empty()) {
    std::ifstream in(a.routesFile, std::ios::binary);
    if (!in) {
      log::printf("localhub: routes: cannot read {}", a.routesFile);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto st = hub.setRoutesJSON(ss.str()); !st.ok()) {
      log::printf("localhub: routes {}: {}", a.routesFile, st.error().text);
      return 1;
    }
  }
  auto port = hub.listen(a.port);
  if (!port.ok()) {
    log::printf("localhub: {}", port.error().text);
    return 1;
  }
  log::printf("localhub: listening on 127.0.0.1:{} (ws://127.0.0.1:{}/ws){}", port.value(), port.value(),
              a.apiKey.empty() ? "" : ", bearer key required");

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A non-zero error code means the wait itself was cancelled, so nothing is done. On a signal the
  // hub closes its connections first, and then io.stop() lets run() return.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    hub.stop();
    io.stop();
  });
  io.run();
  log::line("localhub: stopped");
  return 0;
}
