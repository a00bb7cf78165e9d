#pragma once
// One short line that says how something is doing: a status dot in a colour that says good,
// waiting or off, then a sentence; the lines built on it that decide their own colour and text
// (a network behind a machine, how a machine is reached, whether it is online, whether its ports
// can be used, how many machines check signatures), and the name cell of a machine row. Each
// draws into the left-to-right row its page opened, on the window thread, and keeps nothing.

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/address.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// How the text of a status line is drawn.
enum class LineLook {
  Plain,            // body text in TEXT, broken as the layout decides
  PlainWrapped,     // body text in TEXT, always wrapped at the available width
  Muted,            // body text in MUTED, broken as the layout decides
  SmallMutedWrapped // SMALL_FONT in MUTED, always wrapped at the available width
};

// `text` in `look`, without a dot: the text of a status line.
void add_line_text(std::string_view text, LineLook look);

// The 12 × 12 status dot in `colour`, then `text` in `look`.
void add_status_line(Colour colour, std::string_view text, LineLook look);

// A network that the person's devices reach behind one of their machines.
struct NetworkBehind {
  std::string machine;
  // Why the network is not in use; the page writes it on its own line under the row.
  std::optional<std::string> reason;
  proto::Subnet network;
};

// GREEN without a reason, AMBER with one; the network as copyable monospace text, then
// "through {machine}" in MUTED; wraps onto further lines.
void add_network_behind_line(const NetworkBehind& entry);

// One way of a live connection to a machine, in the order the connection reports them.
struct ConnectionWay {
  std::uint64_t round_trip_seconds = 0;
  std::uint32_t round_trip_nanoseconds = 0;
  bool relayed = false;
  bool open = false;
};

inline constexpr std::string_view REACHED_DIRECTLY = "{}: direct, {} ms";
inline constexpr std::string_view REACHED_THROUGH_A_RELAY = "{}: through a relay, {} ms";
inline constexpr std::string_view NO_WAY_OPEN = "{}: no way open";

// The first open way decides: direct or through a relay with its whole milliseconds (rounded
// down), or "no way open" when none is open.
std::string describe_reachability(std::string_view machine, std::span<const ConnectionWay> ways);

// GREEN when `direct_open` and no VPN warning was found, AMBER otherwise; then the text of
// `describe_reachability` in Plain. The dot and the text judge the ways independently.
void add_reachability_line(bool direct_open, std::span<const std::string> warnings,
                           std::span<const ConnectionWay> ways, std::string_view machine);

inline constexpr std::string_view ONLINE = "Online";
inline constexpr std::string_view NEVER_CONNECTED = "Never connected";

// Whether a machine is online, and when it was last seen (milliseconds after 1970), as its
// device entry says.
struct Presence {
  bool online = false;
  std::optional<std::int64_t> last_seen_ms;
};

// "Online" while online, else "Last seen " and `format_time_ago` when it was seen, else
// "Never connected".
std::string presence_text(const Presence& presence, std::int64_t now_ms);

// The instant `ms` after 1970 in this computer's time zone as "%Y-%m-%d %H:%M"; nothing for a
// negative instant or one the local calendar cannot represent.
std::optional<std::string> local_minute_text(std::int64_t ms);

// GREEN while online, MUTED otherwise; the presence text; and while offline and seen at an
// instant not before 1970, that instant's local time in brackets, in MUTED.
void add_presence_row(const Presence& presence, std::int64_t now_ms);

// Whether programs on this computer can use a machine's ports.
enum class PortsState : std::uint8_t {
  Reachable = 0,
  TakesNoConnections = 1,
  Offline = 2,
  NotSetUp = 3,
  NoRule = 4,
};

// GREEN for Reachable alone, MUTED for every other state.
Colour ports_state_colour(PortsState state);
std::string_view ports_state_text(PortsState state);
void add_ports_state_row(PortsState state);

// A dot in a 12 × 12 cell that senses hovering, GREEN when no machine is without signature
// checks and AMBER otherwise, whatever `sentence` says; then the sentence in Plain.
void add_signature_check_line(std::string_view sentence,
                              std::span<const std::string> machines_without_checks);

inline constexpr float MACHINE_NAME_CELL_WIDTH = 220;
inline constexpr float MACHINE_NAME_CELL_HEIGHT = 32;

// The first cell of a machine row: exactly MACHINE_NAME_CELL_WIDTH wide, the name in TEXT on one
// line centred in the cell's height, cut with "…" when it does not fit.
void add_machine_name_cell(std::string_view name);

} // namespace quorvel::desktop::kit
