/*
 * Turns the state of a port forward into the line of text and the colour that its row shows, in
 * two steps. The first maps the mesh's forward state to the desktop's own status; the second
 * weighs that status against a stored error and the on switch and picks the sentence.
 */
#include "quorvel/desktop/ports/forwarder_status.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

namespace quorvel::desktop::ports {

ForwarderStatus forwarder_status(const mesh::ForwardState& state) {
  using S = mesh::ForwardStatus;
  return std::visit(
      base::Overloaded{
          [](const S::Connecting&) { return ForwarderStatus{ForwarderStatus::Connecting{}}; },
          [&](const S::Connected&) {
            // Needs the whole state, unlike the other handlers, because these two values sit
            // beside the status variant and not inside it.
            return ForwarderStatus{ForwarderStatus::Open{state.open, state.refused}};
          },
          [](const S::Broken& broken) {
            return ForwarderStatus{ForwarderStatus::Warning{broken.text}};
          },
          [](const S::Forbidden& forbidden) {
            return ForwarderStatus{ForwarderStatus::Failed{forbidden.text}};
          },
      },
      state.status.value);
}

StatusLine open_port_status_line(const OpenPortView& port) {
  // A stored error wins over a status, so a row that failed shows red whatever the forward last
  // said.
  if (port.error) {
    return {kit::make_sentence(*port.error), kit::RED};
  }
  // Without a status nothing is listening: a port switched on counts as opening, one switched off
  // as closed.
  if (!port.status) {
    return port.on ? StatusLine{std::string(PORT_OPENING), kit::AMBER}
                   : StatusLine{std::string(PORT_CLOSED), kit::MUTED};
  }
  return std::visit(
      base::Overloaded{
          [](const ForwarderStatus::Connecting&) {
            return StatusLine{std::string(PORT_CONNECTING), kit::AMBER};
          },
          [&](const ForwarderStatus::Open& open) {
            // Tested before the connection count, so a target that does not answer shows amber
            // even while connections are counted.
            if (open.nothing_answered) {
              const std::string target =
                  port.host ? fmt::format(PORT_HOST_VIA, *port.host, port.machine_name)
                            : port.machine_name;
              return StatusLine{fmt::format(PORT_NOTHING_ANSWERS, target, port.port), kit::AMBER};
            }
            if (open.connections > 0) {
              return StatusLine{
                  fmt::format(PORT_OPEN_WITH,
                              kit::count_with_noun(open.connections, "connection", "connections")),
                  kit::GREEN};
            }
            return StatusLine{std::string(PORT_OPEN), kit::GREEN};
          },
          [](const ForwarderStatus::Warning& warning) {
            return StatusLine{kit::make_sentence(warning.text), kit::AMBER};
          },
          [](const ForwarderStatus::Failed& failed) {
            return StatusLine{kit::make_sentence(failed.text), kit::RED};
          },
      },
      port.status->value);
}

} // namespace quorvel::desktop::ports
