// Frames from the hub, as the link reads them: each input line is one frame, decoded and handed
// on by the hub link, and every order command that comes out is carried out by a real order
// manager against a scripted exchange (route changes are taken off their queue). Whatever the
// hub sends must end in a command carried out or refused, never a crash, a hang or a broken
// tracker rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/hub_link.hpp"
#include "order_rig.hpp"

using namespace aster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzing::textOf(data, size);
  HubLink conn;
  auto orders = std::make_shared<EnvelopeQueue>(64);
  conn.addAccountRoute(fuzzing::OrderRig::kAccount, orders);
  fuzzing::OrderRig rig;
  for (std::string_view frame : fuzzing::linesOf(in, 16)) {
    conn.takeFrame(frame);
    while (auto env = orders->tryPop()) rig.handle(std::move(*env));
    while (conn.changesCh.tryPop()) {
    }
  }
  return 0;
}
