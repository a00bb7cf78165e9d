#pragma once
// The dialog that brings another computer into the network, or this one. Before a ticket
// exists it offers "This computer" and the making of a join ticket; once the ticket action has
// returned a ticket it shows that ticket inside three ready commands, each with its copy
// button, and "Done". The Machines page keeps the draft while the dialog is open and acts on
// what the body asks right after drawing it:
//
//     each frame   take_add_machine_outcome(draft)            the ticket or the failure lands
//                  show_add_machine_dialog(...) -> AddMachineAsked
//                  close: the draft goes; add_this_computer: `AddThisComputer` is queued;
//                  add_by_id: "add-by-id" opens with an empty form and this dialog closes

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/dialog_pieces.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ADD_MACHINE_ID = "add-machine";
inline constexpr std::string_view ADD_MACHINE_TITLE = "Add a machine";
inline constexpr float ADD_MACHINE_WIDTH = 560;
inline constexpr std::string_view THIS_COMPUTER_CARD = "This computer";
inline constexpr std::string_view THIS_COMPUTER_DESCRIPTION = "Reach it from your other devices.";
inline constexpr std::string_view ANOTHER_MACHINE_NOTE =
    "For another machine, create a ticket that lets it join. It expires in 24 hours.";
inline constexpr std::string_view SAME_TICKET_CHOICE = "Use the same ticket for several machines";
inline constexpr std::string_view TICKET_COMMANDS_NOTE =
    "With the app on it: sign in there and choose “Add this computer”. Without the app, run one "
    "of these on it.";
inline constexpr std::string_view LINUX_WITH_QUORVEL = "Linux or macOS, with Quorvel installed";
inline constexpr std::string_view LINUX_WITHOUT_QUORVEL = "Linux or macOS, without it";
inline constexpr std::string_view WINDOWS_POWERSHELL = "Windows, in an administrator PowerShell";

// The dialog's state while it is open.
struct AddMachineDraft {
  // "Use the same ticket for several machines"; a running action keeps the value it started
  // with.
  bool reusable = false;
  // The running ticket action; its outcome is taken, and the slot emptied, once it ended.
  std::optional<StartedAction> task;
  // The join ticket's text ("qvj…"), once made.
  std::optional<std::string> ticket;
  // Why the last attempt failed.
  std::optional<std::string> error;
};

// What the body asks of the page in one frame.
struct AddMachineAsked {
  bool close = false;
  bool add_this_computer = false;
  bool add_by_id = false;
  friend bool operator==(const AddMachineAsked&, const AddMachineAsked&) = default;
};

// A finished action's ticket goes into `ticket`, a failed one's text into `error`, each
// replacing what was there, and the slot is emptied; a running action changes nothing.
void take_add_machine_outcome(AddMachineDraft& draft);

// One ready command for the new machine and what it is for.
struct JoinCommand {
  std::string_view caption;
  std::string command;
  friend bool operator==(const JoinCommand&, const JoinCommand&) = default;
};

// Where this build's installers and install scripts ("install.sh", "install.ps1") of the
// latest release are published; a setting of the build.
std::string_view download_base();

// The three commands that join a machine with `ticket`, in the order the dialog shows them:
// with Quorvel installed, on Linux or macOS without it, on Windows. `base` is where the install
// scripts are.
std::array<JoinCommand, 3> join_commands(std::string_view ticket, std::string_view base);

// The body inside the modal window, which has drawn the title; `width` is the modal's. `create`
// makes a ticket with the app's network session; absent while there is none, and "Create
// ticket" then says so in the error note.
AddMachineAsked show_add_machine_body(float width, AddMachineDraft& draft,
                                      const ActionRunner& runner,
                                      const std::optional<kit::CreateTicket>& create);

// The modal window "add-machine" with the body; a use of the window's own close control asks
// for `close`.
AddMachineAsked show_add_machine_dialog(AddMachineDraft& draft, const ActionRunner& runner,
                                        const std::optional<kit::CreateTicket>& create);

} // namespace quorvel::desktop
