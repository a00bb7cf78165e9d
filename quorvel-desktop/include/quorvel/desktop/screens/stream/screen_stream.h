#pragma once
// A machine's screen kept open for one view: a task on the app's runtime that opens a session
// with the machine's agent, runs it (the picture branch and the input branch side by side),
// reconnects with back-off when it breaks, and gives up when opening keeps failing. The view
// only reads the shared record and sends on the input channel; dropping its senders ends the
// stream.
//
//     open -> session -> (break) -> retry decision -> back-off -> open ...
//        first open fails, Refused, or a failure past its window -> Failed (the stream ends)

#include "quorvel/desktop/screens/stream/screen_frames.h"
#include "quorvel/desktop/screens/stream/screen_stream_state.h"

#include "quorvel/mesh/agent_client/screen/remote_screen_session.h"
#include "quorvel/mesh/agent_client/screen/screen_input_channel.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel::desktop {

// The first open may take its time; later ones are retries.
inline constexpr std::chrono::seconds FIRST_OPEN_LIMIT{30};
inline constexpr std::chrono::seconds LATER_OPEN_LIMIT{10};
// How long opening may answer `Unavailable` (the desktop may come), and keep failing otherwise,
// after the screen was lost.
inline constexpr std::chrono::seconds UNAVAILABLE_WINDOW{45};
inline constexpr std::chrono::seconds UNREACHABLE_WINDOW{600};
// A session longer than this starts the back-off and the windows afresh.
inline constexpr std::chrono::seconds STEADY_SESSION{5};
inline constexpr std::chrono::milliseconds FIRST_BACK_OFF{500};
inline constexpr std::uint32_t BACK_OFF_DOUBLINGS = 4;
// A view that goes away has its last input acknowledged within this.
inline constexpr std::chrono::milliseconds POLITE_FINISH{500};

struct ScreenViewOptions {
  // None: the machine's default monitor.
  std::optional<std::uint32_t> monitor;
  bool view_only = false;
};

struct ScreenStreamTarget {
  mesh::MeshNode node;
  mesh::DeviceKey key;
  crypto::EndpointId machine;
};

struct StartedScreenStream {
  std::shared_ptr<ScreenStreamState> state;
  mesh::ScreenInputSender input;
};

// 500 ms, 1 s, 2 s, 4 s, then 8 s.
std::chrono::milliseconds screen_back_off(std::uint32_t attempts);

// Never blocks: spawns the stream on the node's runtime. `repaint` is called from the runtime's
// threads after the record changed.
StartedScreenStream start_screen_stream(ScreenStreamTarget target, ScreenViewOptions options,
                                        std::function<void()> repaint);

} // namespace quorvel::desktop
