/*
 * Draws short status texts with Dear ImGui, mostly a coloured dot followed by a sentence on the
 * same line. The functions that return a text or a colour draw nothing; the add_ functions call
 * them and draw at the current ImGui cursor, so the order of calls is the order on the screen.
 * Most text passes through add_line_text, which turns a LineLook into font, wrapping and colour.
 * Nothing is remembered between frames: states and the present time come in as arguments.
 */
#include "quorvel/desktop/kit/status_lines.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <fmt/format.h>
#include <imgui.h>

#include <ctime>
#include <limits>

namespace quorvel::desktop::kit {

// Each push is matched by a pop under the same flag, so the look ends with this text. A push left
// over would restyle whatever the window draws next.
void add_line_text(std::string_view text, LineLook look) {
  const bool small = look == LineLook::SmallMutedWrapped;
  const bool wrapped = look == LineLook::PlainWrapped || small;
  const bool muted = look == LineLook::Muted || small;
  if (small) {
    ImGui::PushFont(kit_context().fonts().find(SMALL_FONT).font);
  }
  if (wrapped) {
    // To ImGui, position 0 means wrapping at the right edge of the window or column; a negative
    // one would turn wrapping off.
    ImGui::PushTextWrapPos(0.0f);
  }
  if (muted) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  }
  // Passing both ends lets the view lack a terminating zero, and the text is not read as a format,
  // so a percent sign stays as it is.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (muted) {
    ImGui::PopStyleColor();
  }
  if (wrapped) {
    ImGui::PopTextWrapPos();
  }
  if (small) {
    ImGui::PopFont();
  }
}

namespace {

void plain_text(std::string_view text) {
  add_line_text(text, LineLook::Plain);
}

// Rounds down: 1 s and 250'900'000 ns give 1250, and 0 s with 900'000 ns gives 0.
std::uint64_t whole_milliseconds(const ConnectionWay& way) {
  return way.round_trip_seconds * 1000 + way.round_trip_nanoseconds / 1'000'000;
}

} // namespace

void add_status_line(Colour colour, std::string_view text, LineLook look) {
  add_status_dot(colour);
  ImGui::SameLine();
  add_line_text(text, look);
}

void add_network_behind_line(const NetworkBehind& entry) {
  add_status_dot(entry.reason ? AMBER : GREEN);
  ImGui::SameLine();
  const std::string network = proto::to_string(entry.network);
  add_copyable_text(network, network, "the network", MONOSPACE_FONT);
  ImGui::SameLine();
  // The row wraps: the last piece takes the rest of the width and breaks onto further lines.
  add_line_text(fmt::format("through {}", entry.machine), LineLook::Muted);
}

// The first open way decides, even if a later one is direct or faster, so the caller's order of
// `ways` matters. With no open way, or an empty span, the sentence names the machine alone.
std::string describe_reachability(std::string_view machine, std::span<const ConnectionWay> ways) {
  for (const ConnectionWay& way : ways) {
    if (way.open) {
      // The sentence is picked at run time, so fmt checks its placeholders then and throws on a
      // mismatch; both sentences have to accept the machine and the milliseconds.
      return fmt::format(fmt::runtime(way.relayed ? REACHED_THROUGH_A_RELAY : REACHED_DIRECTLY),
                         machine, whole_milliseconds(way));
    }
  }
  return fmt::format(fmt::runtime(NO_WAY_OPEN), machine);
}

void add_reachability_line(bool direct_open, std::span<const std::string> warnings,
                           std::span<const ConnectionWay> ways, std::string_view machine) {
  // Colour and sentence have separate sources: a warning turns the dot amber while the sentence
  // still comes from `ways` alone.
  add_status_line(direct_open && warnings.empty() ? GREEN : AMBER,
                  describe_reachability(machine, ways), LineLook::Plain);
}

std::string presence_text(const Presence& presence, std::int64_t now_ms) {
  if (presence.online) {
    return std::string(ONLINE);
  }
  if (presence.last_seen_ms) {
    return "Last seen " + format_time_ago(*presence.last_seen_ms, now_ms);
  }
  return std::string(NEVER_CONNECTED);
}

std::optional<std::string> local_minute_text(std::int64_t ms) {
  // Checked before the division, which truncates toward zero: -500 / 1000 would be 0 and pass for
  // the epoch.
  if (ms < 0) {
    return std::nullopt;
  }
  const std::int64_t seconds = ms / 1000;
  // Matters where time_t is narrower than 64 bits; there the cast below would change the value.
  if (seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) {
    return std::nullopt; // beyond what the calendar of this computer represents
  }
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  if (length == 0) {
    return std::nullopt;
  }
  return std::string(text, length);
}

void add_presence_row(const Presence& presence, std::int64_t now_ms) {
  add_status_dot(presence.online ? GREEN : MUTED);
  ImGui::SameLine();
  plain_text(presence_text(presence, now_ms));
  // The local time in brackets only supplements "Last seen", so the other two wordings end the row
  // here.
  if (presence.online || !presence.last_seen_ms) {
    return;
  }
  if (const std::optional<std::string> local = local_minute_text(*presence.last_seen_ms)) {
    ImGui::SameLine();
    add_line_text(fmt::format("({})", *local), LineLook::Muted);
  }
}

Colour ports_state_colour(PortsState state) {
  switch (state) {
  case PortsState::Reachable:
    return GREEN;
  case PortsState::TakesNoConnections:
  case PortsState::Offline:
  case PortsState::NotSetUp:
  case PortsState::NoRule:
    return MUTED;
  }
  // Reached only by a value outside the enumerators. Having no default case lets the compiler warn
  // when a new state is not handled.
  return MUTED;
}

std::string_view ports_state_text(PortsState state) {
  switch (state) {
  case PortsState::Reachable:
    return "Programs can reach it";
  case PortsState::TakesNoConnections:
    return "Takes no connections";
  case PortsState::Offline:
    return "Offline";
  case PortsState::NotSetUp:
    return "Not set up on that machine yet";
  case PortsState::NoRule:
    return "No rule lets you use its ports";
  }
  return {};
}

void add_ports_state_row(PortsState state) {
  add_status_line(ports_state_colour(state), ports_state_text(state), LineLook::Plain);
}

void add_signature_check_line(std::string_view sentence,
                              std::span<const std::string> machines_without_checks) {
  add_status_line(machines_without_checks.empty() ? GREEN : AMBER, sentence, LineLook::Plain);
}

void add_machine_name_cell(std::string_view name) {
  // Read before Dummy, which moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  constexpr float height = MACHINE_NAME_CELL_HEIGHT;
  // Reserves the cell even when it is scrolled out of view, so the rows keep their places and only
  // the painting is skipped.
  ImGui::Dummy(ImVec2(MACHINE_NAME_CELL_WIDTH, height));
  if (!ImGui::IsItemVisible()) {
    return;
  }
  paint_text_job(*ImGui::GetWindowDrawList(), at.x, at.y + height / 2, MACHINE_NAME_CELL_WIDTH,
                 name, BODY_FONT, TEXT);
}

} // namespace quorvel::desktop::kit
