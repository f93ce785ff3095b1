#pragma once
// Internal to src/net: the server side of a WebSocket upgrade, used by the HTTP server.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/stream.hpp"
#include "net/websocket.hpp"

namespace aster::net::detail {

// Completes the upgrade for a request already read from `s` and returns the connection
// (readBufferBytes as in WsDialOptions).
boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> acceptWebSocket(
    std::unique_ptr<NetStream> s, const boost::beast::http::request<boost::beast::http::string_body>& req,
    std::size_t readLimit, std::size_t readBufferBytes);

}  // namespace aster::net::detail
