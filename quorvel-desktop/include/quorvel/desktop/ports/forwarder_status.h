#pragma once
// How a forwarded port is doing as the Ports page shows it, read from what its forward
// publishes, and the status line of its row: its words and their colour.

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/agent_client/forward/forward_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop::ports {

struct ForwarderStatus {
  // No tunnel to the machine yet.
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Open {
    std::uint32_t connections = 0;
    // The last connection found nothing that answers on the machine's port.
    bool nothing_answered = false;
    friend bool operator==(const Open&, const Open&) = default;
  };
  // The forward lost the machine or could not reach it, and tries again.
  struct Warning {
    std::string text;
    friend bool operator==(const Warning&, const Warning&) = default;
  };
  // The machine refused the forward.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Value = std::variant<Connecting, Open, Warning, Failed>;

  Value value = Connecting{};
  friend bool operator==(const ForwarderStatus&, const ForwarderStatus&) = default;
};

// The forward's state as the page reads it: connected is open with its connections and whether
// the machine's port refused the last one; broken a warning, forbidden a failure.
ForwarderStatus forwarder_status(const mesh::ForwardState& state);

inline constexpr std::string_view PORT_OPENING = "Opening…";
inline constexpr std::string_view PORT_CLOSED = "Closed";
inline constexpr std::string_view PORT_CONNECTING = "Connecting…";
inline constexpr std::string_view PORT_OPEN = "Open";
// "{}" is the count: "1 connection", "2 connections".
inline constexpr std::string_view PORT_OPEN_WITH = "Open · {}";
// "{}" are the target and the machine's port.
inline constexpr std::string_view PORT_NOTHING_ANSWERS = "Nothing on {} answers on port {}";
// "{}" are the host and the machine.
inline constexpr std::string_view PORT_HOST_VIA = "{} via {}";

// What the status line reads of an open port.
struct OpenPortView {
  bool on = false;
  // Why its start failed.
  std::optional<std::string> error;
  // The running forwarder's status; none without a forwarder.
  std::optional<ForwarderStatus> status;
  std::string machine_name;
  std::optional<std::string> host;
  std::uint16_t port = 0;
};

struct StatusLine {
  std::string text;
  kit::Colour colour;
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

// A failed start, a warning and a failure are made sentences.
StatusLine open_port_status_line(const OpenPortView& port);

} // namespace quorvel::desktop::ports
