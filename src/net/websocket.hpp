#pragma once
// WebSocket connections (client and server side): one reader and one writer may run at once;
// a read deadline that can be moved while a read waits (a watchdog timer, so pings can push it
// forward); pings are answered with pongs carrying their data; close() drops the TCP connection
// at once so that pending operations in other coroutines return. Beast stays out of this header.
//
// Two things save system calls on a busy connection: writeBatch sends several ready messages as
// consecutive frames in one socket write, and a read buffer (readBufferBytes) takes every frame
// that has arrived in one socket read.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace aster::net {

struct WsDialOptions {
  HttpHeaders headers;  // extra request headers of the opening handshake
  Clock::duration handshakeTimeout = std::chrono::seconds(45);  // connect + TLS + upgrade
  std::size_t readLimit = 16u * 1024 * 1024;  // larger messages end the connection
  // Bytes taken from the socket at a time. 0 leaves it to the WebSocket library, which reads
  // about one frame per system call; a larger buffer takes every frame that has arrived.
  std::size_t readBufferBytes = 0;
};

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  // Opens a ws:// or wss:// connection (proxy from the environment). When the server refuses
  // the upgrade the error's status is the HTTP status, its text
  // "websocket: bad handshake (HTTP <status>)". ctx bounds only the dial.
  static asio::awaitable<Result<std::shared_ptr<WsConn>>> dial(const Context& ctx, const std::string& url,
                                                               WsDialOptions opts = {});

  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // One message (text or binary). Fails with "i/o timeout" when the read deadline passes (the
  // connection is then closed), or when the connection is closed or broken.
  asio::awaitable<Result<std::string>> read();
  // The same into out, whose buffer is reused: no allocation once it is large enough.
  asio::awaitable<Status> read(std::string& out);
  // The next message into out, without waiting, when it is already whole in the read buffer as
  // one plain frame (see readBufferBytes); false otherwise, and read() takes it. A reader that
  // drains what has arrived this way, after each read(), handles a burst of frames in one turn
  // of the event loop instead of one turn each, so the work it hands on can be gathered too.
  bool readBuffered(std::string& out);

  // One text message. A deadline that passes closes the connection ("i/o timeout").
  asio::awaitable<Status> write(std::string text, std::optional<Clock::time_point> deadline = std::nullopt);

  // The byte budget of one socket write of writeBatch.
  static constexpr std::size_t kBatchBudget = 64 * 1024;

  // Text messages sent in order as consecutive frames, grouped into as few socket writes as the
  // budget allows: each write carries whole frames (headers included) up to `budget` bytes, and
  // a frame larger than the budget goes alone. Nothing waits for more messages: the caller
  // passes what is ready. The texts must stay alive until the write completes. A deadline
  // that passes closes the connection ("i/o timeout"). One writer at a time: not beside write().
  asio::awaitable<Status> writeBatch(std::span<const std::string_view> texts,
                                     std::optional<Clock::time_point> deadline = std::nullopt,
                                     std::size_t budget = kBatchBudget);
  asio::awaitable<Status> writeBatch(std::span<const std::string> texts,
                                     std::optional<Clock::time_point> deadline = std::nullopt,
                                     std::size_t budget = kBatchBudget);

  // A ping with the given payload (at most 125 bytes).
  asio::awaitable<Status> ping(std::string payload, std::optional<Clock::time_point> deadline = std::nullopt);

  // nullopt: no deadline. May be called while a read waits (e.g. from the ping handler).
  void setReadDeadline(std::optional<Clock::time_point> tp);
  std::optional<Clock::time_point> readDeadline() const;

  // Called for each ping received, during a read; the pong is sent anyway.
  void setPingHandler(std::function<void(std::string_view payload)> fn);
  // Called for each pong received, during a read.
  void setPongHandler(std::function<void(std::string_view payload)> fn);

  // Closes the TCP connection at once, without a close handshake. Idempotent.
  void close();
  bool isClosed() const;

  // What the connection has done so far: socket reads; socket writes (one per group of a
  // batch, however the kernel takes it, and one per write call of the WebSocket library, which
  // calls again for the rest of a write the kernel took only in part); whole messages.
  struct Counters {
    uint64_t socketReads = 0;
    uint64_t socketWrites = 0;
    uint64_t messagesRead = 0;
    uint64_t messagesWritten = 0;
  };
  Counters counters() const;

  struct Impl;
  explicit WsConn(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace aster::net
