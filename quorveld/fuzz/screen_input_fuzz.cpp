// Reads arbitrary bytes as a viewer's frame body on a screen session, in both modes: what the
// agent passes on to the screen helper must be the same input, framed, and only `Seen` and
// `ShowMonitor` may pass a view-only session.

#include "quorvel/agent/screen/screen_request.h"

#include "quorvel/proto/screen_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView body(data, size);
  for (bool view_only : {false, true}) {
    const agent::ViewerInputDecision decision = agent::decide_viewer_input(body, view_only);
    const auto* forward = std::get_if<agent::ViewerInputDecision::Forward>(&decision.value);
    if (forward == nullptr) {
      continue;
    }
    if (forward->frame.size() < 4) {
      std::abort();
    }
    auto again = proto::decode<proto::ScreenInput>(
        base::ByteView(forward->frame.data() + 4, forward->frame.size() - 4));
    auto first = proto::decode<proto::ScreenInput>(body);
    if (!again || !first || !(*again == *first)) {
      std::abort();
    }
    const bool follows_view = std::holds_alternative<proto::ScreenInput::Seen>(again->value) ||
                              std::holds_alternative<proto::ScreenInput::ShowMonitor>(again->value);
    if (view_only && !follows_view) {
      std::abort();
    }
  }
  return 0;
}
