#pragma once
// HTTP client: requests with a cancellation context and a whole-request deadline, keep-alive
// connection reuse, proxy from the environment, TLS against the system trust store.
// Beast stays out of this header.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace aster::net {

// Header fields in the order given; names compare case-insensitively where looked up.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared case-insensitively; empty when absent.
std::string headerValue(const HttpHeaders& h, std::string_view name);
bool hasHeader(const HttpHeaders& h, std::string_view name);

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Whole request: connect, send, receive and read of the body. Overrides the client's.
  std::optional<Clock::duration> timeout;
  // When set, receives the moment the request had been written whole to the socket.
  Clock::time_point* writtenAt = nullptr;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct HttpClientOptions {
  std::optional<Clock::duration> timeout;        // whole-request limit for every request
  std::size_t maxBodyBytes = 64u * 1024 * 1024;  // larger answers are an error
  std::size_t maxIdlePerHost = 4;
};

class HttpClient {
 public:
  explicit HttpClient(Executor ex, HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. Ends early with ctx ("context canceled",
  // "context deadline exceeded") or at the request's deadline ("context deadline exceeded").
  // Any status is a response; only transport failures are errors.
  asio::awaitable<Result<HttpResponse>> request(const Context& ctx, HttpRequest req);

  // Closes the idle keep-alive connections.
  void closeIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "k1=v1&k2=v2" with query-component escaping of keys and values.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);

// Splits a newline-delimited body into lines: a line ends at "\n", a "\r" before it is dropped,
// a last line without newline counts when it is not empty. Views point into `body`.
std::vector<std::string_view> splitLines(std::string_view body);

}  // namespace aster::net
