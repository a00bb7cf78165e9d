#include "quorvel/desktop/subnets/networks_behind.h"

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/proto/network_text.h"
#include "quorvel/proto/permissions.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <chrono>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

constexpr float SUBNET_DOT_AREA = 12;

asio::awaitable<base::Result<mesh::SubnetsOverview>>
fetch_subnets_view(std::shared_ptr<SubnetLinks> links) {
  if (!links->asker) {
    co_return base::Error(std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET), base::ErrorKind::NotFound);
  }
  RulesAskerMaker make = *links->asker;
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  auto loading = mesh::load_subnets_overview(std::move(*asker), SUBNET_ACTION_LIMIT);
  co_return co_await std::move(loading);
}

asio::awaitable<base::Result<std::string>> decide_with(RulesAskerMaker make,
                                                       SubnetDecisionJob job) {
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  auto deciding = decide_subnet(std::move(*asker), std::move(job));
  co_return co_await std::move(deciding);
}

asio::awaitable<base::Result<void>> offer_with(RulesAskerMaker make, mesh::AgentTarget target,
                                               AddNetworkJob job) {
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  auto offering = offer_network_from_machine(std::move(target), std::move(*asker), std::move(job));
  base::Result<std::string> said = co_await std::move(offering);
  if (!said) {
    co_return std::move(said.error());
  }
  co_return base::ok();
}

// One row: its dot, the network to copy, and its buttons; the button pressed, if any.
std::optional<SubnetRowButton> show_subnet_row(const SubnetRow& row, kit::Colour dot,
                                               bool rules_signed, bool busy) {
  // The dot and the network stand in the middle of the row's buttons.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float top = ImGui::GetCursorPosY();
  const float height = ImGui::GetFrameHeight();
  ImGui::Dummy(ImVec2(SUBNET_DOT_AREA, height));
  kit::paint_status_dot(*ImGui::GetWindowDrawList(),
                        ImVec2(at.x + SUBNET_DOT_AREA / 2, at.y + height / 2), dot);
  ImGui::SameLine();
  ImGui::SetCursorPosY(top + (height - ImGui::GetTextLineHeight()) / 2);
  const std::string network = proto::to_string(row.network);
  kit::add_copyable_text(network, network, THE_NETWORK);
  std::optional<SubnetRowButton> pressed;
  for (const SubnetRowButton& button : subnet_row_buttons(row, rules_signed)) {
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    if (kit::add_enabled_button(!busy, kit::NO_ICON, button.label, kit::SECONDARY_BUTTON).clicked) {
      pressed = button;
    }
  }
  return pressed;
}

void open_add_network(NetworksBehind& behind, const proto::Device& machine) {
  AddNetworkDialog dialog{.machine = {machine.name, machine.id, machine.info.os}};
  dialog.admins_use_all = true;
  behind.dialog = std::move(dialog);
  const std::optional<proto::Subnet> suggested = suggest_network_for_machine(machine.addrs.direct);
  behind.network_text = suggested ? proto::to_string(*suggested) : std::string();
  behind.offer_sentence.clear();
}

void close_dialog(NetworksBehind& behind) {
  if (behind.dialog && behind.dialog->task) {
    behind.dialog->task->task.abort();
  }
  behind.dialog.reset();
  behind.network_text.clear();
}

// The offer that ended: a green toast and the dialog closed, or its failure kept in the dialog
// as a sentence; the view is due again either way.
void take_offer_outcome(NetworksBehind& behind, Toasts& toasts) {
  if (!behind.dialog || !behind.dialog->task) {
    return;
  }
  AddNetworkDialog& dialog = *behind.dialog;
  const ActionSlot::Outcome outcome = dialog.task->slot->outcome();
  if (std::holds_alternative<ActionSlot::Done>(outcome)) {
    toasts.push_success(behind.offer_sentence);
    behind.view.mark_due();
    close_dialog(behind);
  } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    dialog.error = kit::make_sentence(failed->text);
    dialog.task.reset();
    behind.view.mark_due();
  }
}

// The typed network when it may be offered, else why not.
base::Result<proto::Subnet> network_to_offer(std::string_view text) {
  base::Result<proto::Subnet> network = proto::parse_network_text(base::trim_white_space(text));
  if (!network) {
    return network;
  }
  return proto::explain_reserved_network(*network);
}

} // namespace

void start_subnet_decision(NetworksBehind& behind, SubnetDecisionJob job,
                           const NetworksBehindView& view) {
  AppState& state = view.state;
  if (!state.own_id() || !view.rules_asker) {
    // A press that did nothing at all would leave the admin guessing.
    state.toasts.push_failure(kit::make_sentence(kit::CONTROL_PLANE_NOT_KNOWN_YET));
    return;
  }
  replace_action(
      behind.decision,
      start_action(state.runtime, decide_with(*view.rules_asker, std::move(job)), state.repaint));
}

bool subnet_decision_running(const NetworksBehind& behind) {
  return behind.decision &&
         std::holds_alternative<ActionSlot::Running>(behind.decision->slot->outcome());
}

NetworksBehind::NetworksBehind()
    : links(std::make_shared<SubnetLinks>()),
      view([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_subnets_view(links);
      }) {}

bool show_networks_behind_section(NetworksBehind& behind, const proto::Device& machine,
                                  const NetworksBehindView& view) {
  if (!behind.view.value()) {
    return false;
  }
  const mesh::SubnetsOverview& overview = *behind.view.value();
  bool close = false;
  ImGui::PushID("networks-behind");
  ImGui::TextUnformatted(NETWORKS_BEHIND_IT.data(),
                         NETWORKS_BEHIND_IT.data() + NETWORKS_BEHIND_IT.size());
  ImGui::SameLine();
  add_help_button(NETWORKS_BEHIND_TOPIC);
  const std::vector<SubnetRow> rows =
      rows_of_machine(list_behind_networks(overview.approved, overview.offers), machine.id);
  const bool busy = subnet_decision_running(behind);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const SubnetRow& row = rows[index];
    ImGui::PushID(static_cast<int>(index));
    const bool covered = rules_cover_network(overview.rules, row.network);
    const SubnetRowLook look = subnet_row_look(row, overview.signed_rules, covered);
    if (std::optional<SubnetRowButton> pressed =
            show_subnet_row(row, look.dot, overview.signed_rules, busy)) {
      start_subnet_decision(behind,
                            SubnetDecisionJob{pressed->decision, pressed->approval_number,
                                              machine.name, machine.id, row.network},
                            view);
    }
    kit::add_muted_text(look.text);
    if (row.state == SubnetRowState::Approved && !covered &&
        kit::add_accent_text_button(kit::ADD_A_RULE).clicked) {
      view.state.commands.push_back(command::ShowPage{Page::Access});
      close = true;
    }
    ImGui::PopID();
  }
  if (rows.empty()) {
    kit::add_muted_text(NO_NETWORKS_BEHIND);
  }
  if (kit::add_accent_text_button(ADD_A_NETWORK).clicked) {
    open_add_network(behind, machine);
    close = true;
  }
  ImGui::PopID();
  return close;
}

void show_add_network_form(NetworksBehind& behind, const proto::Device& machine,
                           bool rules_signed) {
  AddNetworkDialog& dialog = *behind.dialog;
  kit::add_muted_text(REACH_THROUGH_MACHINE);
  add_help_link(HOW_DOES_IT_WORK, NETWORKS_BEHIND_TOPIC);
  if (!rules_signed) {
    kit::add_colored_label(NETWORK_NEEDS_SIGNED_RULES, kit::AMBER);
    add_help_link(WHAT_ARE_SIGNED_RULES, WHO_DECIDES_TOPIC);
    return;
  }
  kit::add_labeled_text_field(NETWORK_OR_ADDRESS, behind.network_text, NETWORK_HINT);
  dialog.network = network_to_offer(behind.network_text);
  if (!dialog.network && !base::trim_white_space(behind.network_text).empty()) {
    kit::add_colored_label(kit::make_sentence(dialog.network.error().chain_text()), kit::AMBER);
  }
  if (kit::add_switch_row(ADMINS_MAY_USE_ALL, MORE_RULES_UNDER_ACCESS, dialog.admins_use_all)
          .clicked) {
    dialog.admins_use_all = !dialog.admins_use_all;
  }
  if (!machine.online) {
    dialog.forbidden = std::string(MACHINE_IS_OFFLINE);
  } else if (!mesh::device_access_set(machine.access).contains(proto::Permission::Exec)) {
    dialog.forbidden = std::string(NO_RULE_TO_RUN_COMMANDS);
  } else {
    dialog.forbidden.reset();
  }
  if (dialog.forbidden) {
    kit::add_colored_label(*dialog.forbidden, kit::AMBER);
  }
}

void show_network_behind_dialog(NetworksBehind& behind, const proto::Device* machine,
                                const NetworksBehindView& view) {
  if (!behind.dialog) {
    return;
  }
  if (machine == nullptr || !behind.view.value()) {
    close_dialog(behind);
    return;
  }
  take_offer_outcome(behind, view.state.toasts);
  if (!behind.dialog) {
    return;
  }
  AddNetworkDialog& dialog = *behind.dialog;
  dialog.machine.name = machine->name;
  dialog.machine.system = machine->info.os;
  const bool rules_signed = behind.view.value()->signed_rules;
  AppState& state = view.state;
  const AddNetworkAction action = [&behind, &view, machine](AddNetworkTask task) {
    AddNetworkJob job{task.machine_name, task.machine, task.windows, task.network,
                      task.admins_use_all};
    behind.offer_sentence = network_offered_sentence(job);
    return offer_with(
        view.rules_asker.value_or(RulesAskerMaker{}),
        mesh::AgentTarget{SUBNET_ACTION_LIMIT, view.state.node->get(), *view.key, machine->id},
        std::move(job));
  };
  // Without a way to ask the machine and the rules, a press would start nothing: say so instead.
  const bool can_run = view.rules_asker && view.key && state.node;
  const bool open = show_add_network_dialog(dialog, rules_signed, state, action, [&] {
    show_add_network_form(behind, *machine, rules_signed);
    if (!can_run && rules_signed) {
      dialog.forbidden = std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET);
      kit::add_colored_label(kit::make_sentence(kit::CONTROL_PLANE_NOT_KNOWN_YET), kit::AMBER);
    }
  });
  if (!open || dialog.cancel || !dialog.open) {
    close_dialog(behind);
  }
}

void poll_networks_behind(NetworksBehind& behind, AppState& state) {
  take_offer_outcome(behind, state.toasts);
  if (behind.decision) {
    const ActionSlot::Outcome outcome = behind.decision->slot->outcome();
    if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
      state.toasts.push_success(done->text);
      behind.decision.reset();
      behind.view.mark_due();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      state.toasts.push_failure(kit::make_sentence(failed->text));
      behind.decision.reset();
      behind.view.mark_due();
    }
  }
  if (!state.session.phase.is_member() || !state.session.control_id) {
    behind.view.reset();
  }
}

void poll_subnets_view(NetworksBehind& behind, const PageContext& context) {
  AppState& state = context.state;
  behind.links->asker = context.rules_asker;
  // Without a way to ask the rules a fetch could only fail.
  if (!context.rules_asker) {
    return;
  }
  const LoaderView frame = page_loader_view(state, context.frame, std::chrono::steady_clock::now());
  const LoaderRuntime runtime = page_loader_runtime(state);
  behind.view.poll(frame, runtime);
}

} // namespace quorvel::desktop
