#pragma once
// A device drawn on one line, as the lists of people and the effective access view show it: the
// words for its state, what the kind tag of a person's device says on hover, a person's device
// with its program, state and tags, and the title row of a device with its status dot. Drawn
// every frame from the record the page holds; nothing waits and nothing is kept. Window thread
// only.

#include "quorvel/proto/device.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view DEVICE_ONLINE = "Online";
inline constexpr std::string_view NOT_SEEN_ONLINE_YET = "Not seen online yet";
// The network service's description goes on with its state after the blank.
inline constexpr std::string_view NETWORK_SERVICE_DESCRIPTION =
    "Lets all programs on the computer use private names and addresses. ";
inline constexpr std::string_view COMMAND_LINE_DESCRIPTION =
    "The command line of a computer (qv), also for scripts and AI assistants. It is there only "
    "while a command runs. Activity shows what it does.";

// "Last seen " and how long ago `last_seen_ms` was at `now_ms` ("Last seen 3 hours ago").
std::string last_seen_text(std::uint64_t last_seen_ms, std::uint64_t now_ms);

// "Command line" for a client device of that kind (`device_kind_of`); otherwise "Online",
// "Last seen " and `kit::format_time_ago` for a device seen before, else "Not seen online yet".
std::string device_status_text(const proto::Device& device, std::uint64_t now_ms);

// The device in one line: for the network service `NETWORK_SERVICE_DESCRIPTION` followed by its
// `device_status_text`, for the command line `COMMAND_LINE_DESCRIPTION`, for any other device
// its `device_status_text`. Also the hover text of a person's device's kind tag.
std::string device_description(const proto::Device& device, std::uint64_t now_ms);

// The tag a person's device carries: its program for a client device, empty for a machine.
std::string_view person_device_tag(const proto::Device& device);

// "<name> · <status> · <tag>, <tag>": the status left out for a "Command line" device, the tags
// part without tags.
std::string person_device_text(const proto::Device& device, std::uint64_t now_ms);

// Within `width` from the cursor: the kind tag of a client device (its description on hover),
// then `person_device_text` in MUTED, wrapping inside the width.
void draw_person_device_line(const proto::Device& device, float width);

// The tags in their order joined by ", "; empty without tags.
std::string device_tags_text(const proto::Device& device);

// A status dot (GREEN while online, else a MUTED ring) and beside it the name over
// `device_tags_text`, each cut with "…" within the available width.
void draw_device_title_row(const proto::Device& device);

// One device in a row: its status dot (GREEN online, else MUTED) in a 12 × 12 cell, the name in
// semibold TEXT, then `device_status_text` in MUTED.
void show_device_dot_line(const proto::Device& device, std::uint64_t now_ms);

} // namespace quorvel::desktop
