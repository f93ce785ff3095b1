#pragma once
// Throwaway certificates for loopback tests and local simulators: a fresh CA and a server
// certificate signed by it, made at run time and written as PEM files to a temporary folder
// (point SSL_CERT_FILE at caFile to trust the CA in this process).
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/server.hpp"

namespace aster::net {

struct TestPki {
  std::string dir;         // removed with the object
  std::string caPem;       // the CA certificate
  std::string caFile;      // dir + "/ca.pem"
  TlsPem server;           // server certificate (chain) and key
  std::string certFile;    // dir + "/server.pem"
  std::string keyFile;     // dir + "/server.key"

  TestPki() = default;
  TestPki(TestPki&& o) noexcept;
  TestPki& operator=(TestPki&& o) noexcept;
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  ~TestPki();
};

// A CA and a server certificate valid for the given DNS names and IP addresses.
Result<TestPki> makeTestPki(const std::vector<std::string>& dnsNames = {"localhost"},
                            const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

}  // namespace aster::net
