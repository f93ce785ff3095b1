#pragma once
// The program under test (the service, or the trivial relay in its place) as a child process
// pinned to its own core, started on a configuration written for the peers and waited for until
// it has connected to both; and a profiler or tracer attached to it for one run.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "peers.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace aster::bench {

using aster::testing::Process;

struct Setup {
  int symbols = 10;
  int accounts = 4;
  int inflight = 1;
  std::string metricsAddr;  // host:port, empty for none
  int busyPollUs = 0;
};

inline std::string serviceConfig(Peers& p, const Setup& s) {
  std::string c = "name: aster-bench\nvenue: " + std::string(kBenchVenue) + "\naster_rest_url: " + p.exchangeREST() +
                  "\naster_ws_url: " + p.exchangeWS() + "\nzentory_ws_url: " + p.hubWS() +
                  "\nbook_depth: 20\nreconnect_base_ms: 200\nreconnect_max_ms: 2000\n" +
                  "max_inflight_commands: " + std::to_string(s.inflight) + "\n";
  if (!s.metricsAddr.empty()) c += "metrics_addr: " + s.metricsAddr + "\n";
  if (s.busyPollUs > 0) c += "busy_poll_us: " + std::to_string(s.busyPollUs) + "\n";
  c += "symbols:\n";
  for (const auto& sym : benchSymbols(s.symbols)) c += "  - {aster_symbol: " + sym.aster + ", symbol: " + sym.hub + "}\n";
  c += "accounts:\n";
  for (int a = 1; a <= s.accounts; ++a) {
    c += "  - account_id: a" + std::to_string(a) + "\n    user_address: " + testing::kTestAddress +
         "\n    signer_address: " + testing::kTestAddress + "\n    private_key_hex: ${ASTER_PRIVATE_KEY}\n";
  }
  return c;
}

struct Machine {
  int serviceCpu = -1, benchCpu = -1;
  int niceness = 0;
  int rt = 0;  // SCHED_FIFO priority, 0 when not in the real-time class
};

// The service (or the relay) started and connected to both peers.
class UnderTest {
 public:
  UnderTest(const Options& o, const Machine& m, LoadGen& lg, const std::filesystem::path& dir, const Setup& s,
            bool relay)
      : accounts_(relay ? 0 : s.accounts) {
    std::filesystem::create_directories(dir);
    auto& p = lg.peers();
    std::vector<std::string> args;
    std::string path;
    if (relay) {
      path = o.self;
      args = {"relay", "--hub", p.hubWS(), "--exchange-rest", p.exchangeREST(), "--exchange-ws", p.exchangeWS(),
              "--symbols", std::to_string(s.symbols)};
    } else {
      std::ofstream((dir / "config.yml").string()) << lg.call([&] { return serviceConfig(p, s); });
      path = o.aster;
      args = {"-config", (dir / "config.yml").string()};
      if (!o.wrap.empty()) {
        args.insert(args.begin(), path);
        args.insert(args.begin(), o.wrap.begin() + 1, o.wrap.end());
        path = o.wrap.front();
        if (path.find('/') == std::string::npos) path = "/usr/bin/" + path;
      }
    }
    // Standard error in a file: a pipe nobody drains while the load runs would stall it.
    child_ = std::make_unique<Process>(path, Process::Options{.args = args,
                                                              .env = testing::serviceEnv(),
                                                              .cwd = dir.string(),
                                                              .stderrFile = (dir / (relay ? "relay.log" : "service.log")).string(),
                                                              .cpu = m.serviceCpu});
    for (auto end = Clock::now() + 120s;; std::this_thread::sleep_for(20ms)) {
      if (lg.call([&] { return p.ready(accounts_); })) break;
      if (Clock::now() > end || !child_->running())
        throw std::runtime_error("the program under test did not connect; its log:\n" + child_->stderrText());
    }
    std::this_thread::sleep_for(500ms);  // start-up requests settle
  }
  ~UnderTest() { stop(); }
  int stop() { return child_->stop(); }
  Process& child() { return *child_; }

 private:
  int accounts_;
  std::unique_ptr<Process> child_;
};

// A profiler or tracer attached to the service for the length of one measured run.
class Attached {
 public:
  Attached(const Options& o, pid_t pid, const std::filesystem::path& dir) {
    if (o.attach.empty()) return;
    static int runs = 0;
    ++runs;
    std::string cmd = o.attach;
    for (size_t p; (p = cmd.find("{pid}")) != std::string::npos;) cmd.replace(p, 5, std::to_string(pid));
    for (size_t p; (p = cmd.find("{n}")) != std::string::npos;) cmd.replace(p, 3, std::to_string(runs));
    auto words = splitList(cmd, ' ');
    std::string path = words.front();
    if (path.find('/') == std::string::npos) path = "/usr/bin/" + path;
    child_ = std::make_unique<Process>(path, Process::Options{.args = {words.begin() + 1, words.end()},
                                                              .cwd = dir.string(),
                                                              .stderrFile = (dir / "attached.log").string()});
    std::this_thread::sleep_for(1s);  // let it attach before the load starts
  }
  ~Attached() {
    if (!child_) return;
    kill(child_->pid(), SIGINT);
    for (int i = 0; i < 500 && child_->running(); ++i) std::this_thread::sleep_for(10ms);
    child_->stop();
  }

 private:
  std::unique_ptr<Process> child_;
};

}  // namespace aster::bench
