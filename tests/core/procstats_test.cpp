// The process's own figures: /proc/<pid>/stat's text parsed field by field, the figures of this
// very process, and their families in the registry's exposition with aster_build_info.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "core/procstats.hpp"
#include "core/version.hpp"

using namespace aster;

namespace {

// A stat line whose name is name, with utime 250, stime 150, start 1000 ticks after boot and
// 300 resident pages.
std::string statLine(const std::string& name) {
  return "4242 (" + name +
         ") S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150 0 0 20 0 3 0 1000 100000000 300 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
}

double nowUnix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The value of the exposition's line that starts with series and a space; -1 without one.
double valueOf(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}

}  // namespace

TEST(ProcessStats, ParsesTheStatFieldsWhateverTheName) {
  for (std::string name : {"aster", "a b", "x) (y", ")"}) {
    SCOPED_TRACE(name);
    auto s = metrics::parseProcStat(statLine(name), 100, 4096, 1'700'000'000);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_DOUBLE_EQ(s->cpuSeconds, 4.0);
    EXPECT_DOUBLE_EQ(s->startTimeSeconds, 1'700'000'010.0);
    EXPECT_DOUBLE_EQ(s->residentBytes, 300.0 * 4096);
  }
}

TEST(ProcessStats, RefusesAStatItCannotRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"4242 aster S 1", "process stat: no \")\" after the name"},
      {"4242 (aster) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150", "process stat: 15 fields, want at least 24"},
      {"4242 (aster) S 1 4242 4242 0 -1 4194560 1000 0 0 0 25x 150 0 0 20 0 3 0 1000 100000000 300",
       "process stat: a field is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = metrics::parseProcStat(c.text, 100, 4096, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.error);
  }
}

TEST(ProcessStats, ReadsThisProcess) {
  auto before = metrics::readProcessStats();
  ASSERT_TRUE(before.ok()) << before.error().text;
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto after = metrics::readProcessStats();
  ::close(fd);
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->openFds, before->openFds + 1);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(after->maxFds, static_cast<double>(lim.rlim_cur));
  EXPECT_GT(after->residentBytes, 1 << 20);
  EXPECT_GE(after->cpuSeconds, before->cpuSeconds);
  // Started a moment ago: this test binary runs for seconds, not hours.
  EXPECT_LE(after->startTimeSeconds, nowUnix() + 1);
  EXPECT_GT(after->startTimeSeconds, nowUnix() - 600);
}

TEST(ProcessStats, ExposedWithTheBuildInfo) {
  metrics::Registry reg;
  metrics::exposeProcess(reg);
  const std::string text = reg.scrape();
  for (const char* family : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                             "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " gauge\n"), std::string::npos) << family;
    EXPECT_GT(valueOf(text, family), 0) << family;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_GE(valueOf(text, "process_cpu_seconds_total"), 0);
  const std::string info = "aster_build_info{commit=\"" + std::string(buildCommit()) + "\",version=\"" +
                           std::string(buildVersion()) + "\"}";
  EXPECT_EQ(valueOf(text, info), 1) << text;
  EXPECT_FALSE(buildVersion().empty());
  EXPECT_FALSE(buildCommit().empty());
}
