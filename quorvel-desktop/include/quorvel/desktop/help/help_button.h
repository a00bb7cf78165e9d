#pragma once
// The "?" button of page and section titles: it opens the help window at the topic that the
// title names. A title that names no topic gets no button, so callers pass any title. Also the
// page header with that button beside its title.

#include <imgui.h>

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

enum class HelpTopic {
  Machines = 0,
  Terminals,
  Screens,
  Files,
  Ports,
  Devices,
  People,
  Access,
  Names,
  Activity,
  Updates,
  Network,
  Console,
  WhoDecides,
  NetworksBehindMachines,
  Exits,
  PrivateNetwork,
  Ssh,
  RemoteAccess,
  Safety,
};

// The topics' names, in the order of their values.
inline constexpr std::array<std::string_view, 20> HELP_TOPIC_NAMES = {
    "Machines", "Terminals",       "Screens", "Files",         "Ports",
    "Devices",  "People",          "Access",  "Names",         "Activity",
    "Updates",  "Network",         "Console", "Who decides",   "Networks behind machines",
    "Exits",    "Private network", "SSH",     "Remote access", "Safety",
};

inline constexpr std::string_view HELP_TOOLTIP = "What is \u201c{}\u201d?";

// The topic named exactly `name` (case and blanks count).
std::optional<HelpTopic> help_topic_named(std::string_view name);

// Adds the button when `name` is a topic; a click chooses that topic for the help window.
void add_help_button(std::string_view name);

// `text` as an accent text button when `name` is a topic; a click, or Enter while it has the
// focus, chooses that topic for the help window, as the help button does. Nothing otherwise.
void add_help_link(std::string_view text, std::string_view name);

// The kit's page header (see `show_page_header`) with the help button beside a title that is a
// topic.
void show_page_header_with_help(std::string_view title, std::string_view subtitle,
                                const std::function<void()>& actions);

// The topic chosen last, which the help window shows; kept in the kit's memory under "help".
std::optional<HelpTopic> chosen_help_topic();
void choose_help_topic(HelpTopic topic);
void forget_chosen_help_topic();

} // namespace quorvel::desktop
