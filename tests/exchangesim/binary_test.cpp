// The aster-exchange-sim program: starts, serves, stops on SIGTERM.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <csignal>
#include <regex>

#include "core/context.hpp"
#include "net/http.hpp"
#include "support/process.hpp"
#include "fixture.hpp"
#include "support/run.hpp"

namespace aster::simtest {
namespace {

// Builds the simulator's path under ASTER_BINARY_DIR's bin folder, so both tests need the
// executable built there before they run.
std::string simBinary() { return std::string(ASTER_BINARY_DIR) + "/bin/aster-exchange-sim"; }

TEST(ExchangeSimBinary, ServesTheConfiguredSymbolsUntilSigterm) {
  // Binding to port 0 leaves the choice of port to the system, so the port in use is read back
  // from stderr below; the -60000 clock skew is checked against the time endpoint later.
  testing::Process p(simBinary(), {.args = {"-addr", "127.0.0.1:0", "-symbols", "SOLUSDT:3:1:150", "-seed", "3",
                                            "-faults", "fill.partial=0.5,stream.drop_every=40s", "-clock-skew-ms",
                                            "-60000", "-request-log", "100"}});
  ASSERT_TRUE(p.waitFor("symbols=[SOLUSDT]", std::chrono::seconds(20))) << p.stderrText();
  // The faults line names stream.drop_every before fill.partial, the reverse of the flag's order,
  // so the program prints faults in its own order rather than as given.
  ASSERT_TRUE(p.waitFor("exchange-sim: faults stream.drop_every=40s,fill.partial=0.5 seed=3", std::chrono::seconds(5)))
      << p.stderrText();
  std::smatch m;
  std::string err = p.stderrText();
  // The real port is taken from the "listening on" line, because port 0 was asked for.
  ASSERT_TRUE(std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) << err;
  const std::string base = "http://127.0.0.1:" + m[1].str();

  asio::io_context io;
  net::HttpClient http(io.get_executor());
  auto ctx = Context::background(io.get_executor());
  // runCo drives the coroutine on io until it finishes, so each request completes before the next
  // line.
  auto r = testing::runCo(io, plainGet(http, ctx, base + "/fapi/v3/exchangeInfo"));
  ASSERT_EQ(r.status, 200);
  auto sym = boost::json::parse(r.body).as_object().at("symbols").as_array().at(0).as_object();
  EXPECT_EQ(sym.at("symbol").as_string(), "SOLUSDT");
  EXPECT_EQ(sym.at("pricePrecision").as_int64(), 3);
  EXPECT_EQ(sym.at("quantityPrecision").as_int64(), 1);

  // The venue's clock runs a minute behind this machine's.
  auto t = testing::runCo(io, plainGet(http, ctx, base + "/fapi/v3/time"));
  ASSERT_EQ(t.status, 200);
  const int64_t local = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Server time minus local time should be -60000 ms; the 5000 ms tolerance absorbs the delay of
  // the request itself.
  EXPECT_NEAR(static_cast<double>(boost::json::parse(t.body).as_object().at("serverTime").as_int64() - local), -60000,
              5000);

  // A call to the account endpoint without a signature is expected to be refused with status 400
  // and error code -1102 in the body.
  auto unsignedCall = testing::runCo(io, plainGet(http, ctx, base + "/fapi/v3/account"));
  EXPECT_EQ(unsignedCall.status, 400);
  EXPECT_NE(unsignedCall.body.find("-1102"), std::string::npos);

  // SIGTERM must end the process within 10 s with exit code 0 and leave both the fault counters
  // line and the stopped line on stderr.
  p.signal(SIGTERM);
  auto code = p.wait(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The run lasts well under 40 s and places no orders, so every counter is expected to be zero.
  EXPECT_NE(p.stderrText().find("exchange-sim: faults injected: rest.timeout=0 rest.5xx_after_book=0 "
                                "rest.drop_after_book=0 stream.drop_every=0 fill.partial=0"),
            std::string::npos)
      << p.stderrText();
  EXPECT_NE(p.stderrText().find("exchange-sim: stopped"), std::string::npos);
}

TEST(ExchangeSimBinary, RefusesBadFlags) {
  // Each argument set must make the process exit with status 2; the first argument is printed so a
  // failing set can be identified.
  for (std::vector<std::string> args : {std::vector<std::string>{"-symbols", "BTCUSDT"},
                                        std::vector<std::string>{"-addr", "0.0.0.0:1"},
                                        std::vector<std::string>{"-faults", "rest.timeout=2"},
                                        std::vector<std::string>{"-faults", "rest.bogus=0.1"},
                                        std::vector<std::string>{"-bogus"}}) {
    testing::Process p(simBinary(), {.args = args});
    // wait returns an empty value if the process is still running after 10 s, so has_value checks
    // that the process ended.
    auto code = p.wait(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2) << args[0];
  }
}

}  // namespace
}  // namespace aster::simtest
