#pragma once
// Child processes for tests that run the real binaries: start with arguments, environment
// changes and a working directory; read standard error as it comes; signal; wait with a bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace aster::testing {

class Process {
 public:
  struct Options {
    std::vector<std::string> args;                            // without argv[0]
    std::map<std::string, std::optional<std::string>> env;    // nullopt unsets
    std::string cwd;
    bool captureStdout = false;                               // else standard output is discarded
  };

  Process(const std::string& path, const Options& opt) {
    int errPipe[2];
    int outPipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (opt.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(errPipe[1], 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(opt.captureStdout ? outPipe[1] : devnull, 1);
      for (auto& [k, v] : opt.env) {
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
      }
      if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(errPipe[1]);
    errFd_ = errPipe[0];
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
    if (opt.captureStdout) {
      close(outPipe[1]);
      outFd_ = outPipe[0];
      fcntl(outFd_, F_SETFL, O_NONBLOCK);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) close(errFd_);
    if (outFd_ >= 0) close(outFd_);
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Standard error that arrived since the last call (waiting up to `wait`), handed over and
  // forgotten, for long runs that must not keep all of it.
  std::string drainStderr(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pump(wait);
    std::string out;
    out.swap(err_);
    return out;
  }

  // Standard output so far, when captured (complete once wait() has returned a status).
  const std::string& stdoutText() {
    pump(std::chrono::milliseconds(0));
    return out_;
  }

  // Standard error so far (reads what is available, waiting up to `wait`).
  const std::string& stderrText(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pump(wait);
    return err_;
  }

  // Waits until standard error contains `needle`; false on timeout or exit without it.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (err_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!pump(std::min(left, std::chrono::milliseconds(50))) && exited()) return err_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Exit status (or 128+signal); nullopt when still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      pump(std::chrono::milliseconds(20));
    }
    while (pump(std::chrono::milliseconds(0))) {
    }
    return status_;
  }

 private:
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }
  // Reads what is there; true when something was read.
  bool pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
    if (poll(p, outFd_ >= 0 ? 2 : 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    bool any = false;
    for (auto [fd, text] : {std::pair{errFd_, &err_}, std::pair{outFd_, &out_}}) {
      if (fd < 0) continue;
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, static_cast<size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  std::string err_;
  std::string out_;
  std::optional<int> status_;
};

#ifdef ASTER_BINARY_DIR
inline std::string asterBinary() { return std::string(ASTER_BINARY_DIR) + "/bin/aster"; }
#endif

}  // namespace aster::testing
