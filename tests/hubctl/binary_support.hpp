#pragma once
// The aster-hubctl tests share these: the local hub on a thread of its own and the program run
// as a child process with its output and exit code.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "hubctl/format.hpp"
#include "localhub/hub.hpp"
#include "net/server.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"

namespace aster::hubctl_testing {

using namespace std::chrono_literals;

inline const std::string kBinary = std::string(ASTER_BINARY_DIR) + "/bin/aster-hubctl";

// The hub on a thread of its own; every call to it is posted there.
class HubThread {
 public:
  explicit HubThread(localhub::LocalHubOptions opts = {}) {
    auto port = call([&] {
      hub_.emplace(io_.executor(), std::move(opts));
      return hub_->listen(0);
    });
    if (!port.ok()) throw std::runtime_error(port.error().text);
  }
  ~HubThread() {
    call([this] { hub_->stop(); });
    io_.stop();
    hub_.reset();
  }

  template <class F>
  auto call(F fn) -> decltype(fn()) {
    return io_.call(std::move(fn));
  }

  // Waits on the hub's thread until cond() holds there.
  bool waitUntil(std::function<bool(localhub::LocalHub&)> cond, Clock::duration timeout = 20s) {
    return io_.co<bool>([this, cond, timeout] { return hub_->waitUntil([this, cond] { return cond(*hub_); }, timeout); });
  }

  // True once an envelope matching pred went through the hub.
  bool waitFor(std::function<bool(const Envelope&)> pred, Clock::duration timeout = 20s) {
    return io_.co<bool>(
        [this, pred, timeout]() -> asio::awaitable<bool> { co_return (co_await hub_->waitFor(pred, timeout)).ok(); });
  }

  std::string url() const { return hub_->wsURL(); }
  localhub::LocalHub& hub() { return *hub_; }  // only inside call()

 private:
  aster::testing::IoThread io_;
  std::optional<localhub::LocalHub> hub_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The program as a child with both output streams captured, without the caller's hub key.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
      : proc_(kBinary, options(args, env)) {}

  // Reads both streams to their end and reaps the child; code -1 when it outlives the bound.
  RunResult finish(std::chrono::milliseconds bound = 30s) {
    RunResult r;
    r.code = proc_.wait(bound).value_or(-1);
    r.out = proc_.stdoutText();
    r.err = proc_.stderrText();
    return r;
  }

  void signal(int sig) { proc_.signal(sig); }

 private:
  static aster::testing::Process::Options options(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env) {
    aster::testing::Process::Options o;
    o.args = args;
    o.captureStdout = true;
    o.env["ZENTORY_API_KEY"] = std::nullopt;
    for (const auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  aster::testing::Process proc_;
};

inline RunResult run(const std::vector<std::string>& args) { return Child(args).finish(); }

inline std::vector<std::string> withHub(const HubThread& h, std::vector<std::string> args) {
  args.insert(args.begin(), {"-hub", h.url()});
  return args;
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

inline bool subscribed(localhub::LocalHub& hub, const std::string& name, size_t n) {
  for (const auto& c : hub.connections())
    if (c.name == name && c.subscriptions.size() >= n) return true;
  return false;
}

inline Envelope serviceUpdate(const std::string& topic, const std::string& payload) {
  Envelope e = newEnvelope("aster", "order", topic, payload);
  e.Durable = true;
  return e;
}

}  // namespace aster::hubctl_testing
