#pragma once
// What a person's card on the People page draws for the person: the controls at the end of its
// header (the menu button, and the devices summary that opens and closes the card, or "New
// invite" for a person without a device), the section of the person's computers, the section
// of the machines the person can use, and the caption both sections start with. Also the
// device list of the People page's confirmation and the search fields of the People page and
// the effective access view. Drawn every frame from the values the page holds; what was
// clicked is returned, and the page acts on it. Window thread only.

#include "quorvel/desktop/kit/response.h"

#include "quorvel/mesh/computers/computer_groups.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view PERSON_MENU_TOOLTIP = "Invite, role and removal";
inline constexpr std::string_view NEW_INVITE = "New invite";
inline constexpr std::string_view NO_DEVICE_YET = "No device yet";
inline constexpr std::string_view USES_QUORVEL_ON = "Uses Quorvel on";
inline constexpr std::string_view PEOPLE_SEARCH_HINT = "Search name, email or device";
inline constexpr std::string_view ACCESS_SEARCH_HINT = "Find a person or machine";
inline constexpr float DEVICES_TOGGLE_HEIGHT = 30;

// How many of the person's computers are online (`is_computer_online`).
std::size_t online_computer_count(std::span<const mesh::ComputerEntry> computers);

// "1 device" or "{} devices", then ", {} online" when some are.
std::string person_devices_text(std::size_t computers, std::size_t online);

// "{label}: {devices text}, show" while the card is closed, "…, hide" while open.
std::string devices_toggle_label(std::string_view person_label, std::size_t computers,
                                 std::size_t online, bool open);

// The person's e-mail in `expanded_people` or out of it: the cards of one e-mail turn together.
void toggle_expanded_person(std::set<std::string>& expanded_people, std::string_view email);

// One row, 30 high and the text's width + 52: a dot (GREEN with an online computer, else
// dimmed), `person_devices_text` in MUTED at 13, and a chevron, down while closed and up while
// open; filled while hovered or focused.
kit::Response show_person_devices_toggle(std::size_t computers, std::size_t online, bool open);

// What the card's header controls were asked for in this frame.
struct PersonCardAsked {
  // The card's devices summary: the page turns the person's e-mail in or out of its set.
  bool toggle_open = false;
  // "New invite": the page opens its invite dialog for one more device of this person.
  bool new_invite = false;
  friend bool operator==(const PersonCardAsked&, const PersonCardAsked&) = default;
};

// The menu button (its popup drawn by `menu_body` while open), then the devices summary for a
// person with a computer, else "New invite" and "No device yet".
PersonCardAsked show_person_card_controls(const proto::User& person,
                                          std::span<const mesh::ComputerEntry> computers, bool open,
                                          const std::function<void()>& menu_body);

// 10 of space, then `text` in MUTED.
void show_section_caption(std::string_view text);

// For a person with a computer: "Uses Quorvel on" and each computer's row (`show_computer_row`)
// in order, whose popup `popup_body` draws, told the computer and whether it is this one.
void show_person_devices_section(std::span<const mesh::ComputerEntry> computers,
                                 const proto::Device* own,
                                 const std::function<void(const mesh::ComputerEntry& computer,
                                                          bool is_this_computer)>& popup_body,
                                 std::uint64_t now_ms);

// The caption with the person's access summary, then the card's row of machines, which `row`
// draws.
void show_person_access_section(std::string_view summary, const std::function<void()>& row);

// Each device's dot line (`show_device_dot_line`) in its own row, in order.
void show_device_list(std::span<const proto::Device> devices, std::uint64_t now_ms);

kit::Response show_people_search_field(std::string& text);
kit::Response show_access_search_field(std::string& text);

} // namespace quorvel::desktop
