#pragma once
// The Machines page's dialog that adds a machine outside the network by its ID, whole, and the
// pieces of a machine's settings dialog that show its logs, open a terminal under another
// account and check how this computer reaches it. Each writes what the person asked for into
// the record; the page or the dialog's opener acts on it right after drawing.

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view ADD_BY_ID_ID = "add-by-id";
inline constexpr std::string_view ADD_BY_ID_TITLE = "Add a machine by ID";
inline constexpr float ADD_BY_ID_WIDTH = 460;
inline constexpr std::string_view ADD_BY_ID_NOTE =
    "For machines outside your network. On the machine, the first command shows its ID and the "
    "second lets this device in.";
inline constexpr std::string_view SHOW_ID_COMMAND = "quorveld id";
inline constexpr std::string_view TRUST_COMMAND_START = "quorveld trust ";
inline constexpr std::string_view ADD = "Add";

struct AddByIdDialog {
  // This device's endpoint ID, which the machine is told to let in.
  crypto::EndpointId own_id;
  std::string name;
  std::string machine_id;
  bool add = false;
};

// `quorveld trust` with this device's ID in its text form.
std::string trust_command(const crypto::EndpointId& own_id);

// The title, the note, the two commands to copy, the fields "Name" and "Machine ID", then
// "Add", whose click (or Enter while nothing is focused) sets add. There is no Cancel: Escape
// or a click beside the dialog closes it, and then the function returns false.
bool show_add_by_id_dialog(AddByIdDialog& dialog);

inline constexpr std::string_view SHOW_LOGS = "Show logs";
inline constexpr std::string_view SHOW_LOGS_EXPLANATION =
    "What Quorvel's programs wrote there, to find out what went wrong.";
inline constexpr std::string_view OPEN_A_TERMINAL_AS = "Open a terminal as";
// "{}" are the machine's name and the account.
inline constexpr std::string_view TERMINAL_AS_HOVER =
    "A terminal on {} as {}, instead of what the machine chooses";
inline constexpr std::string_view CHECK_THE_CONNECTION = "Check the connection";
inline constexpr std::string_view CHECKING = "Checking…";

// What the pieces keep in a machine's settings dialog.
struct MachineSettingsChoices {
  std::string machine;
  // The accounts the machine lets terminals run as, as the machine names them.
  std::vector<std::string> accounts;
  // The account of the terminal asked for; the opener takes it.
  std::optional<std::string> chosen_account;
  std::string logs_explanation = std::string(SHOW_LOGS_EXPLANATION);
  // Raised by "Show logs"; the dialog clears it once it acted.
  bool show_logs = false;
  // A connection check runs.
  bool checking = false;
  // Set in the frame "Check the connection" was clicked.
  bool check = false;
};

// "Show logs", then the explanation in the muted colour.
void draw_show_logs_piece(MachineSettingsChoices& choices);
// "Open a terminal as", then one button per account on one line; a click makes that account
// the chosen one.
void draw_terminal_as_piece(MachineSettingsChoices& choices);
// "Check the connection", or "Checking…" and greyed while a check runs.
void draw_connection_check_piece(MachineSettingsChoices& choices);

} // namespace quorvel::desktop
