#pragma once
// Exits for internet traffic as an admin's device shows them: a machine's exit state in its
// panel (`show_exit_state`) and the Access page's "Internet through exits" (`show_exits_section`),
// both reading one loaded `mesh::ExitsView`:
//
//     each frame shown   poll_exits: the ended action as a toast (or the form's error line),
//                        outside the administration pages the view dropped, else the loader
//     a state's button   run_exit_choice (one action at a time: a new one aborts the old)
//     the form's "Add"   add_exit_rule, a signed change of the rules
//
// Window thread only; the loads and actions run on the app's runtime.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/exits/exit_states.h"
#include "quorvel/desktop/loaders/loader.h"

#include "quorvel/mesh/exits/exit_changes.h"

#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view INTERNET_THROUGH_EXITS = "Internet through exits";
inline constexpr std::string_view EXITS_SECTION_NOTE =
    "Who may send all their internet traffic through which machines.";
inline constexpr std::string_view NOBODY_YET = "Nobody yet.";
inline constexpr std::string_view ADD_RULE_FOR_EXITS = "Add a rule for exits";
inline constexpr std::string_view EXIT_RULE_WHO = "Who";
inline constexpr std::string_view EXIT_RULE_WHO_HINT =
    "A device name, tag:laptop, role:member, user:EMAIL or *";
inline constexpr std::string_view EXIT_RULE_THROUGH = "Through";
inline constexpr std::string_view EXIT_VIA_PICKER = "exit-via";
inline constexpr std::string_view ANY_EXIT = "Any exit";
inline constexpr std::string_view REMOVE_EXIT_RULE = "Remove";

// The form "Add a rule for exits".
struct ExitRuleForm {
  std::string who;
  // The chosen exit's name; empty for "Any exit".
  std::string through;
  std::optional<std::string> error;
};

// What the loader's fetch asks through; set each frame from the page.
struct ExitLinks {
  std::optional<RulesAskerMaker> asker;
};

struct ExitsState {
  ExitsState();

  std::shared_ptr<ExitLinks> links;
  Loader<mesh::ExitsView> view;
  std::optional<ExitRuleForm> form;
  // The exit action that runs, at most one.
  std::optional<StartedAction> action;
};

// Out of the network: the action aborted, the view and the form dropped.
void reset_exits(ExitsState& exits);

// The exit action runs.
bool exits_busy(const ExitsState& exits);

// Once per frame in which exits are shown, before drawing: the ended action's outcome (a
// failure becomes the open form's error, or a red toast; a success closes the form, toasts and
// loads again), then, outside the administration pages, the view dropped, else the loader.
void poll_exits(ExitsState& exits, const PageContext& context);

// Starts `choice`, aborting an action that still runs. Without a way to ask the rules, a red
// toast says that the control plane is not known yet.
void start_exit_choice(ExitsState& exits, AppState& state,
                       const std::optional<RulesAskerMaker>& asker, ExitPress choice);

// The exit part of `machine`'s details: drawn only with a loaded view and an exit state.
void show_exit_state(ExitsState& exits, AppState& state, const proto::Device& machine,
                     const std::optional<RulesAskerMaker>& asker);

// The buttons of `machine`'s exit state alone (the Machines page's card of an exit offer):
// drawn only with a loaded view and an exit state.
void show_exit_buttons(ExitsState& exits, AppState& state, const proto::Device& machine,
                       const std::optional<RulesAskerMaker>& asker);

// "Internet through exits": drawn only with a loaded view that has an approved exit or a rule.
void show_exits_section(ExitsState& exits, AppState& state,
                        const std::optional<RulesAskerMaker>& asker);

// The press as its change; its success text or its failure.
boost::asio::awaitable<base::Result<std::string>> run_exit_choice(RulesAskerMaker asker,
                                                                  ExitPress choice);

// The rule as a signed change; "Rule added: " and the rule's sentence.
boost::asio::awaitable<base::Result<std::string>> add_exit_rule(RulesAskerMaker asker,
                                                                mesh::ExitRuleSpec rule);

} // namespace quorvel::desktop
