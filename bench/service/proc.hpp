#pragma once
// Processes for the out-of-process benchmark: the program under test as a child pinned to its
// own core, and what /proc says about a process (CPU split into user and kernel time, resident
// memory), plus the machine's load.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace aster::bench {

// CPU time of a whole process (every thread, live or ended) as /proc/<pid>/stat gives it: utime
// and stime, in clock ticks (10 ms here), converted to seconds.
struct CpuTimes {
  double user = 0, system = 0;
  double total() const { return user + system; }
  CpuTimes operator-(const CpuTimes& o) const { return {user - o.user, system - o.system}; }
};

inline std::optional<CpuTimes> cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: fields are counted after it.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  long long ut = 0, st = 0;
  if (!(rest >> ut >> st)) return std::nullopt;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return CpuTimes{static_cast<double>(ut) / hz, static_cast<double>(st) / hz};
}

// CPU time of a process's live threads in nanoseconds (/proc/<pid>/task/*/schedstat): exact, where
// /proc/<pid>/stat counts in ticks of 10 ms; for runs whose total is a few ticks.
inline double cpuNsOf(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns;
}

// Resident set now and at its peak, in KiB (VmRSS, VmHWM).
struct Memory {
  long rssKiB = 0, peakKiB = 0;
};
inline Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) m.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) m.peakKiB = std::stol(line.substr(6));
  }
  return m;
}

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The CPUs this process may run on, in order.
inline std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

inline bool pinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// A child program with its standard error in a file (a pipe nobody drains while the load runs
// would stall it), pinned to `cpu` when it is not negative; it inherits the parent's nice value.
// Stopped with SIGTERM (then SIGKILL after 10 s) when the object goes.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& setEnv,
        const std::string& dir, const std::string& logPath, int cpu)
      : log_(logPath) {
    // Everything the child needs is made before fork: the parent has threads by now.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      bool replaced = false;
      for (const auto& s : setEnv)
        if (kv.substr(0, kv.find('=') + 1) == std::string_view(s).substr(0, s.find('=') + 1)) replaced = true;
      if (!replaced) env.emplace_back(kv);
    }
    for (const auto& s : setEnv) env.push_back(s);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText;
    argvText.push_back(path);
    for (const auto& a : args) argvText.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (cpu >= 0) pinTo(0, cpu);
      int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDWR);
      if (err < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return log_; }
  std::string logText() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t logCount(const std::string& needle) const {
    std::string t = logText();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }
  bool running() {
    if (exited_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return !exited_;
  }
  // The exit status; -1 when it had to be killed.
  int stop() {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (!running()) return status_;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    exited_ = true;
    return status_ = -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace aster::bench
