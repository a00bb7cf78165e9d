/*
 * Runs the details view of one machine, redrawn each frame from a state object that outlives the
 * frame. Slow work runs as started actions; each frame first collects what has finished, then
 * draws, and then starts whatever was clicked. Keep-awake and connection results stay in the state
 * and are shown in place, while tag changes and removals end as toasts. The part for admins comes
 * last, behind a check that also guarantees the values it dereferences.
 */
#include "quorvel/desktop/machines/machine_details.h"
#include "quorvel/desktop/machines/command_account_row.h"

#include "quorvel/desktop/admin_actions/machine_changes.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/dialogs/machine_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/status_lines.h"
#include "quorvel/desktop/machine_views/machine_details_table.h"
#include "quorvel/desktop/machine_views/other_vpn_warnings.h"
#include "quorvel/desktop/machines/machine_checks.h"
#include "quorvel/desktop/machines/machine_tags.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/proto/permissions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds DETAILS_CONNECT_LIMIT{20};

// The switch has no default, and the return after it covers a value outside the named kinds with
// the plain name. As an example, another VPN's adapter "tun0" reads "tun0 (another VPN)".
std::string adapter_text(const proto::Adapter& adapter) {
  switch (adapter.kind) {
  case proto::AdapterKind::Network:
    return adapter.name;
  case proto::AdapterKind::OtherVpn:
    return adapter.name + " (another VPN)";
  case proto::AdapterKind::Quorvel:
    return adapter.name + " (Quorvel's exit)";
  }
  return adapter.name;
}

// Reaching the machine takes both our key and a running node. Callers treat an empty result as "do
// not start", so a click made without them has no effect.
std::optional<mesh::AgentTarget> agent_target(const MachineDetailsView& view,
                                              const crypto::EndpointId& machine) {
  if (!view.key || !view.state.node) {
    return std::nullopt;
  }
  return mesh::AgentTarget{DETAILS_CONNECT_LIMIT, view.state.node->get(), *view.key, machine};
}

// Everything is taken by value because the coroutine suspends while the asker is made, and
// references to the frame that started it would be gone by then. If no asker can be made, its
// error becomes the outcome and no tags are sent.
asio::awaitable<base::Result<std::string>> change_tags(RulesAskerMaker make, crypto::EndpointId id,
                                                       TagChanges changes, std::string name) {
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await set_machine_tags(std::move(*asker), id, std::move(changes.added),
                                      std::move(changes.removed), std::move(name));
}

// The removal as a coroutine of its own, with its inputs as values: the remover that starts it
// is made anew each frame and gone long before the removal ends.
asio::awaitable<base::Result<std::string>> remove_with_asker(RulesAskerMaker make, std::string name,
                                                             crypto::EndpointId id) {
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await remove_machine_as_admin(std::move(*asker), std::move(name), id);
}

MachineRemover remover_of(RulesAskerMaker make) {
  // The maker is copied into each removal rather than moved out of the capture, so the same
  // remover can be called again.
  return [make = std::move(make)](std::string name, crypto::EndpointId id) {
    return remove_with_asker(make, std::move(name), id);
  };
}

// A finished text action's outcome as a toast; true when it succeeded.
bool toast_outcome(std::optional<StartedAction>& action, Toasts& toasts) {
  if (!action) {
    return false;
  }
  // The outcome is a local copy, so the pointers taken from it below do not depend on the action,
  // which is reset at the end.
  const ActionSlot::Outcome outcome = action->slot->outcome();
  bool done = false;
  if (const auto* finished = std::get_if<ActionSlot::Done>(&outcome)) {
    toasts.push_success(finished->text);
    done = true;
  } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    toasts.push_failure(failed->text);
  } else {
    // Still running: the action stays in place so that a later frame can ask again. A finished one
    // is reset below, which keeps its toast from being pushed on every frame.
    return false;
  }
  action.reset();
  return done;
}

// Moves finished answers from the slots into the state. The keep-awake slot is kept, since a later
// switch uses it again, while the check is dropped, which enables its button again. An unfinished
// action leaves the earlier answer on display.
void take_outcomes(MachineDetails& details) {
  if (details.awake_slot) {
    if (std::optional<base::Result<proto::AwakeState>> awake = details.awake_slot->take()) {
      details.awake = std::move(*awake);
      details.awake_running = false;
    }
  }
  if (details.check) {
    if (std::optional<base::Result<mesh::ConnectionCheckReport>> checked =
            details.check->slot->take()) {
      details.checked = std::move(*checked);
      details.check.reset();
    }
  }
}

// The answer has three states: empty until the machine replies, an error, or a value. Just the
// last one gives a working switch; an empty answer shows the asking row while a question is
// running, and otherwise nothing.
void show_keep_awake_row(MachineDetails& details, const MachineDetailsView& view,
                         const ActionRunner& runner) {
  if (!details.awake) {
    if (details.awake_running) {
      show_keep_awake_asking();
    }
    return;
  }
  if (!*details.awake) {
    kit::add_muted_text(
        fmt::format(fmt::runtime(AWAKE_NOT_KNOWN), details.awake->error().chain_text()));
    return;
  }
  bool wanted = details.awake->value().on;
  // Copied before the switch is drawn, because a click flips the other variable. The action is
  // given the state the user saw. The stored answer does not change here, so the row keeps showing
  // the old state, disabled, until the reply is taken.
  const bool shown_on = wanted;
  if (show_keep_awake_switch(KEEP_AWAKE_DESCRIPTION, wanted, !details.awake_running)) {
    if (std::optional<mesh::AgentTarget> target = agent_target(view, details.id)) {
      details.awake_running = true;
      start_keep_awake_action(runner, switch_machine_keep_awake(std::move(*target), shown_on),
                              details.awake_slot);
    }
  }
  if (const std::optional<std::string>& problem = details.awake->value().problem) {
    kit::add_colored_label(fmt::format(fmt::runtime(MAY_STILL_SLEEP), *problem), kit::AMBER);
  }
}

void show_connection_row(MachineDetails& details, const proto::Device& machine,
                         const MachineDetailsView& view, const ActionRunner& runner) {
  // A running check disables the button, so two cannot overlap. The last report stays below it
  // until the new one replaces it.
  if (show_connection_check_button(!details.check)) {
    if (std::optional<mesh::AgentTarget> target = agent_target(view, details.id)) {
      check_machine_connection(runner, std::move(*target), details.check);
    }
  }
  if (!details.checked) {
    return;
  }
  if (!*details.checked) {
    kit::add_muted_text(
        fmt::format(fmt::runtime(NOT_REACHED), details.checked->error().chain_text()));
    return;
  }
  const mesh::ConnectionCheckReport& report = details.checked->value();
  // Computed once and used twice: for the summary line, and for the amber notes at the end.
  const std::vector<std::string> vpn_notes = describe_other_vpn_route(report);
  kit::add_reachability_line(connection_summary_is_green(report), vpn_notes,
                             reachability_ways(report.ways), machine.name);
  for (const std::string& line : describe_connection_ways(report.ways)) {
    kit::add_muted_text(line);
  }
  for (const std::string& line : describe_internet_routes(report, machine.name)) {
    kit::add_muted_text(line);
  }
  for (const std::string& note : vpn_notes) {
    kit::add_colored_label(note, kit::AMBER);
  }
}

// The result holds raw pointers to the device and the peer map, so it must be used while both are
// alive. The one caller here uses it up within a single statement.
MachineDetailsInput details_table_input(const proto::Device& machine, const AppState& state) {
  const auto access = mesh::device_access_set(machine.access);
  return MachineDetailsInput{
      .machine = &machine,
      .names = state.session.peer_map.get(),
      .here = state.private_network_here,
      .takes_no_connections = false,
      .may_exec = access.contains(proto::Permission::Exec),
      .may_shell = access.contains(proto::Permission::Shell),
      .may_read = access.contains(proto::Permission::Read),
  };
}

} // namespace

// Name and id are copied, also into the removal state, so they do not depend on the device entry
// they came from. The tags become one editable text: "office" and "linux" turn into "office,
// linux".
MachineDetails machine_details_of(const proto::Device& machine) {
  MachineDetails details;
  details.name = machine.name;
  details.id = machine.id;
  details.awake_slot = std::make_shared<KeepAwakeSlot>();
  details.tags = fmt::format("{}", fmt::join(machine.tags, ", "));
  details.removal.name = machine.name;
  details.removal.id = machine.id;
  return details;
}

std::vector<std::string> describe_connection_ways(std::span<const mesh::ConnectionWay> ways) {
  std::vector<std::string> lines;
  for (const mesh::ConnectionWay& way : ways) {
    // The cast drops the fraction: 12.7 ms is shown as 12 ms. The star marks a way in use, and
    // "relay " carries a trailing space to line up with "direct".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(way.round_trip).count();
    std::string line = fmt::format("{} {}  {} ms  {}", way.in_use ? "*" : " ",
                                   way.relay ? "relay " : "direct", ms, way.address);
    if (way.leaves_by) {
      line += fmt::format("  ({})", adapter_text(*way.leaves_by));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<kit::ConnectionWay> reachability_ways(std::span<const mesh::ConnectionWay> ways) {
  std::vector<kit::ConnectionWay> read;
  read.reserve(ways.size());
  for (const mesh::ConnectionWay& way : ways) {
    // Splits the time into whole seconds and the rest: 1.25 s gives 1 and, counted in nanoseconds,
    // 250000000. The clamp keeps a negative count from wrapping to a huge number when cast to
    // unsigned.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(way.round_trip);
    read.push_back(kit::ConnectionWay{
        .round_trip_seconds =
            static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0)),
        .round_trip_nanoseconds = static_cast<std::uint32_t>(
            std::max<std::int64_t>((way.round_trip - seconds).count(), 0)),
        .relayed = way.relay,
        .open = true});
  }
  return read;
}

// Green needs a way in use that is direct, and no note about another VPN. With no way in use the
// first test fails, which also protects the dereference after it. If several are in use, the first
// one decides.
bool connection_summary_is_green(const mesh::ConnectionCheckReport& report) {
  const auto in_use =
      std::ranges::find_if(report.ways, [](const mesh::ConnectionWay& way) { return way.in_use; });
  return in_use != report.ways.end() && !in_use->relay && describe_other_vpn_route(report).empty();
}

std::vector<std::string> describe_internet_routes(const mesh::ConnectionCheckReport& report,
                                                  std::string_view machine) {
  std::vector<std::string> lines;
  if (report.here_internet) {
    lines.push_back("this computer's internet: " + adapter_text(*report.here_internet));
  }
  if (report.machine_internet) {
    lines.push_back(
        fmt::format("{}'s internet: {}", machine, adapter_text(*report.machine_internet)));
  }
  return lines;
}

// Returns true when the view should close: after a successful removal, a click on Close, or when
// the networks section asks for it. Drawing goes on after a removal has succeeded, so the frame is
// still completed.
bool show_machine_details(MachineDetails& details, const proto::Device& machine,
                          const MachineDetailsView& view) {
  const ActionRunner runner{view.state.runtime, view.state.repaint};
  take_outcomes(details);
  // The result is ignored on purpose of the flow below: saved tags leave the view open, whereas a
  // successful removal closes it. A failed removal shows its toast and stays.
  toast_outcome(details.tags_change, view.state.toasts);
  bool close = false;
  if (details.removal.removal && toast_outcome(details.removal.removal, view.state.toasts)) {
    close = true;
  }
  // Worked out after the outcomes are collected, so an action that finished by this frame no
  // longer counts as busy.
  details.removal.busy = details.removal.removal.has_value() || details.tags_change.has_value();
  show_machine_details_table(machine_details_table(details_table_input(machine, view.state)),
                             toast_pusher(view.state.toasts));
  if (!details.awake_asked && asks_keep_awake(machine)) {
    // Set before anything is started, so the question is put once for this state object. Without
    // it, each frame would start another one.
    details.awake_asked = true;
    if (std::optional<mesh::AgentTarget> target = agent_target(view, details.id)) {
      details.awake_running = true;
      start_keep_awake_action(runner, ask_machine_keep_awake(std::move(*target)),
                              details.awake_slot);
    }
  }
  show_keep_awake_row(details, view, runner);
  // This and the account change below hold the result of the current frame alone, so the caller
  // has to read them after each call.
  details.show_logs = false;
  if (machine.online) {
    show_connection_row(details, machine, view, runner);
    if (mesh::device_access_set(machine.access).contains(proto::Permission::Read)) {
      kit::add_muted_text(SHOW_LOGS_EXPLANATION);
      details.show_logs =
          kit::add_filled_button(kit::NO_ICON, SHOW_LOGS, kit::SECONDARY_BUTTON).clicked;
    }
  }
  details.account_change.reset();
  if (view.run_as != nullptr) {
    details.account_change = show_command_account_row(*view.run_as, machine);
  }
  // Besides ending the view for those who are not admins, this guarantees the rules asker that is
  // dereferenced further down. A change to this condition must keep that part.
  if (!view.admin || !view.rules_asker || !view.state.own_id()) {
    if (kit::add_filled_button(kit::NO_ICON, kit::CLOSE, kit::SECONDARY_BUTTON).clicked) {
      close = true;
    }
    return close;
  }
  kit::add_labeled_text_field(TAGS_FIELD, details.tags, TAGS_HINT);
  kit::add_muted_text(TAGS_NOTE);
  if (view.networks_behind != nullptr &&
      show_networks_behind_section(*view.networks_behind, machine,
                                   NetworksBehindView{view.state, view.key, view.rules_asker})) {
    close = true;
  }
  if (view.exits != nullptr) {
    show_exit_state(*view.exits, view.state, machine, view.rules_asker);
  }
  bool started = false;
  if (std::optional<TagChanges> changes =
          show_save_tags_button(machine.tags, details.tags, started)) {
    // A new save replaces one still running. The old task is aborted first, and as its action is
    // overwritten, its outcome is no longer collected.
    if (details.tags_change) {
      details.tags_change->task.abort();
    }
    details.tags_change =
        start_action(view.state.runtime,
                     change_tags(*view.rules_asker, details.id, std::move(*changes), details.name),
                     view.state.repaint);
  }
  ImGui::SameLine();
  draw_remove_machine_button(details.removal, remover_of(*view.rules_asker), runner);
  if (details.removal.armed) {
    kit::add_colored_label(NOBODY_REACHES_IT, kit::AMBER);
  }
  return close;
}

} // namespace quorvel::desktop
