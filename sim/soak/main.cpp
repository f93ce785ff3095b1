// aster-soak: the service under a random order flow against a faulted simulated exchange, then
// a check of what the hub was told against what the exchange holds. See soak/soak.hpp.
#include <iostream>

#include "soak/soak.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = aster::soak::parseSoakArgs(args);
  if (!opts.ok()) {
    if (opts.error().status == 0) {
      std::cout << opts.error().text;
      return 0;
    }
    std::cerr << "aster-soak: " << opts.error().text << "\n" << aster::soak::soakUsage();
    return 2;
  }
  return aster::soak::runSoak(opts.value(), std::cout);
}
