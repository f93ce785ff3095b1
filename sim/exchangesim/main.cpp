// aster-exchange-sim: the simulated exchange as a program for the local sandbox.
//
//   aster-exchange-sim [-addr 127.0.0.1:18090] [-symbols BTCUSDT:2:3,ETHUSDT:2:3 | -instruments FILE]
//                      [-seed N] [-balance USDT] [-funding-interval-ms N] [-faults LIST]
//                      [-clock-skew-ms N] [-request-log N] [-v]
//
// FILE is a JSON array (or a YAML list) of instruments with the keys symbol, pricePrecision,
// quantityPrecision and optionally tickSize, stepSize, minQty, maxQty, startPrice, fundingRate.
// LIST switches random faults on (exchangesim/faults.hpp), drawn from the seed, e.g.
// rest.timeout=0.02,rest.5xx_after_book=0.02,rest.drop_after_book=0.01,stream.drop_every=40s,fill.partial=0.3
// -clock-skew-ms sets the venue's clock off from this machine's; -request-log is how many REST
// requests are kept in memory (the most recent).
// Runs until SIGINT or SIGTERM; the faults injected are counted in the last log line.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/format.hpp"
#include "core/log.hpp"
#include "exchangesim/sim.hpp"

namespace {

using aster::Error;
using aster::Result;
using aster::sim::InstrumentConfig;

// Reads the whole file and picks the parser from its first non-blank character: '[' sends the text
// to parseInstrumentJSON and returns that result as it is, and anything else goes to yaml-cpp. In
// the YAML branch a missing key keeps the InstrumentConfig default. A yaml-cpp exception, such as
// a syntax error or "abc" given for pricePrecision, becomes an Error.
Result<std::vector<InstrumentConfig>> loadInstruments(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error("instruments: cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  auto first = text.find_first_not_of(" \t\r\n");
  // A YAML flow list such as "[{symbol: BTCUSDT}]" also starts with '[', so it is parsed as JSON.
  // An all-blank file has no first character and goes to YAML, where it loads as a non-sequence
  // and fails with "want a list".
  if (first != std::string::npos && text[first] == '[') return aster::sim::parseInstrumentJSON(text);
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsSequence()) return Error("instruments: want a list");
    std::vector<InstrumentConfig> out;
    for (const auto& n : root) {
      InstrumentConfig ic;
      // Indexing a missing key gives an undefined node that tests false, so an entry without a
      // symbol stops the load.
      if (!n["symbol"]) return Error("instruments: symbol missing");
      ic.symbol = n["symbol"].as<std::string>();
      if (n["pricePrecision"]) ic.pricePrecision = n["pricePrecision"].as<int>();
      if (n["quantityPrecision"]) ic.quantityPrecision = n["quantityPrecision"].as<int>();
      if (n["tickSize"]) ic.tickSize = n["tickSize"].as<double>();
      if (n["stepSize"]) ic.stepSize = n["stepSize"].as<double>();
      if (n["minQty"]) ic.minQty = n["minQty"].as<double>();
      if (n["maxQty"]) ic.maxQty = n["maxQty"].as<double>();
      if (n["startPrice"]) ic.startPrice = n["startPrice"].as<double>();
      if (n["fundingRate"]) ic.fundingRate = n["fundingRate"].as<double>();
      // Checked only after every key of the entry is read. One entry out of the 0..8 range fails
      // the whole file and names that entry's symbol.
      if (ic.pricePrecision < 0 || ic.pricePrecision > 8 || ic.quantityPrecision < 0 || ic.quantityPrecision > 8)
        return Error("instruments: " + ic.symbol + ": decimals must be 0..8");
      out.push_back(std::move(ic));
    }
    // An empty YAML list is refused.
    if (out.empty()) return Error("instruments: no symbols");
    return out;
  } catch (const std::exception& e) {
    return Error(std::string("instruments: ") + e.what());
  }
}

// Prints the message and then the usage text to stderr. It returns exit status 2 in every case,
// including the -h and -help path, which passes "help" as the message.
int usage(const std::string& msg) {
  std::fprintf(stderr,
               "aster-exchange-sim: %s\nusage: aster-exchange-sim [-addr 127.0.0.1:18090] "
               "[-symbols BTCUSDT:2:3,...|-instruments FILE] [-seed N] [-balance USDT] "
               "[-funding-interval-ms N] [-faults LIST] [-clock-skew-ms N] [-request-log N] [-v]\n"
               "LIST: comma-separated rest.timeout=P, rest.timeout_hold=D, rest.5xx_after_book=P,\n"
               "      rest.drop_after_book=P, stream.drop_every=D, fill.partial=P (P in 0..1, D like 40s)\n",
               msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:18090";
  std::string symbols = "BTCUSDT:2:3,ETHUSDT:2:3";
  std::string instrumentsFile;
  aster::sim::SimOptions opts;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // "--addr" is taken as "-addr" by dropping one dash, so both spellings reach the same
      // comparisons.
      if (a.starts_with("--")) a.erase(0, 1);
      // Consumes the following argv entry as the flag's value. When there is none it throws
      // invalid_argument, which the catch below turns into usage.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("flag needs an argument: " + a);
        return argv[++i];
      };
      if (a == "-addr") addr = next();
      else if (a == "-symbols") symbols = next();
      else if (a == "-instruments") instrumentsFile = next();
      else if (a == "-seed") opts.seed = std::stoull(next());
      else if (a == "-balance") opts.startingBalance = std::stod(next());
      else if (a == "-funding-interval-ms") opts.fundingInterval = std::chrono::milliseconds(std::stoll(next()));
      else if (a == "-faults") {
        auto f = aster::sim::parseFaults(next());
        // A bad fault list ends the program at once with parseFaults' own message.
        if (!f.ok()) return usage(f.error().text);
        opts.faults = f.value();
      } else if (a == "-clock-skew-ms") opts.clockSkew = std::chrono::milliseconds(std::stoll(next()));
      else if (a == "-request-log") opts.requestLogLimit = std::stoull(next());
      else if (a == "-v") opts.verbose = true;
      else if (a == "-h" || a == "-help") return usage("help");
      else return usage("unknown flag " + a);
    }
  } catch (const std::exception& e) {
    return usage(e.what());
  }

  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return usage("-addr wants host:port");
  std::string host = addr.substr(0, colon);
  // An empty host, as in ":18090", is accepted along with the two loopback names.
  if (host != "127.0.0.1" && host != "localhost" && !host.empty())
    return usage("the simulator listens on 127.0.0.1 only");
  uint16_t port = 0;
  try {
    // Port 0 passes the range check and is handed to listen. The log line below prints the port
    // listen actually returns.
    int p = std::stoi(addr.substr(colon + 1));
    if (p < 0 || p > 65535) throw std::out_of_range("port");
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return usage("bad port in -addr " + addr);
  }

  // When -instruments is given, -symbols is ignored.
  auto list = instrumentsFile.empty() ? aster::sim::parseInstrumentList(symbols) : loadInstruments(instrumentsFile);
  if (!list.ok()) return usage(list.error().text);
  opts.instruments = list.value();

  boost::asio::io_context io;
  aster::sim::SimExchange sim(io.get_executor(), opts);
  auto bound = sim.listen(port);
  if (!bound.ok()) {
    aster::log::printf("exchange-sim: {}", bound.error().text);
    return 1;
  }
  std::vector<std::string> names;
  for (auto& ic : opts.instruments) names.push_back(ic.symbol);
  aster::log::printf("exchange-sim: listening on 127.0.0.1:{} symbols={}", bound.value(), aster::formatList(names));
  // The seed is logged with the faults because the faults are drawn from it.
  if (opts.faults.any())
    aster::log::printf("exchange-sim: faults {} seed={}", aster::sim::formatFaults(opts.faults), opts.seed);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A non-zero error code means the wait ended without a signal, for example when it was
  // cancelled, and then nothing is stopped. On a signal the simulator stops before the io_context,
  // which makes io.run return.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    sim.stop();
    io.stop();
  });
  io.run();
  // The counts are read after io.run returns, so they cover the whole run.
  if (opts.faults.any()) {
    auto c = sim.faultCounts();
    aster::log::printf(
        "exchange-sim: faults injected: rest.timeout={} rest.5xx_after_book={} rest.drop_after_book={} "
        "stream.drop_every={} fill.partial={}",
        c.restTimeout, c.rest5xxAfterBook, c.restDropAfterBook, c.streamDrops, c.partialFills);
  }
  aster::log::line("exchange-sim: stopped");
  return 0;
}
