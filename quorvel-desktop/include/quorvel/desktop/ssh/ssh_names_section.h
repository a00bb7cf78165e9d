#pragma once
// The SSH names section of This computer: one switch that lets ordinary SSH programs (ssh, scp,
// git, editors) reach the network's machines by name, and the names they can use. The app
// writes no SSH file itself: the command-line tool does, and reports the machines.
//
//     the tab comes into view   reset_ssh_names_section(state, context, sibling_program_path("qv"))
//     every frame               show_ssh_names_section(state, context)
//
// Window thread only; the tool runs as actions on the runtime.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/app_requests.h"
#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/ssh/ssh_command.h"

#include "quorvel/base/clock.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view SSH_NAMES_TITLE = "Let SSH programs reach my machines";
inline constexpr std::string_view SSH_NAMES_DESCRIPTION =
    "For ssh, scp, git, Ansible and editors that know nothing else. You do not need it for the "
    "terminals and files here.";
inline constexpr std::string_view CLI_MISSING =
    "The command line (qv) is missing. Install Quorvel with its setup to get it.";
inline constexpr std::string_view SSH_NAMES_ON_TOAST =
    "SSH programs on this computer can reach your machines";
inline constexpr std::string_view SSH_NAMES_OFF_TOAST =
    "SSH programs on this computer no longer use Quorvel";
inline constexpr std::string_view SSH_SWITCHING = "One moment…";
inline constexpr std::string_view LOOKING_AT_MACHINES = "Looking at your machines…";
inline constexpr std::string_view NO_MACHINES_YET = "There are no machines in your network yet.";
inline constexpr std::string_view USE_THESE_NAMES =
    "Use these names in any SSH program. Write the user you have on that machine before the @. "
    "The machine needs an SSH server, which asks for your key or password as always.";
// "{}" is the machine's name.
inline constexpr std::string_view SSH_COMMAND_FORMAT = "ssh user@{}";
inline constexpr std::string_view COMMAND_COPIED = "Command copied";
// "{}" is the count of usable names.
inline constexpr std::string_view SHOW_ALL_NAMES = "Show all {}";
inline constexpr std::size_t NAMES_SHOWN_AT_FIRST = 5;
inline constexpr std::string_view NEW_SINCE_ON = "New since you turned it on: ";
inline constexpr std::string_view ADD_NEW_NAMES = "Add";
// "{}" are the machines' names joined with "and".
inline constexpr std::string_view NO_RULE_FOR_SSH = "No rule lets you use port 22 of {}.";

// Whether the person's SSH configuration uses the app's names (`ssh_config_has_app_entry` on
// their SSH folder); every problem, no home folder among them, reads as false.
bool ssh_names_on();

// The switch row, greyed and taking no click while not `enabled`.
kit::Response show_ssh_names_switch(bool enabled, std::string_view description, bool on);

// A running "on" or "off".
struct SshSwitchRun {
  bool on = false;
  StartedAction action;
};

struct SshNamesState {
  // The command-line tool; none when it is missing.
  std::optional<std::filesystem::path> cli;
  // The machines as the last status run reported them; none while not known.
  std::optional<std::vector<SshName>> names;
  std::optional<std::string> message;
  std::optional<SshSwitchRun> switch_run;
  std::optional<StartedAction> status_run;
  bool names_on = false;
  bool show_all = false;
};

// What the section runs with.
struct SshNamesContext {
  ActionRunner runner;
  base::Clock& clock;
  kit::PushToast push_toast;
  // Reads whether the names are on: `ssh_names_on`; tests hand in their own.
  std::function<bool()> read_names_on = ssh_names_on;
  // This device may add access rules.
  bool may_add_rules = false;
};

// Aborts a status run that is going; then, with the tool known and the names on, starts
// "status".
void run_cli_status_check(SshNamesState& state, const SshNamesContext& context);

// With the tool known: clears the message, aborts a status run, and starts "on" or "off" in
// place of a switch run still going.
void set_ssh_names(SshNamesState& state, const SshNamesContext& context, bool on);

// When the section comes into view again: the tool as found now, the names on read again,
// the first names only, the message cleared unless a switch runs, and a status check.
void reset_ssh_names_section(SshNamesState& state, const SshNamesContext& context,
                             std::optional<std::filesystem::path> cli);

// What the person asked of the app in this frame.
struct SshNamesAsked {
  // "Add a rule": the Access page.
  bool show_access = false;
};

// Takes the outcomes of finished runs and draws the section for this frame.
SshNamesAsked show_ssh_names_section(SshNamesState& state, const SshNamesContext& context);

} // namespace quorvel::desktop
