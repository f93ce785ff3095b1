// Order payloads: the first byte picks the command (place, cancel, expiry, reprice, resize,
// sync; its high bits whether a resting order "h1" is placed first, so that commands on an
// existing order reach the exchange), the rest is the payload as the hub would send it. Every
// payload must end in a command carried out or refused with an exception, never a crash, a
// hang or a broken tracker rule.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "order_rig.hpp"

using namespace aster;

namespace {
// Each command's topic and the envelope type it comes with.
struct CommandKind {
  const char* topic;
  const char* type;
};
constexpr std::array<CommandKind, 6> kCommands = {{
    {"order.aster.r1", "order"},
    {"order.aster.r1.h1.cancel", "order"},
    {"expiry.aster.r1.h1", "order"},
    {"order.aster.r1.h1.reprice", "order"},
    {"order.aster.r1.h1.resize", "order"},
    {"order.aster.r1.h1.sync", "order.sync"},
}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzzing::pickedInput(data, size);
  if (!in) return 0;
  const uint8_t pick = in->pick;
  std::string payload(in->rest);
  fuzzing::OrderRig rig;
  if (pick & 0x80) {
    rig.placeResting();
    if (pick & 0x40) rig.stream(rig.fake->fill(1001, 0.5, 99, 0.01));
  }
  const CommandKind& c = kCommands[pick % kCommands.size()];
  rig.handle(testing::commandEnvelope(c.topic, std::move(payload), c.type));
  return 0;
}
