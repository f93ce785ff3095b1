#pragma once
// Where an exchange stream reports whether it is up: a plain callback the entry point gives
// each stream (the venue status behind it). It is called from the stream's own task and must
// return at once, so a stream never waits on the hub to report its health.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"

namespace aster {

using StreamHealth = std::function<void(bool up)>;

// The error hook of an exchange stream's reconnect loop (ReconnectHooks::onError): logs
// "<stream>: <who><error> — reconnecting in <n>ms" and reports the stream down. stream must be
// a literal, and health must outlive the loop; who names the stream's account ("account=a ").
inline auto reportReconnect(std::string_view stream, const StreamHealth& health, std::string who = {}) {
  return [stream, &health, who = std::move(who)](const Error& err, int64_t backoffMs) {
    log::warn("{}: {}{} \u2014 reconnecting in {}ms", stream, who, err.text, backoffMs);
    if (health) health(false);
  };
}

}  // namespace aster
