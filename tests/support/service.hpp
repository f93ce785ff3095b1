#pragma once
// What running the real service binary takes, for tests and benchmarks alike: the throwaway
// account it signs with, the environment it runs in, a free loopback port for a listener of
// its own, a loopback peer that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace aster::testing {

// A throwaway signing key and its address; never a real account.
inline constexpr const char* kTestKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr const char* kTestAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

// The key from the environment, no hub API key from the caller's, log times in UTC.
inline std::map<std::string, std::optional<std::string>> serviceEnv() {
  return {{"ASTER_PRIVATE_KEY", kTestKey}, {"ZENTORY_API_KEY", std::nullopt}, {"TZ", "UTC"}};
}

// A free loopback port (taken and given back at once).
inline uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A listening loopback socket that never accepts: its address is taken, and whoever dials it
// waits in the backlog, unanswered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint16_t port() const { return port_; }
  // host:port
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace aster::testing
