/*
 * Draws the exits parts of the pages and runs the changes behind their buttons. poll_exits drives
 * it: it takes the outcome of a finished action, hands the current asker to the fetch through the
 * shared links, and polls the view. The drawing functions read only the last loaded view and draw
 * nothing without one. Button presses and the rule form share the single exits.action, whose end
 * marks the view due for a reload.
 */
#include "quorvel/desktop/exits/exits_section.h"

#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/rail/page_rail.h"
#include "quorvel/desktop/rule_views/exit_rule_form.h"

#include <imgui.h>

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

constexpr float EXIT_VIA_WIDTH = 260;

// Runs in two steps, making an asker and then loading the view with it; an error from making the
// asker is passed on as it is. Holding the links by shared pointer keeps them alive for a fetch
// that outlasts the ExitsState.
asio::awaitable<base::Result<mesh::ExitsView>> fetch_exits_view(std::shared_ptr<ExitLinks> links) {
  if (!links->asker) {
    co_return base::Error(std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET), base::ErrorKind::NotFound);
  }
  // Copied into this coroutine, so that poll_exits assigning a new asker while make() is suspended
  // doesn't replace the callable being run.
  RulesAskerMaker make = *links->asker;
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  auto loading = mesh::load_exits_view(std::move(*asker), mesh::EXIT_CHANGE_LIMIT);
  co_return co_await std::move(loading);
}

// Administration pages need this device to be an admin's device that knows its own id.
bool admin_pages_allowed(const AppState& state) {
  return is_admin_view(state.session) && state.own_id().has_value();
}

void show_exits_header() {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(EXIT_HEADER.data(), EXIT_HEADER.data() + EXIT_HEADER.size());
  ImGui::SameLine();
  add_help_button(EXITS_TOPIC);
}

// Does nothing while the action still runs. Success closes the form and shows a toast; a failure
// goes into the open form, so what was typed stays, or into a toast when no form is open.
void take_exit_outcome(ExitsState& exits, Toasts& toasts) {
  if (!exits.action) {
    return;
  }
  // One copy serves both checks, so an action that ends between them can't be seen half one way
  // and half the other.
  const ActionSlot::Outcome outcome = exits.action->slot->outcome();
  if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
    toasts.push_success(done->text);
    exits.form.reset();
    exits.action.reset();
    exits.view.mark_due();
  } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    if (exits.form) {
      exits.form->error = failed->text;
    } else {
      toasts.push_failure(kit::make_sentence(failed->text));
    }
    exits.action.reset();
    // The view is reloaded after a failure too, as the failed choice may have rested on a view
    // that is out of date.
    exits.view.mark_due();
  }
}

// Without a way to ask, a press would do nothing at all: say why instead.
bool can_start(AppState& state, const std::optional<RulesAskerMaker>& asker) {
  // Callers dereference the asker only after this returned true.
  if (asker && state.own_id()) {
    return true;
  }
  state.toasts.push_failure(kit::make_sentence(kit::CONTROL_PLANE_NOT_KNOWN_YET));
  return false;
}

// Takes the principals by value, so they live in the coroutine and don't depend on the form, which
// can be closed while the rule is being added.
asio::awaitable<base::Result<std::string>> add_rule_from_form(RulesAskerMaker asker,
                                                              ExitRulePrincipals principals) {
  auto adding = add_exit_rule(std::move(asker), mesh::ExitRuleSpec{std::move(principals.first),
                                                                   std::move(principals.second)});
  co_return co_await std::move(adding);
}

// Needs exits.form to be set. The form stays open while its rule is being added; take_exit_outcome
// later closes it or fills in its error.
void show_exit_rule_form(ExitsState& exits, AppState& state,
                         const std::optional<RulesAskerMaker>& asker,
                         const std::vector<std::string>& exit_names) {
  ExitRuleForm& form = *exits.form;
  kit::add_labeled_text_field(EXIT_RULE_WHO, form.who, EXIT_RULE_WHO_HINT);
  kit::add_muted_text(EXIT_RULE_THROUGH);
  // The entry for any exit comes first, so the picker has a choice even when no approved exit has
  // a known device name.
  std::vector<kit::Choice<std::string>> choices{{std::string(), std::string(ANY_EXIT)}};
  for (const std::string& name : exit_names) {
    choices.push_back({name, name});
  }
  const auto chosen = std::ranges::find(choices, form.through, &kit::Choice<std::string>::value);
  const std::string shown = chosen != choices.end() ? chosen->label : std::string(ANY_EXIT);
  kit::pick_with_search<std::string>(EXIT_VIA_PICKER, EXIT_VIA_WIDTH, form.through, shown, choices);
  if (form.error) {
    kit::add_colored_label(*form.error, kit::AMBER);
  }
  std::optional<ExitRulePrincipals> pending;
  bool cancelled = false;
  // Reports back through pending and cancelled, which are read just below.
  draw_exit_rule_form_buttons(
      ExitRuleFormRow{exits_busy(exits), form.who, form.through, form.error, pending, cancelled});
  if (cancelled) {
    // This ends the life of the object that form refers to, so nothing after it may touch form.
    exits.form.reset();
    return;
  }
  // can_start comes second because it pushes a toast when it says no; asked first, it would do so
  // on each draw.
  if (pending && can_start(state, asker)) {
    // Clears the error of the last attempt, so it isn't shown beside the one now running.
    form.error.reset();
    replace_action(exits.action,
                   start_action(state.runtime, add_rule_from_form(*asker, std::move(*pending)),
                                state.repaint));
  }
}

} // namespace

// The fetch captures a copy of the links pointer, not this object. Members are initialised in the
// order of their declaration, so links has to be declared before view for the copy to be a filled
// one.
ExitsState::ExitsState()
    : links(std::make_shared<ExitLinks>()),
      view([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_exits_view(links);
      }) {}

void reset_exits(ExitsState& exits) {
  if (exits.action) {
    // Has to precede the reset, which drops the handle needed to abort the task.
    exits.action->task.abort();
  }
  exits.action.reset();
  exits.form.reset();
  exits.view.reset();
}

// Turns false as soon as the action ends, even before take_exit_outcome has cleared it away.
bool exits_busy(const ExitsState& exits) {
  return exits.action && std::holds_alternative<ActionSlot::Running>(exits.action->slot->outcome());
}

// The outcome is taken before the admin check, so a finished action is still reported when this
// device has just lost its admin view.
void poll_exits(ExitsState& exits, const PageContext& context) {
  AppState& state = context.state;
  take_exit_outcome(exits, state.toasts);
  if (!admin_pages_allowed(state)) {
    // Dropping the view also hides the sections, since they draw only from a loaded one.
    exits.view.reset();
    return;
  }
  // Set before the poll below, so a fetch started there finds the current asker.
  exits.links->asker = context.rules_asker;
  // Without a way to ask the rules a fetch could only fail.
  if (!context.rules_asker) {
    // Leaves a view loaded earlier in place, so it can still be drawn.
    return;
  }
  const LoaderView frame = page_loader_view(state, context.frame, std::chrono::steady_clock::now());
  exits.view.poll(frame, page_loader_runtime(state));
}

// Only starts the work; the result arrives later through take_exit_outcome on a following poll.
void start_exit_choice(ExitsState& exits, AppState& state,
                       const std::optional<RulesAskerMaker>& asker, ExitPress choice) {
  if (!can_start(state, asker)) {
    return;
  }
  replace_action(
      exits.action,
      start_action(state.runtime, run_exit_choice(*asker, std::move(choice)), state.repaint));
}

namespace {

// The loaded view's exit state of `machine`, or none.
std::optional<ExitOfferState> loaded_exit_state(const ExitsState& exits,
                                                const crypto::EndpointId& machine) {
  if (!exits.view.value()) {
    return std::nullopt;
  }
  return exit_offer_state(*exits.view.value(), machine);
}

// Needs a loaded view, which it dereferences unchecked. Both callers have that from
// loaded_exit_state, which gives a state only when a view is there.
void draw_exit_buttons(ExitsState& exits, AppState& state, const proto::Device& machine,
                       const std::optional<RulesAskerMaker>& asker, const ExitOfferState& exit) {
  // Read once for the whole row, so a press on one button greys out the others from the next draw
  // on.
  const bool busy = exits_busy(exits);
  bool first = true;
  for (const ExitButton& button : exit_state_buttons(exit, exits.view.value()->signed_rules)) {
    if (!first) {
      ImGui::SameLine();
    }
    first = false;
    if (kit::add_enabled_button(!busy, kit::NO_ICON, button.label, kit::SECONDARY_BUTTON).clicked) {
      // The number matters for TakeBack and TryFirst only; exit_change_of ignores it for Approve
      // and Refuse.
      start_exit_choice(exits, state, asker,
                        ExitPress{button.operation, machine.id, machine.name, exit.number});
    }
  }
}

} // namespace

void show_exit_state(ExitsState& exits, AppState& state, const proto::Device& machine,
                     const std::optional<RulesAskerMaker>& asker) {
  const std::optional<ExitOfferState> exit = loaded_exit_state(exits, machine.id);
  if (!exit) {
    return;
  }
  // The return above lies before this push, which keeps PushID and PopID paired.
  ImGui::PushID("exit-state");
  show_exits_header();
  const ExitStateLine line = exit_state_line(*exit, *exits.view.value());
  kit::add_colored_label(line.text, line.colour);
  draw_exit_buttons(exits, state, machine, asker, *exit);
  ImGui::PopID();
}

// Unlike show_exit_state, pushes no id scope, so the caller's scope has to tell apart equal
// buttons of different machines.
void show_exit_buttons(ExitsState& exits, AppState& state, const proto::Device& machine,
                       const std::optional<RulesAskerMaker>& asker) {
  if (const std::optional<ExitOfferState> exit = loaded_exit_state(exits, machine.id)) {
    draw_exit_buttons(exits, state, machine, asker, *exit);
  }
}

void show_exits_section(ExitsState& exits, AppState& state,
                        const std::optional<RulesAskerMaker>& asker) {
  if (!exits.view.value()) {
    return;
  }
  // Refers into the loaded view for the rest of the drawing. Presses made below change the action
  // and the form, not the view, so the reference and the loop over its rules stay valid.
  const mesh::ExitsView& view = *exits.view.value();
  if (view.exits.empty() && view.rules.empty()) {
    return;
  }
  ImGui::PushID("exits-section");
  kit::add_heading(INTERNET_THROUGH_EXITS);
  ImGui::SameLine();
  add_help_button(EXITS_TOPIC);
  kit::add_muted_text(EXITS_SECTION_NOTE);
  // Reached with no rules only if at least one exit is approved, as the return above covers both
  // lists being empty.
  if (view.rules.empty()) {
    kit::add_muted_text(NOBODY_YET);
  }
  const bool busy = exits_busy(exits);
  for (const mesh::ExitRule& rule : view.rules) {
    // The remove buttons all carry the same label; the rule's id keeps them apart for ImGui.
    ImGui::PushID(static_cast<int>(rule.id));
    const std::string sentence = exit_rule_sentence(rule.spec);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(sentence.data(), sentence.data() + sentence.size());
    ImGui::SameLine();
    if (kit::add_enabled_button(!busy, kit::NO_ICON, REMOVE_EXIT_RULE, kit::SECONDARY_BUTTON)
            .clicked) {
      // Machine and name stay blank, as exit_change_of reads only the number for RemoveRule.
      start_exit_choice(exits, state, asker,
                        ExitPress{ExitOperation::RemoveRule, {}, std::string(), rule.id});
    }
    ImGui::PopID();
  }
  if (!exits.form) {
    if (kit::add_accent_text_button(ADD_RULE_FOR_EXITS).clicked) {
      // The form itself first appears on the next draw, through the other branch.
      exits.form = ExitRuleForm{};
    }
  } else {
    show_exit_rule_form(exits, state, asker, approved_exit_names(view, state.session.devices));
  }
  ImGui::PopID();
}

// A failure to make the asker ends the action before any change is sent. The text returned on
// success is what the toast shows.
asio::awaitable<base::Result<std::string>> run_exit_choice(RulesAskerMaker asker,
                                                           ExitPress choice) {
  base::Result<mesh::RulesAsker> made = co_await asker();
  if (!made) {
    co_return std::move(made.error());
  }
  auto changing = mesh::run_exit_change(std::move(*made), exit_change_of(std::move(choice)));
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<std::string>> add_exit_rule(RulesAskerMaker asker,
                                                         mesh::ExitRuleSpec rule) {
  base::Result<mesh::RulesAsker> made = co_await asker();
  if (!made) {
    co_return std::move(made.error());
  }
  // Built before the rule is moved away in the call below.
  const std::string sentence = exit_rule_sentence(rule);
  auto adding =
      mesh::add_exit_rule_signed(std::move(*made), std::move(rule), mesh::EXIT_CHANGE_LIMIT);
  base::Result<mesh::ExitRule> added = co_await std::move(adding);
  if (!added) {
    co_return std::move(added.error());
  }
  // The text repeats the rule as asked for; the rule that came back serves only to tell success
  // from failure.
  co_return std::string(EXIT_RULE_ADDED_PREFIX) + sentence;
}

} // namespace quorvel::desktop
