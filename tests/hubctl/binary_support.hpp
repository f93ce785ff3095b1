#pragma once
// The aster-hubctl tests share these: the local hub on a thread of its own and the program run
// as a child process with its output and exit code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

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

namespace aster::hubctl_testing {

using namespace std::chrono_literals;

inline const std::string kBinary = std::string(ASTER_BINARY_DIR) + "/bin/aster-hubctl";

// The hub on a thread of its own; every call to it is posted there.
class HubThread {
 public:
  explicit HubThread(localhub::LocalHubOptions opts = {}) : guard_(io_.get_executor()) {
    hub_.emplace(io_.get_executor(), std::move(opts));
    auto port = hub_->listen(0);
    if (!port.ok()) throw std::runtime_error(port.error().text);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HubThread() {
    call([this] { hub_->stop(); });
    guard_.reset();
    io_.stop();
    thread_.join();
    hub_.reset();
  }

  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  // Waits on the hub's thread until cond() holds there.
  bool waitUntil(std::function<bool(localhub::LocalHub&)> cond, Clock::duration timeout = 20s) {
    auto fut = asio::co_spawn(
        io_, [this, cond, timeout]() { return hub_->waitUntil([this, cond] { return cond(*hub_); }, timeout); },
        asio::use_future);
    return fut.get();
  }

  // True once an envelope matching pred went through the hub.
  bool waitFor(std::function<bool(const Envelope&)> pred, Clock::duration timeout = 20s) {
    auto fut = asio::co_spawn(
        io_,
        [this, pred, timeout]() -> asio::awaitable<bool> { co_return (co_await hub_->waitFor(pred, timeout)).ok(); },
        asio::use_future);
    return fut.get();
  }

  std::string url() const { return hub_->wsURL(); }
  localhub::LocalHub& hub() { return *hub_; }  // only inside call()

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<localhub::LocalHub> hub_;
  std::thread thread_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The program as a child with both output streams captured.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    // Everything the child needs is made before the fork: the test's other threads (the hub's,
    // a fake server's) may hold the allocator's lock at that moment, and a child that allocates
    // before exec (setenv does) can wait on it for ever.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      std::string_view key = kv.substr(0, kv.find('='));
      if (key != "ZENTORY_API_KEY" && !env.count(std::string(key))) envText.emplace_back(kv);
    }
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    fds_[0] = outPipe[0];
    fds_[1] = errPipe[0];
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  // Reads both streams to their end and reaps the child; code -1 when it outlives the bound.
  RunResult finish(std::chrono::milliseconds bound = 30s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (fds_[0] >= 0 || fds_[1] >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return res_;
      pollfd p[2];
      int n = 0;
      for (int i = 0; i < 2; ++i)
        if (fds_[i] >= 0) p[n++] = pollfd{fds_[i], POLLIN, 0};
      if (poll(p, n, static_cast<int>(left.count())) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = read(p[i].fd, buf, sizeof buf);
        int which = p[i].fd == fds_[0] ? 0 : 1;
        if (got <= 0) {
          close(fds_[which]);
          fds_[which] = -1;
        } else {
          (which == 0 ? res_.out : res_.err).append(buf, static_cast<size_t>(got));
        }
      }
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    done_ = true;
    res_.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res_;
  }

  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  bool done_ = false;
  RunResult res_;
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
