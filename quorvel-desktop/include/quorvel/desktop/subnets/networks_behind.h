#pragma once
// The networks behind machines as an admin's device shows them on the Machines page: the
// "Networks behind it" section of a machine's panel, the "add-network" dialog it opens, and what
// their background actions left, taken once per frame whatever page is shown.
//
//     panel drawn      the subnets view polled (loaded on first use, after every decision,
//                      on another node or connection, and after 20 s)
//     row button       decide_subnet (one per panel; a new press aborts the one before)
//     "Add a network"  the dialog with the suggested network; "Add this network" runs the
//                      offer (one per dialog), its failure stays in the dialog
//     every frame      a decision or an offer that ended becomes a toast (a failed offer
//                      stays in its dialog) and the view is due again; out of a network the
//                      view is dropped
//
// Window thread only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/loaders/loader.h"
#include "quorvel/desktop/subnets/subnet_actions.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/proto/device.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view NETWORKS_BEHIND_IT = "Networks behind it";
inline constexpr std::string_view NETWORKS_BEHIND_TOPIC = "Networks behind machines";
inline constexpr std::string_view WHO_DECIDES_TOPIC = "Who decides";
inline constexpr std::string_view ADD_A_NETWORK = "Add a network";
inline constexpr std::string_view NO_NETWORKS_BEHIND =
    "Reach printers, cameras and servers in the network of this machine through it.";
inline constexpr std::string_view THE_NETWORK = "the network";
inline constexpr std::string_view REACH_THROUGH_MACHINE =
    "Your devices then reach the computers, printers and cameras in that network through this "
    "machine. They need no Quorvel.";
inline constexpr std::string_view HOW_DOES_IT_WORK = "How does it work?";
inline constexpr std::string_view NETWORK_NEEDS_SIGNED_RULES =
    "This needs signed rules, so that nobody but an admin can open a network.";
inline constexpr std::string_view WHAT_ARE_SIGNED_RULES = "What are signed rules?";
inline constexpr std::string_view NETWORK_OR_ADDRESS = "Network or address";
inline constexpr std::string_view NETWORK_HINT = "192.168.1.0/24";
inline constexpr std::string_view ADMINS_MAY_USE_ALL = "Admins may use all of it";
inline constexpr std::string_view MORE_RULES_UNDER_ACCESS = "More rules can be added under Access.";
inline constexpr std::string_view MACHINE_IS_OFFLINE = "This machine is offline.";
inline constexpr std::string_view NO_RULE_TO_RUN_COMMANDS =
    "No rule lets you run commands on this machine. Run \u201cquorveld subnet offer\u201d there "
    "instead.";

// What the actions ask through; the page sets it each frame, the loader's fetch reads it.
struct SubnetLinks {
  std::optional<RulesAskerMaker> asker;
};

struct NetworksBehind {
  NetworksBehind();

  std::shared_ptr<SubnetLinks> links;
  Loader<mesh::SubnetsOverview> view;
  // The add-network dialog while it is open; its machine is the one it is for.
  std::optional<AddNetworkDialog> dialog;
  std::string network_text;
  // What the running offer says once it went through.
  std::string offer_sentence;
  // The decision started from a panel's row, at most one.
  std::optional<StartedAction> decision;
};

// What the section and the dialog read of the app this frame.
struct NetworksBehindView {
  AppState& state;
  std::shared_ptr<const mesh::DeviceKey> key;
  std::optional<RulesAskerMaker> rules_asker;
};

// Starts `job`, aborting a decision still running; without this device's id or a way to ask
// the rules, a red toast says so instead.
void start_subnet_decision(NetworksBehind& behind, SubnetDecisionJob job,
                           const NetworksBehindView& view);
// A decision started from a panel or a card still runs.
bool subnet_decision_running(const NetworksBehind& behind);

// The panel's section for `machine`, drawn only while the view holds a value. True when the
// panel is to close ("Add a rule" queues the Access page, "Add a network" opens the dialog).
bool show_networks_behind_section(NetworksBehind& behind, const proto::Device& machine,
                                  const NetworksBehindView& view);

// The dialog for the machine it was opened for; `machine` is that machine as the page lists it
// now, or null when it left the list. Without it, or before the view is loaded, the dialog
// closes.
void show_network_behind_dialog(NetworksBehind& behind, const proto::Device* machine,
                                const NetworksBehindView& view);

// The dialog's body for `machine` (see show_network_behind_dialog).
void show_add_network_form(NetworksBehind& behind, const proto::Device& machine, bool rules_signed);

// Once per frame: the decision that ended as a toast (a failure made a sentence), the offer
// that ended as a toast that closes the dialog or as its failure kept in the dialog, the view
// due again after either; out of a network the view is dropped.
void poll_networks_behind(NetworksBehind& behind, AppState& state);

// The view's poll for the page's frame, with the asker the page has now.
void poll_subnets_view(NetworksBehind& behind, const PageContext& context);

} // namespace quorvel::desktop
