#pragma once
// The Joining and Relays tabs of the Network page: one state for both, kept as long as the app
// runs. Each frame, in this order: the loader is polled (it loads again after 20 s, after a
// frame in which neither tab was drawn, on a change of connection or node, and after a
// change's success); a change's outcome is taken (a success closes the dialog and shows a green
// toast; a failure goes into the open dialog's error line, else a red toast); the load notice;
// the tab's cards; the one dialog, whose confirmation starts its change and whose closing aborts
// what it started.
//
//     frame:  show_joining_tab / show_relays_tab (state, context)

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/joining_relays/joining_relays_actions.h"
#include "quorvel/desktop/joining_relays/network_sections_load.h"
#include "quorvel/desktop/loaders/loader.h"

#include "quorvel/proto/control_reply.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view ENTER_THE_RELAY = "enter the relay";
inline constexpr std::string_view ADD_OWN_RELAY_FIRST =
    "Add a relay of your own (quorvel-relay) first: only then can devices use nothing else";
inline constexpr std::string_view SETTINGS_OF_THE_NETWORK = "the settings of the network";
inline constexpr std::uint64_t MAKE_KEY_START_SECS = 86400;

struct MakeKeyDialog {
  // The made key, shown once.
  std::optional<std::string> key_text;
  std::uint64_t lifetime_secs = MAKE_KEY_START_SECS;
  bool for_machines = true;
  bool admins = false;
  bool many_times = false;
  bool copied = false;
};
struct RevokeDialog {
  proto::JoinKeyInfo join_key;
};
struct OwnRelayDialog {
  std::string relay_text;
  bool move_anyway = false;
};
struct ServerRelaysDialog {};
struct CompanySignInDialog {
  CompanySignInForm form;
  // The secret's field, whose editing buffers are wiped when the dialog closes.
  unsigned int secret_field = 0;
};
struct SignInOffDialog {};
using NetworkDialog = std::variant<MakeKeyDialog, RevokeDialog, OwnRelayDialog, ServerRelaysDialog,
                                   CompanySignInDialog, SignInOffDialog>;

// A change of the tabs, given this device's asker when it starts.
using SectionsChange =
    std::function<boost::asio::awaitable<base::Result<std::string>>(mesh::RulesAsker asker)>;

struct NetworkSections {
  NetworkSections();
  // What the loader's fetch asks with: the context's, set before each poll.
  std::shared_ptr<std::optional<RulesAskerMaker>> asker;
  Loader<NetworkSectionsData> loader;
  // The sections' error line: the open dialog shows it, else the How long access lasts card.
  std::optional<std::string> error;
  // The typed days not saved yet.
  std::optional<std::string> days;
  std::optional<NetworkDialog> dialog;
  std::optional<StartedAction> action;
  std::optional<StartedAction> key_action;
};

// The tabs' frame, for the Joining tab and for the Relays tab.
void show_joining_tab(NetworkSections& sections, PageContext& context);
void show_relays_tab(NetworkSections& sections, PageContext& context);

// Either tab (2 Joining, 3 Relays) at `now` on the loader's clock.
void show_network_sections(NetworkSections& sections, PageContext& context, int tab,
                           std::chrono::steady_clock::time_point now);

// The parts of the frame, in their order.
//
// Takes the change's outcome (in `action`) and the make-key outcome (in `key_action`) once.
void take_sections_outcomes(NetworkSections& sections, Toasts& toasts);
// Opens `dialog` in place of the one open, the error line cleared.
void open_sections_dialog(NetworkSections& sections, NetworkDialog dialog);
// The dialog closed: it is dropped, the changes it may have started aborted, the error cleared.
void close_sections_dialog(NetworkSections& sections);
// Starts `change` into `action` (or `key_action`), aborting the change held there. Without a
// control plane nothing starts and CONTROL_PLANE_NOT_KNOWN is said: in the open dialog, else
// as a red toast.
void start_sections_change(NetworkSections& sections, PageContext& context, SectionsChange change,
                           bool make_key = false);
// The change that the open dialog's confirmation starts, or the refusal of its input (which
// goes into the error line); none without a dialog. `loaded` is the value shown.
struct SectionsStart {
  SectionsChange change;
  bool make_key = false;
};
std::optional<SectionsStart> confirmed_dialog_change(NetworkSections& sections,
                                                     const NetworkSectionsData* loaded);
// The lifetimes the make-key dialog offers (an admins' key is offered neither 30 days nor
// never); a lifetime not offered falls back to a day.
struct KeyLifetime {
  std::string_view label;
  std::uint64_t secs = 0;
};
std::vector<KeyLifetime> key_lifetimes(bool makes_admins);
void fit_key_lifetime(MakeKeyDialog& dialog);

} // namespace quorvel::desktop
