/*
 * Draws the page about the agent on this computer from the state that the panel code maintains.
 * show_local_agent_page first deals with the cases that have only one line to show, such as no
 * program, no answer yet or a change under way, and draws the full page only after those. Clicks
 * do not change the agent directly: they open a dialog, raise a flag for others to act on or, for
 * the internet exit, start a task. The outcome of that task is picked up in a later frame.
 */
#include "quorvel/desktop/agent_page/local_agent_page.h"

#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/agent_rows.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/sentences.h"

#include <fmt/format.h>
#include <imgui.h>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// The old error is cleared with a new attempt, and the form starts empty, so nothing from an
// earlier dialog is carried over.
void open_turn_on(AgentPanelState& state) {
  state.last_error.reset();
  state.dialog = AgentOnForm{};
}

// The services are taken by value, so the copy lives in the coroutine for as long as the change
// runs, whatever becomes of the page.
asio::awaitable<base::Result<void>> change_exit(AgentServices services, bool offer) {
  co_return co_await services.change(AgentExit{offer});
}

void show_exit_outcome(AgentPanelState& state, const kit::PushToast& push_toast) {
  if (!state.exit_task) {
    return;
  }
  ActionSlot::Outcome outcome = state.exit_task->slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return;
  }
  // Cleared before the outcome is looked at, so it is announced once and the buttons work again.
  // The outcome is a copy of its own, which keeps the failure text valid after this.
  state.exit_task.reset();
  if (auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    push_toast(kit::make_sentence(failed->text), kit::RED, kit::FAILURE_TOAST_SECONDS);
    return;
  }
  // Only a change that went through asks for a new read; after a failure the last picture stands.
  read_agent_again(state);
  push_toast(std::string(kit::SAVED), kit::GREEN, kit::SUCCESS_TOAST_SECONDS);
}

void show_address_line(const PrivateAddress& address) {
  // An address in neither of these two states draws no line at all.
  if (const auto* known = std::get_if<proto::IpAddress>(&address)) {
    kit::add_muted_text(fmt::format(fmt::runtime(REACHED_AT_FORMAT), known->to_string()));
  } else if (std::holds_alternative<PrivateAddressSilent>(address)) {
    kit::add_muted_text(ADDRESS_DOES_NOT_ANSWER);
  }
}

void show_offers(AgentPanelState& state, const AgentServices& services,
                 const ActionRunner& runner) {
  kit::space_of(6);
  kit::add_colored_label(NETWORKS_BEHIND, kit::TEXT);
  ImGui::SameLine();
  add_help_button(NETWORKS_BEHIND_HELP);
  kit::add_muted_text(NETWORKS_BEHIND_DESCRIPTION);
  if (kit::add_filled_button(kit::IconKind::Plus, OFFER_A_NETWORK, kit::SECONDARY_BUTTON).clicked) {
    // Only a flag: the dialog that asks for the network is not opened here.
    state.offer_network_asked = true;
  }
  kit::add_muted_text(LIST_KEPT_FROM_APP);

  kit::space_of(6);
  kit::add_colored_label(USE_ITS_INTERNET, kit::TEXT);
  kit::add_muted_text(USE_ITS_INTERNET_DESCRIPTION);
  // Read once for both buttons, so they are off together while an exit change runs and a second
  // one cannot replace it.
  const bool idle = !state.exit_task.has_value();
  std::optional<bool> offer;
  if (kit::add_enabled_button(idle, kit::NO_ICON, OFFER_IT, kit::SECONDARY_BUTTON).clicked) {
    offer = true;
  }
  ImGui::SameLine();
  if (kit::add_enabled_button(idle, kit::NO_ICON, STOP_OFFERING_IT, kit::SECONDARY_BUTTON)
          .clicked) {
    offer = false;
  }
  if (offer) {
    replace_action(state.exit_task,
                   start_action(runner.executor, change_exit(services, *offer), runner.repaint));
  }
}

void show_full_page(AgentPanelState& state, ServiceState service, const PrivateAddress& address,
                    const AgentServices& services, const ActionRunner& runner,
                    const kit::PushToast& push_toast) {
  // A service that is installed but stopped counts as on. Its switch therefore leads to turning it
  // off, while starting it again has a button of its own in the status row.
  const bool on = service != ServiceState::NotInstalled;
  if (kit::add_switch_row(REACH_TITLE, REACH_DESCRIPTION, on).clicked) {
    if (on) {
      state.last_error.reset();
      state.dialog = AgentOffDialog{};
    } else {
      open_turn_on(state);
    }
  }
  switch (service) {
  case ServiceState::NotInstalled:
    kit::add_agent_status_row(kit::MUTED, AGENT_OFF_STATUS, false, state.last_error);
    break;
  case ServiceState::Installed:
    // "Start it again" asks what turning the switch on asks.
    if (kit::add_agent_status_row(kit::AMBER, AGENT_STOPPED_STATUS, true, state.last_error)) {
      open_turn_on(state);
    }
    break;
  case ServiceState::Running:
    kit::add_agent_status_row(kit::GREEN, AGENT_RUNNING_STATUS, false, state.last_error);
    show_address_line(address);
    break;
  }
  if (state.last_error) {
    kit::show_tinted_note(*state.last_error, kit::RED);
  }
  // The offers are made by a running agent, so nothing below shows without one, and the outcome of
  // an exit change waits until it runs again.
  if (service != ServiceState::Running) {
    return;
  }
  // Comes before the offers, so that a change which has just ended frees their buttons in this
  // same frame.
  show_exit_outcome(state, push_toast);
  show_offers(state, services, runner);
}

} // namespace

void show_local_agent_page(AgentPanelState& state, const PrivateAddress& address,
                           const AgentServices& services, const ActionRunner& runner,
                           const kit::PushToast& push_toast) {
  if (!state.program) {
    kit::add_muted_text(AGENT_MISSING);
    return;
  }
  if (std::holds_alternative<AgentNotRead>(state.agent)) {
    kit::add_waiting_line(LOOKING_AT_THE_AGENT);
    return;
  }
  if (const auto* failed = std::get_if<AgentReadFailed>(&state.agent)) {
    kit::show_tinted_note(std::string(COULD_NOT_ASK) + failed->text, kit::AMBER);
    return;
  }
  // Tested after the read states: a failed read is shown even while a change is pending.
  switch (state.pending) {
  case AgentPending::TurningOff:
    kit::add_waiting_line(TURNING_IT_OFF);
    return;
  case AgentPending::TurningOn:
    kit::add_waiting_line(TURNING_IT_ON);
    return;
  case AgentPending::None:
    break;
  }
  // The two other alternatives have returned above, so the variant must hold a LocalAgent here.
  const ServiceState service = std::get<LocalAgent>(state.agent).service;
  show_full_page(state, service, address, services, runner, push_toast);
}

} // namespace quorvel::desktop
