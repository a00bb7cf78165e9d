#pragma once
// What a machine's screen stream hands to its view: the phase, the unpacked parts not yet drawn,
// the machine's monitors, pointer, notice and clipboard. One lock, taken by the stream to
// publish a frame or apply one update and by the view to read or take; nobody draws, sends or
// awaits under it.

#include "quorvel/desktop/screens/stream/picture_unpacking.h"

#include "quorvel/mesh/agent_client/screen/screen_input_channel.h"

#include "quorvel/proto/screen_messages.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

struct ScreenPhase {
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Showing {
    friend bool operator==(const Showing&, const Showing&) = default;
  };
  struct Reconnecting {
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
  };
  // The stream has ended; a new one tries again.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Connecting, Showing, Reconnecting, Failed> value;
  friend bool operator==(const ScreenPhase&, const ScreenPhase&) = default;
};

// The machine's pointer shape before any `Cursor` message.
inline constexpr std::uint8_t UNKNOWN_POINTER_SHAPE = 255;

struct ScreenStreamState {
  std::mutex mutex;
  ScreenPhase phase;
  // The acknowledgement of the last frame handed over, for the view to send once drawn.
  std::optional<mesh::FrameShown> pending_ack;
  std::vector<proto::MonitorInfo> monitors;
  std::string notice;
  // Unpacked parts the view has not taken, in the order they are to be drawn.
  std::vector<PicturePart> parts;
  // Published frames whose parts wait in `parts`: the stream reads no further frame while two
  // wait, so an absent or slow view cannot make them pile up.
  std::size_t frames_not_taken = 0;
  std::optional<std::string> clipboard;
  // The monitor the machine reports as shown.
  std::optional<std::uint32_t> monitor;
  std::size_t width = 0;
  std::size_t height = 0;
  // Raised each time a session starts.
  std::uint64_t generation = 0;
  std::uint16_t pointer_x = 0;
  std::uint16_t pointer_y = 0;
  std::uint8_t pointer_shape = UNKNOWN_POINTER_SHAPE;
  // Set by the stream: wakes it when the view took the parts. Called outside the lock.
  std::function<void()> parts_taken;
};

// The view's takes. Taking the parts lets the stream read on.
std::vector<PicturePart> take_screen_parts(ScreenStreamState& state);
std::optional<std::string> take_screen_clipboard(ScreenStreamState& state);
std::optional<mesh::FrameShown> take_pending_ack(ScreenStreamState& state);

} // namespace quorvel::desktop
