#pragma once
// The Machines page, the app's first: the network's machines as cards or, when there are many,
// as a compact list, the machines saved by ID outside the network, and around them the header
// with its counts and actions, the note while the control plane is out of reach, the offers
// that wait for an admin, and the page's dialogs ("add-by-id", "edit-machine").
//
//     frame:  the list cache brought up to date (only on a new device list or search)
//             draw_machines(page, view) -> MachinesAsked -> apply_machines_asked(page, ...)
//     "Add"   the ID parsed, else a red toast and the dialog stays; the saved list replaced in
//             memory, then hosts.toml written; a failed write is a red toast, the list stays
//
// Window thread only.

#include "quorvel/desktop/admin_actions/waiting_devices.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/dialogs/machine_dialogs.h"
#include "quorvel/desktop/logs/log_viewer.h"
#include "quorvel/desktop/machines/add_machine_dialog.h"
#include "quorvel/desktop/machines/join_request_card.h"
#include "quorvel/desktop/machines/machine_card.h"
#include "quorvel/desktop/machines/machine_details.h"
#include "quorvel/desktop/machines/machine_list.h"
#include "quorvel/desktop/run_as/run_as_section.h"
#include "quorvel/desktop/saved_machines/hosts_file.h"
#include "quorvel/desktop/subnets/networks_behind.h"
#include "quorvel/desktop/subnets/subnet_rows.h"
#include "quorvel/desktop/who_decides/who_decides_tab.h"

#include "quorvel/proto/network_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view MACHINES_TITLE = "Machines";
inline constexpr std::string_view MACHINES_RECONNECTING_NOTE =
    "Reconnecting to the control plane. Machines still work; their status here may be out of "
    "date.";
inline constexpr std::string_view ADD_MACHINE = "Add machine";
inline constexpr std::string_view ADD_BY_ID = "Add by ID";
inline constexpr std::string_view APP_LOGS_HERE = "Logs of this app on this computer";
inline constexpr std::string_view MACHINES_SEARCH_HINT = "Search name, address or tag";
inline constexpr float MACHINES_SEARCH_WIDTH = 230;
inline constexpr float MACHINES_SEARCH_HEIGHT = 32;
inline constexpr std::string_view NO_MACHINE_MATCHES = "Nothing matches \u201c{}\u201d.";
inline constexpr std::string_view NOT_IN_LIST_YET = "This computer is not in the list yet";
inline constexpr std::string_view NOT_IN_LIST_YET_DETAIL =
    "Add it to open its shells, files and screen from your other devices.";
inline constexpr std::string_view OUTSIDE_YOUR_NETWORK = "Outside your network";
inline constexpr std::string_view OUTSIDE_YOUR_NETWORK_DETAIL =
    "Machines that trust this device directly, saved by ID.";
inline constexpr std::string_view MACHINES_EMPTY_TITLE = "No machines yet";
inline constexpr std::string_view START_WITH_THIS_COMPUTER =
    "Start with this computer, or add another one.";
inline constexpr std::string_view JOIN_OR_ADD_BY_ID = "Join a network, or add a machine by its ID.";
inline constexpr std::string_view ADMIN_GIVES_ACCESS =
    "Machines an admin gives you access to appear here.";
inline constexpr std::string_view ADD_ANOTHER_MACHINE = "Add another machine";
inline constexpr std::string_view NETWORK_OFFER_DETAIL =
    "People can then reach computers in that network through this machine, as far as a rule "
    "under Access allows it. Approve it if you know this network.";
inline constexpr std::string_view EXIT_OFFER_DETAIL =
    "Devices that a rule under Access names could then send their internet traffic through this "
    "machine, as if they were where it is. Approve it if that is what you want.";
inline constexpr std::string_view NEEDS_SIGNED_RULES =
    "This needs rules that admins sign. Turn that on under Network, Who decides.";
inline constexpr std::string_view EXIT_OFFER_TITLE = "{} offers to be an exit";
inline constexpr std::string_view COULD_NOT_SAVE_MACHINES = "Could not save machines: {}";
inline constexpr std::string_view EDIT_MACHINE_ID = "edit-machine";
inline constexpr float EDIT_MACHINE_WIDTH = 520;

// The offers that wait for an admin, as their loaders left them.
struct MachineOffers {
  std::vector<mesh::Approval> approved_networks;
  std::vector<proto::SubnetOffer> offered_networks;
  std::vector<proto::ExitOffer> exit_offers;
  std::vector<proto::EndpointId> approved_exits;
  bool rules_signed = false;
};

// The machine whose details are open.
struct EditMachineDialog {
  std::string title;
  MachineDetails details;
};

// The answer to a waiting device that runs, and the device it is for.
struct RunningAnswer {
  crypto::EndpointId device;
  StartedAction action;
};

// What the page keeps between frames, until the app ends.
struct MachinesPage {
  static constexpr Page PAGE = Page::Machines;
  // As typed into the header; kept across page switches.
  std::string search;
  // "Not now" was chosen on the notice about this computer.
  bool this_computer_not_now = false;
  MachineListCache list;
  MachineOffers offers;
  // "Add a machine" while it is open.
  std::optional<AddMachineDraft> add_machine;
  std::optional<AddByIdDialog> add_by_id;
  std::optional<EditMachineDialog> edit_machine;
  // Its outcome is a toast.
  std::optional<RunningAnswer> answering;
  // The logs of this app or of one machine, as the header's button or a machine asked for them.
  std::optional<LogViewer> log_viewer;
  // The networks behind machines: the panel's section, its dialog and their actions.
  NetworksBehind networks_behind;
  ExitsState exits;
  // The accounts for commands, for an admin's device.
  RunAsPageState run_as;
  RulesNotices rules_notices;
};

// What the frame reads besides the page.
struct MachinesView {
  AppState& state;
  // The signed rules' notices under the header; none draws nothing.
  std::function<void()> rules_notices;
  std::span<const Host> saved;
  // This device manages the network as an admin.
  bool admin_view = false;
  // This computer's own agent is not a machine of the network yet.
  bool this_computer_addable = false;
  std::uint64_t now_ms = 0;
  crypto::EndpointId own_id;
  std::shared_ptr<const mesh::DeviceKey> key;
  std::optional<RulesAskerMaker> rules_asker;
  // Makes a machine's join ticket; none without a network session.
  std::optional<kit::CreateTicket> create_ticket;
  // The devices that wait for a yes as this device sees them: from the signed rules when the
  // network has them, else the control plane's pending devices on an admin's device.
  std::vector<WaitingDevice> waiting;
};

// What the person asked for in one frame.
struct MachinesAsked {
  // The saved machine at this place is to be forgotten.
  std::optional<std::size_t> forget;
  // "Add" of "Add a machine by ID" was pressed with the dialog's fields.
  std::optional<AddByIdDialog> add_by_id;
  std::optional<MachineLogsAsked> machine_logs;
  bool app_logs = false;
  // "Approve" (true) or "Refuse" of a waiting device.
  std::optional<std::pair<WaitingDevice, bool>> answer;
  // A change of the accounts for commands.
  std::optional<RunAsStart> run_as;
};

// The saved machine the "add-by-id" form makes: the id field trimmed and parsed (it fails with
// the parse error, kind InvalidInput), named by the trimmed name field or else the id's short
// form.
base::Result<Host> host_from_add_by_id(std::string_view machine_id, std::string_view name);

// `host` at the end of `saved`, in place of every entry with the same endpoint text.
void replace_saved_machine(std::vector<Host>& saved, Host host);

// Writes `saved` into hosts.toml of `folder`; a failure is the toast "Could not save machines: "
// with the error and its causes, and `saved` is kept as it is.
void save_machines(const std::filesystem::path& folder, std::span<const Host> saved,
                   Toasts& toasts);

// A device that waits for a yes, as its card shows it: named by its person's e-mail, with the
// check code of its id.
JoinRequest join_request_of(const WaitingDevice& device);

// The page's "Approve" (`approve`) or "Refuse" of `device`, asked with what `make_asker` gives
// at the start: a device waiting in signed rules is answered there, its entry taken from the
// rules brought current; any other through the control plane. Fails as
// `admit_or_refuse_waiting_device` and bringing the rules current do.
boost::asio::awaitable<base::Result<std::string>>
answer_waiting_device(RulesAskerMaker make_asker, WaitingDevice device, bool approve);

// Whether the session's phase is the one in which the reconnecting note shows.
bool shows_reconnecting_note(const SessionPhase& phase);

// The header's search field over `search`, which it edits in place, in its 230 by 32 area.
void add_machine_search_field(std::string& search);

// The header's actions: "Add machine" for an admin's device in a network, else "Add by ID"
// (which opens its dialog with empty fields); the logs of this app; from four machines the
// search.
void draw_machines_header_actions(MachinesPage& page, bool may_add_machines, std::size_t machines,
                                  bool& app_logs);

// "Add a machine" anew: a ticket action still running for the dialog before is stopped and its
// state dropped.
void open_add_machine(MachinesPage& page);

// The page's frame: header, note, body and dialogs.
MachinesAsked draw_machines(MachinesPage& page, const MachinesView& view);
void apply_machines_asked(MachinesPage& page, MachinesAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(MachinesPage& page, PageContext& context);
// Every frame, whatever page is shown: what the networks' actions left.
void settle_page(MachinesPage& page, PageContext& context);
// After this device left its network: its dialogs about the network close, and a ticket or an
// answer still running stops.
void network_left(MachinesPage& page, PageContext& context);

} // namespace quorvel::desktop
