#pragma once
// Child processes for tests and benchmarks that run the real binaries: start with arguments,
// environment changes and a working directory; read standard error as it comes, or leave it in
// a file for runs too long to keep it; signal; wait or stop with a bound.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace aster::testing {

class Process {
 public:
  struct Options {
    std::vector<std::string> args;                            // without argv[0]
    std::map<std::string, std::optional<std::string>> env;    // nullopt unsets
    std::string cwd;
    bool captureStdout = false;                               // else standard output is discarded
    // Standard error to this file instead of a pipe: a pipe nobody drains while a long run logs
    // would stall the child.
    std::string stderrFile;
    int cpu = -1;                                             // pinned to this CPU when not negative
  };

  Process(const std::string& path, const Options& opt) : stderrFile_(opt.stderrFile) {
    // Everything the child needs is made before fork: the parent may have threads by now, and
    // the child may only make async-signal-safe calls until it execs.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (!opt.env.count(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
    }
    for (const auto& [k, v] : opt.env)
      if (v) envText.push_back(k + "=" + *v);
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), opt.args.begin(), opt.args.end());
    std::vector<char*> envp, argv;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int errPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (stderrFile_.empty() && pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (opt.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (opt.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(opt.cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      int err = stderrFile_.empty() ? errPipe[1] : open(stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int devnull = open("/dev/null", O_RDWR);
      if (err < 0 || devnull < 0) _exit(127);
      dup2(err, 2);
      dup2(devnull, 0);
      dup2(opt.captureStdout ? outPipe[1] : devnull, 1);
      if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (stderrFile_.empty()) {
      close(errPipe[1]);
      errFd_ = errPipe[0];
      fcntl(errFd_, F_SETFL, O_NONBLOCK);
    }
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

  bool running() { return !exited(); }

  // SIGTERM, then SIGKILL when it has not ended within `grace`: the exit status, -1 when it had
  // to be killed.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (exited()) return *status_;
    kill(pid_, SIGTERM);
    for (auto end = std::chrono::steady_clock::now() + grace; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (exited()) return *status_;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = -1;
    return -1;
  }

  // How many times needle stands in standard error so far.
  size_t stderrCount(const std::string& needle, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    const std::string& t = stderrText(wait);
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }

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
    if (!stderrFile_.empty()) return readFile(wait);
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

  // Standard error in a file: what it holds from where the last read stopped (waiting up to
  // `wait` for more when nothing is new); standard output, when captured, as from a pipe.
  bool readFile(std::chrono::milliseconds wait) {
    auto more = [this] {
      std::ifstream in(stderrFile_);
      in.seekg(static_cast<std::streamoff>(fileRead_));
      std::stringstream ss;
      ss << in.rdbuf();
      std::string got = ss.str();
      fileRead_ += got.size();
      err_ += got;
      return !got.empty();
    };
    bool any = more();
    if (!any && wait.count() > 0) {
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(20)));
      any = more();
    }
    if (outFd_ >= 0) {
      char buf[4096];
      for (ssize_t n; (n = read(outFd_, buf, sizeof buf)) > 0; any = true) out_.append(buf, static_cast<size_t>(n));
    }
    return any;
  }

  std::string stderrFile_;
  size_t fileRead_ = 0;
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
