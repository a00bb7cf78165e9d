#include "quorvel/desktop/this_computer_tab/this_computer_tab.h"

#include "quorvel/desktop/agent_page/agent_dialogs.h"
#include "quorvel/desktop/app_state/app_folders.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/page_parts/membership_section.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/utf8_text.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/network_text.h"

#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

bool is_admin_device(const SessionState& session) {
  return session.this_device && session.this_device->role == proto::MemberRole::Admin;
}

// Turns the agent on in this app's network: a ticket for one machine first, then the change.
asio::awaitable<base::Result<void>> join_this_network(AgentServices services,
                                                      mesh::CreateInvite create_invite,
                                                      std::optional<std::string> person) {
  mesh::InviteRequest invite;
  invite.owner = std::move(person);
  invite.kind = proto::DeviceKind::Agent;
  invite.role = proto::MemberRole::Member;
  invite.reusable = false;
  invite.validity_secs = AGENT_TICKET_LIFETIME_SECONDS;
  base::Result<mesh::IssuedTicket> issued = co_await create_invite(
      std::move(invite), std::chrono::duration_cast<std::chrono::milliseconds>(AGENT_TICKET_LIMIT));
  if (!issued) {
    co_return std::move(issued.error()).context("{}", MAKING_A_TICKET);
  }
  base::Result<std::string> ticket = mesh::encode_join_ticket(issued->ticket);
  if (!ticket) {
    co_return std::move(ticket.error()).context("{}", MAKING_A_TICKET);
  }
  co_return co_await services.change(AgentOn{std::move(*ticket)});
}

void start_turn_on(ThisComputerTab& tab, PageContext& context, const ActionRunner& runner,
                   const AgentOnChoice& choice) {
  if (!choice.join_this_network || !context.create_invite) {
    start_agent_change(tab.agent, tab.services, runner, AgentOn{choice.ticket});
    return;
  }
  AgentPanelState& state = tab.agent;
  state.pending = AgentPending::TurningOn;
  state.last_error.reset();
  std::optional<std::string> person;
  if (context.state.session.this_device) {
    person = context.state.session.this_device->user;
  }
  replace_action(
      state.change_task,
      start_action(runner.executor,
                   join_this_network(tab.services, *context.create_invite, std::move(person)),
                   runner.repaint));
}

void show_agent_dialogs(ThisComputerTab& tab, PageContext& context, const ActionRunner& runner) {
  AgentPanelState& state = tab.agent;
  const auto* read = std::get_if<LocalAgent>(&state.agent);
  if (!state.program || read == nullptr) {
    state.dialog = std::monostate{};
    return;
  }
  if (tab.offer_turn_on && state.pending == AgentPending::None &&
      read->service != ServiceState::Running) {
    tab.offer_turn_on = false;
    state.dialog = AgentOnForm{{}, JoinChoice::ThisNetwork};
  }
  if (auto* off = std::get_if<AgentOffDialog>(&state.dialog)) {
    ThisComputerSlot asked;
    const bool open = show_agent_off_dialog(*off, asked, show_agent_off_dialog_body);
    if (asked) {
      state.dialog = std::monostate{};
      start_agent_change(state, tab.services, runner, AgentOff{});
    } else if (!open || off->cancel) {
      state.dialog = std::monostate{};
    }
    return;
  }
  auto* form = std::get_if<AgentOnForm>(&state.dialog);
  if (form == nullptr) {
    return;
  }
  const SessionState& session = context.state.session;
  const std::vector<JoinChoice> choices =
      offered_join_choices(read->state_folder, session.this_device.has_value());
  if (std::find(choices.begin(), choices.end(), form->join_choice) == choices.end()) {
    form->join_choice = choices.front();
  }
  std::variant<std::monostate, AgentOnChoice, DialogCancelled> outcome;
  const bool open = kit::show_modal_dialog(AGENT_ON_DIALOG, AGENT_ON_TITLE, AGENT_ON_WIDTH, [&] {
    outcome = show_agent_on_dialog_body(*form, choices, *state.program, session.network_name);
  });
  if (const auto* choice = std::get_if<AgentOnChoice>(&outcome)) {
    const AgentOnChoice confirmed = *choice;
    state.dialog = std::monostate{};
    start_turn_on(tab, context, runner, confirmed);
  } else if (!open || std::holds_alternative<DialogCancelled>(outcome)) {
    state.dialog = std::monostate{};
  }
}

asio::awaitable<base::Result<void>> offer_change(AgentServices services, AgentChange change) {
  co_return co_await services.change(std::move(change));
}

void show_offer_body(OfferDialogState& offer) {
  kit::add_heading(OFFER_NETWORK_TITLE);
  kit::add_muted_text(OFFER_NETWORK_NOTE);
  kit::add_labeled_text_field(OFFER_FIELD_TITLE, offer.network_text, OFFER_FIELD_HINT);
  if (const std::optional<std::string> problem = offer_text_problem(offer.network_text)) {
    kit::add_colored_label(*problem, kit::AMBER);
  }
  if (offer.error) {
    kit::show_tinted_note(*offer.error, kit::RED);
  }
}

// The offer dialog: its change's outcome first, then the dialog, then what it asked.
void show_offer_dialog(ThisComputerTab& tab, PageContext& context, const ActionRunner& runner) {
  AgentPanelState& state = tab.agent;
  if (std::exchange(state.offer_network_asked, false) && !tab.offer && state.program) {
    tab.offer.emplace();
  }
  if (!tab.offer) {
    return;
  }
  OfferDialogState& offer = *tab.offer;
  if (offer.change) {
    const ActionSlot::Outcome outcome = offer.change->slot->outcome();
    if (std::holds_alternative<ActionSlot::Done>(outcome)) {
      tab.offer.reset();
      read_agent_again(state);
      context.state.toasts.push_success(std::string(OFFER_SAVED));
      return;
    }
    if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      offer.error = kit::make_sentence(failed->text);
      offer.change.reset();
    }
  }
  base::Result<proto::Subnet> parsed = proto::parse_network_text(offer.network_text);
  if (parsed) {
    parsed = proto::explain_reserved_network(*parsed);
  }
  if (base::trim_white_space(offer.network_text).empty()) {
    offer.dialog.network = std::optional<proto::Subnet>();
  } else if (parsed) {
    offer.dialog.network = std::optional<proto::Subnet>(*parsed);
  } else {
    offer.dialog.network = std::move(parsed.error());
  }
  offer.dialog.busy = offer.change.has_value();
  offer.dialog.offered = std::holds_alternative<LocalAgent>(state.agent);
  ThisComputerSlot asked;
  const bool open = show_offer_network_dialog(offer.dialog, asked, [&] { show_offer_body(offer); });
  const auto* request = asked ? std::get_if<OfferNetworkRequest>(&*asked) : nullptr;
  if (request != nullptr && state.program) {
    offer.error.reset();
    AgentChange change = request->kind == OfferNetworkRequest::Kind::Offer
                             ? AgentChange{AgentOffer{request->network}}
                             : AgentChange{AgentWithdraw{request->network}};
    replace_action(offer.change,
                   start_action(runner.executor, offer_change(tab.services, std::move(change)),
                                runner.repaint));
  } else if (!open || offer.dialog.cancel) {
    // Closing drops the change's slot: its outcome is not shown.
    tab.offer.reset();
  }
}

} // namespace

std::optional<std::string> offer_text_problem(std::string_view text) {
  if (base::trim_white_space(text).empty()) {
    return std::nullopt;
  }
  base::Result<proto::Subnet> parsed = proto::parse_network_text(text);
  if (parsed) {
    parsed = proto::explain_reserved_network(*parsed);
  }
  if (parsed) {
    return std::nullopt;
  }
  return kit::make_sentence(parsed.error().chain_text());
}

std::vector<std::string_view> this_computer_sections(bool admin_device) {
  std::vector<std::string_view> sections{REMOTE_ACCESS, PRIVATE_NETWORK, SSH_SECTION, MEMBERSHIP};
  if (!admin_device) {
    sections.push_back(WHO_DECIDES);
  }
  return sections;
}

void show_this_computer_tab(ThisComputerTab& tab, PageContext& context) {
  const ActionRunner runner{context.state.runtime, context.state.repaint};
  AgentPanelState& state = tab.agent;
  const SshNamesContext ssh_context{
      .runner = runner,
      .clock = base::SystemClock::instance(),
      .push_toast = toast_pusher(context.state.toasts),
      .may_add_rules = is_admin_device(context.state.session),
  };
  if (!tab.drawn_frame || *tab.drawn_frame + 1 != context.frame) {
    on_agent_tab_shown(state, tab.services);
    reset_ssh_names_section(tab.ssh, ssh_context, sibling_program_path(COMMAND_LINE_TOOL_NAME));
  }
  tab.drawn_frame = context.frame;
  drive_agent_panel(state, tab.services, runner, std::chrono::steady_clock::now());
  // Read again about every AGENT_READ_INTERVAL while the tab shows, and never while it is hidden.
  kit::kit_context().requests().repaint_after(ImGui::GetTime(),
                                              static_cast<double>(AGENT_READ_INTERVAL.count()));
  const kit::PushToast push_toast = toast_pusher(context.state.toasts);
  if (ImGui::BeginChild("this-computer", ImVec2(THIS_COMPUTER_WIDTH, 0), false,
                        ImGuiWindowFlags_NoBackground)) {
    for (const std::string_view section :
         this_computer_sections(is_admin_device(context.state.session))) {
      kit::show_section_card(section, std::nullopt, std::nullopt, [&] {
        if (section == REMOTE_ACCESS) {
          show_local_agent_page(state, PrivateAddressUnknown{}, tab.services, runner, push_toast);
        } else if (section == PRIVATE_NETWORK) {
          show_private_network_section(tab.private_network, context);
        } else if (section == WHO_DECIDES) {
          show_who_decides_body(tab.who_decides.dialog, tab.who_decides.texts,
                                who_decides_facts(context.state, context.device_id,
                                                  tab.who_decides.keeper.state(context)),
                                context.state.toasts);
        } else if (section == SSH_SECTION) {
          if (show_ssh_names_section(tab.ssh, ssh_context).show_access) {
            context.shown.current = Page::Access;
          }
        } else if (section == MEMBERSHIP) {
          draw_membership_section({.network = context.state.session.network_name,
                                   .confirming = tab.confirming_leave,
                                   .commands = context.state.commands});
        }
      });
    }
  }
  ImGui::EndChild();
  show_agent_dialogs(tab, context, runner);
  show_offer_dialog(tab, context, runner);
  show_who_decides_dialogs(tab.who_decides, context);
}

} // namespace quorvel::desktop
