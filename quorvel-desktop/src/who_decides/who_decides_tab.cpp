/*
 * Draws the page that tells who decides over the network's rules, and the notices about those
 * rules. In each frame KeeperReach::state gives the keeper's state, who_decides_facts joins it
 * with the session, and the drawing functions work from these facts. The keeper is opened in the
 * background, so there is no state at first. Buttons on the page put a dialog into the tab's slot,
 * while the notice pushes a command. The dialogs' changes are coroutines bundled by
 * trust_changes_of, each of which makes its own rules asker when it runs.
 */
#include "quorvel/desktop/who_decides/who_decides_tab.h"

#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/people/signed_rules_lines.h"

#include "quorvel/desktop/dialogs/recovery_code_tasks.h"

#include "quorvel/mesh/computers/admin_computers.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_recovery.h"
#include "quorvel/mesh/rules/client/trust_actions.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view WHO_DECIDES_FINGERPRINT = "Fingerprint";
constexpr std::string_view SIGNED_BY_FORMAT = "Signed by {}.";
constexpr std::string_view SAME_ON_ALL_DEVICES =
    "It is the same on all devices of the network. On a machine, quorveld trust shows it. It only "
    "changes with the admins\u2019 devices and the recovery code.";
constexpr std::string_view BECOME_POST_QUANTUM =
    "They become post-quantum once the network\u2019s server and an admin\u2019s device have the "
    "update.";
constexpr std::string_view DEVICES_PROVE_FORMAT =
    "{} of {} devices prove a post-quantum key on every connection.";
// Starts with a space because it is appended to the sentence above. MACHINES_NOT_YET_FORMAT has
// none, as it becomes a label of its own.
constexpr std::string_view DEVICES_NOT_YET_FORMAT =
    " Not yet {}: they need an update of Quorvel, or were not online since.";
constexpr std::string_view MACHINES_CHECK_FORMAT = "{} of {} machines check signatures.";
constexpr std::string_view MACHINES_NOT_YET_FORMAT =
    "Not yet {}. They need an update of Quorvel, or were not online since.";
constexpr std::string_view NO_RECOVERY_CODE = "There is no recovery code.";
constexpr std::string_view A_RECOVERY_CODE = "There is a recovery code.";
constexpr std::string_view MAKE_ONE = "Make one";
constexpr std::string_view MAKE_A_NEW_ONE = "Make a new one";
constexpr std::string_view SIGNED_NOT_HELD =
    "The rules are signed, and this device does not have them yet.";
constexpr std::string_view WITH_SIGNED_RULES =
    "With signed rules the admins\u2019 devices decide. They sign every change, and every machine "
    "checks the signature itself. Somebody who breaks into the server can then open nothing.";
constexpr std::string_view AN_ADMIN_CAN = "An admin can turn this on.";
constexpr std::string_view TURN_ON_SIGNED_RULES = "Turn on signed rules";
constexpr std::string_view CANNOT_BE_CHECKED_FORMAT =
    "The network\u2019s rules cannot be checked. {}";
constexpr std::string_view RECOVERY_USED_FORMAT =
    "The recovery code of this network was used {}, and {} is its first admin\u2019s device since "
    "then. If nobody you know did that, somebody else controls the network.";
constexpr std::string_view DEPENDS_HEADING = "Your network depends on this computer";
constexpr std::string_view DEPENDS_TEXT =
    "Only admins\u2019 devices can change it, and they are all on this computer. If you lose it, "
    "nobody can change the network any more, and we cannot help. Make a recovery code, or make a "
    "second computer an admin\u2019s device.";
constexpr std::string_view MAKE_A_RECOVERY_CODE = "Make a recovery code";

void who_decides_space(float points) {
  ImGui::Dummy(ImVec2(0, points));
}

// A status dot centred in a 12-point square, then the text.
void who_decides_status_line(bool good, std::string_view text, kit::Colour colour = kit::TEXT) {
  constexpr float DOT = 12;
  ImGui::BeginGroup();
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + std::max((ImGui::GetTextLineHeight() - DOT) / 2, 0.0f));
  kit::add_status_dot(good ? kit::GREEN : kit::AMBER);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(top);
  kit::add_colored_label(text, colour);
  ImGui::EndGroup();
}

// A problem with loading wins over the other one, so at most one is shown. Empty means that the
// keeper reports neither.
std::optional<std::string> keeper_problem_of(const mesh::KeeperState& keeper) {
  if (keeper.load_problem) {
    return keeper.load_problem;
  }
  return keeper.problem;
}

bool lists_id(const std::vector<proto::EndpointId>& ids, const proto::EndpointId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The lines of `texts` made for the keeper's rules and checked versions, unless they are.
void refresh_signed_rules_texts(SignedRulesTexts& texts, const mesh::KeeperState& keeper) {
  // Called in every frame, so the strings are built again only when the rules or the checked
  // versions differ. Both have to be set in the keeper, as they are dereferenced below.
  if (texts.known == keeper.known && texts.checked == keeper.checked) {
    return;
  }
  // Starts from a fresh value, so that the machine count and the "not yet" line of earlier rules
  // do not carry over.
  texts = SignedRulesTexts{.known = keeper.known, .checked = keeper.checked};
  const mesh::Known& known = *keeper.known;
  const proto::SignedHeader& newest = known.newest();
  const mesh::Document& document = known.document;
  std::vector<std::string> signers;
  // Walks the devices and not the signers, so names come in the document's order, and a signer
  // that is not among the devices is left out.
  for (const mesh::Member& member : document.devices) {
    if (lists_id(newest.header.signers, member.id)) {
      signers.push_back(member.name);
    }
  }
  texts.signed_by = fmt::format(fmt::runtime(SIGNED_BY_FORMAT), kit::join_with_and(signers));
  texts.fingerprint = mesh::hash_signers(newest.header);
  // Without a post-quantum part devices_prove stays empty, and the page shows the classic line in
  // its place.
  if (document.pq) {
    std::vector<std::string> missing;
    std::size_t proving = 0;
    for (const mesh::Member& member : document.devices) {
      // A device counts as proving when the document lists a key digest under its id.
      const bool proves =
          std::any_of(document.pq->keys.begin(), document.pq->keys.end(),
                      [&](const proto::KeyDigest& key) { return key.device == member.id; });
      if (proves) {
        ++proving;
      } else {
        missing.push_back(member.name);
      }
    }
    // With 5 devices of which 3 have a key this says "3 of 5 devices", and the sentence added
    // below names the other two.
    texts.devices_prove =
        fmt::format(fmt::runtime(DEVICES_PROVE_FORMAT), proving, document.devices.size());
    if (!missing.empty()) {
      texts.devices_prove +=
          fmt::format(fmt::runtime(DEVICES_NOT_YET_FORMAT), kit::join_with_and(missing));
    }
  }
  std::vector<std::string> not_checking;
  for (const mesh::Member& member : document.devices) {
    if (member.place != proto::Place::Machine) {
      continue;
    }
    ++texts.machines;
    // Any entry for the machine is enough here; which version it checked is not compared.
    const bool checks =
        std::any_of(keeper.checked->begin(), keeper.checked->end(),
                    [&](const proto::Checked& checked) { return checked.device == member.id; });
    if (!checks) {
      not_checking.push_back(member.name);
    }
  }
  // Every name in not_checking was counted in machines too, so the difference cannot go below
  // zero: 4 machines with 1 missing give "3 of 4".
  texts.machines_check = fmt::format(fmt::runtime(MACHINES_CHECK_FORMAT),
                                     texts.machines - not_checking.size(), texts.machines);
  if (!not_checking.empty()) {
    texts.machines_not_yet =
        fmt::format(fmt::runtime(MACHINES_NOT_YET_FORMAT), kit::join_with_and(not_checking));
  }
}

// Needs keeper.known to be set, which show_who_decides_body tests before it calls this.
void show_signed_rules_state(TrustDialog& slot, SignedRulesTexts& texts,
                             const mesh::KeeperState& keeper, Toasts& toasts) {
  refresh_signed_rules_texts(texts, keeper);
  const mesh::Known& known = *keeper.known;
  const proto::SignedHeader& newest = known.newest();
  const mesh::Document& document = known.document;
  show_admins_decide_line();
  kit::add_muted_label(texts.signed_by);
  kit::add_muted_label(WHO_DECIDES_FINGERPRINT);
  // Computed outside the PushID below, and so the same id that PushID puts on the stack.
  const ImGuiID copy_id = ImGui::GetID("fingerprint-copy");
  const bool copied_before = kit::was_copied_recently(copy_id);
  ImGui::PushID("fingerprint-copy");
  show_boxed_code(texts.fingerprint, WHO_DECIDES_FINGERPRINT);
  ImGui::PopID();
  // Compares before and after drawing, so that the toast comes once when the copy happens and not
  // in every frame in which it still counts as recent.
  if (!copied_before && kit::was_copied_recently(copy_id)) {
    toasts.push_success(std::string(FINGERPRINT_COPIED));
  }
  kit::add_muted_label(SAME_ON_ALL_DEVICES);
  who_decides_space(4);
  if (!document.pq) {
    show_signatures_classic_line();
    kit::add_muted_label(BECOME_POST_QUANTUM);
  } else {
    show_signatures_pq_line();
    kit::add_muted_label(texts.devices_prove);
  }
  // A network without machines gets no line, instead of "0 of 0".
  if (texts.machines > 0) {
    who_decides_space(4);
    who_decides_status_line(texts.machines_not_yet.empty(), texts.machines_check);
    if (!texts.machines_not_yet.empty()) {
      kit::add_muted_label(texts.machines_not_yet);
    }
  }
  who_decides_space(4);
  const bool has_code = newest.header.recovery.has_value();
  who_decides_status_line(has_code, has_code ? A_RECOVERY_CODE : NO_RECOVERY_CODE);
  ImGui::SameLine();
  if (kit::add_accent_text_button(has_code ? MAKE_A_NEW_ONE : MAKE_ONE).clicked) {
    // The purpose decides the dialog's wording; First and Replace lead to the same action later.
    open_recovery_code_dialog(slot, has_code ? CodePurpose{CodePurpose::Replace{}}
                                             : CodePurpose{CodePurpose::First{}});
  }
  // The upgrade is offered only when a code exists, the rules have a post-quantum part and that
  // part does not cover the code yet.
  if (has_code && document.pq && !document.pq->recovery) {
    if (show_recovery_code_classic_line()) {
      open_upgrade_dialog(slot);
    }
  }
}

// For a keeper without known rules, which can mean that nothing is signed or that this device does
// not have the rules yet.
void show_unsigned_rules_state(TrustDialog& slot, const WhoDecidesFacts& facts,
                               const mesh::KeeperState& keeper) {
  // A ticket anchor or a problem is taken as a sign of the second case. Returning here keeps the
  // page from saying that the server decides and from offering to turn on signing.
  if (keeper.ticket_anchor || keeper_problem_of(keeper)) {
    kit::add_muted_label(SIGNED_NOT_HELD);
    return;
  }
  show_server_decides_line();
  kit::add_muted_label(WITH_SIGNED_RULES);
  // Only an admin's device gets the button; the others read who can do it.
  if (!facts.admin_device) {
    kit::add_muted_label(AN_ADMIN_CAN);
  } else if (kit::add_filled_button(kit::NO_ICON, TURN_ON_SIGNED_RULES, kit::PRIMARY_BUTTON)
                 .clicked) {
    open_turn_on_dialog(slot);
  }
}

// Uses the wall clock, because the result is compared with the time of a recovery that the rules
// record.
std::int64_t who_decides_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Opens the keeper through the page's rules asker and leaves it in `cell`.
template <class Cell>
asio::awaitable<base::Result<void>> open_keeper_into_cell(RulesAskerMaker make_asker,
                                                          std::shared_ptr<Cell> cell) {
  // The coroutine holds its own share of the cell, so KeeperReach may drop or replace the cell
  // during this wait. A late keeper then lands in the old cell, which the page no longer reads.
  base::Result<mesh::RulesAsker> asker = co_await make_asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  // Locked only after the last co_await, so the mutex is not held while the coroutine is
  // suspended. KeeperReach::state reads the keeper under the same lock.
  std::lock_guard lock(cell->mutex);
  cell->keeper = std::move(asker->keeper);
  co_return base::ok();
}

// Changes of the dialogs, each with its own asker made when it starts.
asio::awaitable<base::Result<void>>
write_recovery_code_with(RulesAskerMaker make_asker, std::string code, CodePurpose purpose) {
  base::Result<mesh::RulesAsker> asker = co_await make_asker();
  if (!asker) {
    // On this path the code is not handed on, so it is overwritten here; otherwise it is moved
    // into the action below.
    wipe_text(code);
    co_return std::move(asker.error());
  }
  // Just one branch runs, so moving the code in each of them is fine.
  mesh::TrustAction action = std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CodePurpose::TurnOn>) {
          return mesh::TrustAction{mesh::TrustAction::TurnOnSigning{std::move(code)}};
        } else if constexpr (std::is_same_v<T, CodePurpose::AfterRecovery>) {
          // Here the recovery really happens: the old code was only compared before, and now goes
          // out together with the new one that follows it.
          return mesh::TrustAction{
              mesh::TrustAction::TakeBack{std::move(value.old_code), std::move(code)}};
        } else {
          // First and Replace need no difference here: both set a new code.
          return mesh::TrustAction{mesh::TrustAction::NewRecoveryCode{std::move(code)}};
        }
      },
      purpose.value);
  auto applying = mesh::apply_trust_action(std::move(action), std::move(*asker));
  co_return co_await std::move(applying);
}

asio::awaitable<base::Result<void>> post_quantum_code_with(RulesAskerMaker make_asker,
                                                           std::shared_ptr<NodeSlot> node,
                                                           std::string code) {
  base::Result<mesh::RulesAsker> asker = co_await make_asker();
  if (!asker) {
    wipe_text(code);
    co_return std::move(asker.error());
  }
  // Kept in a local for the whole wait. A coroutine made from a lambda reads its captures from the
  // lambda object, which therefore has to live until it is done.
  const RecoveryCodeAction action = post_quantum_code_task(std::move(*asker));
  auto signing = action(RecoveryCodeTask{std::move(code), std::move(node), {}});
  co_return co_await std::move(signing);
}

// Tells whether a typed code is the network's current one, without changing anything. It compares
// the key made from the code with the one in the newest signed header.
asio::awaitable<base::Result<void>> check_recovery_code_with(RulesAskerMaker make_asker,
                                                             std::string code) {
  // A text that gives no key is refused here, before an asker is made.
  base::Result<mesh::DraftRecovery> typed = mesh::recovery_of_code(code);
  // Wiped as soon as the key is derived, ahead of the returns below; the rest needs only the key.
  wipe_text(code);
  if (!typed) {
    co_return std::move(typed.error());
  }
  base::Result<mesh::RulesAsker> asker = co_await make_asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  // Brings the rules up to date first, so that the code is not judged by a header from before it
  // was replaced.
  auto bringing = mesh::ensure_rules_current(std::move(*asker), mesh::TRUST_ACTION_LIMIT);
  base::Result<std::shared_ptr<const mesh::Known>> rules = co_await std::move(bringing);
  if (!rules) {
    co_return std::move(rules.error());
  }
  // A null pointer is a success without signed rules, which is a different answer from a failed
  // request.
  if (*rules == nullptr) {
    co_return base::refusal(base::ErrorKind::NotFound, mesh::RULES_NOT_SIGNED);
  }
  // Rules without a recovery code end here too, since an empty optional is unequal to a key.
  if ((*rules)->newest().header.recovery != typed->key) {
    co_return base::refusal(base::ErrorKind::PermissionDenied, mesh::NOT_THE_RECOVERY_CODE);
  }
  co_return base::ok();
}

} // namespace

// Called in every frame. It starts the opening when needed and returns at once, with null until a
// keeper has arrived.
std::shared_ptr<const mesh::KeeperState> KeeperReach::state(PageContext& context) {
  const std::optional<crypto::EndpointId>& control = context.state.session.control_id;
  if (!control || !context.rules_asker) {
    // Without a control plane or an asker everything is forgotten, so a later return to the same
    // network opens the keeper anew.
    control_.reset();
    cell_.reset();
    if (opening_) {
      opening_->task.abort();
      opening_.reset();
    }
    return nullptr;
  }
  // Opened once per control plane: a failed opening is tried again when the network changes,
  // not in every frame.
  if (control_ != control || !cell_) {
    control_ = control;
    // A new cell rather than an emptied one, as an opening for the former control plane may still
    // write into the old.
    cell_ = std::make_shared<Cell>();
    replace_action(opening_, start_action(context.state.runtime,
                                          open_keeper_into_cell(*context.rules_asker, cell_),
                                          context.state.repaint));
  }
  std::shared_ptr<mesh::RulesKeeper> keeper;
  {
    // The lock covers just the copy of the pointer; state() is called after it is released, on a
    // keeper that the copy keeps alive.
    std::lock_guard lock(cell_->mutex);
    keeper = cell_->keeper;
  }
  // Null stands for still opening and for failed alike.
  return keeper ? keeper->state() : nullptr;
}

// The facts point at the session's device list instead of copying it, so they are meant for the
// current frame and must not outlive `state`.
WhoDecidesFacts who_decides_facts(const AppState& state, crypto::EndpointId own_id,
                                  std::shared_ptr<const mesh::KeeperState> keeper) {
  const SessionState& session = state.session;
  return WhoDecidesFacts{
      .in_network = session.phase.is_member(),
      .admin_device = session.this_device && session.this_device->role == proto::MemberRole::Admin,
      .own_id = own_id,
      .device_name = session.device_name,
      .devices = &session.devices,
      .keeper = std::move(keeper),
      .now_ms = who_decides_now_ms(),
  };
}

void show_who_decides_body(TrustDialog& slot, SignedRulesTexts& texts, const WhoDecidesFacts& facts,
                           Toasts& toasts) {
  // The order matters: outside a network there may be no keeper at all, and the spinner would then
  // never end.
  if (!facts.in_network) {
    kit::add_muted_label(NOT_IN_A_NETWORK);
    return;
  }
  if (!facts.keeper) {
    kit::add_spinner(16, kit::MUTED);
    return;
  }
  const mesh::KeeperState& keeper = *facts.keeper;
  // A problem does not end the drawing: the rules that are known still follow below the note.
  if (std::optional<std::string> problem = keeper_problem_of(keeper)) {
    kit::show_tinted_note(kit::make_sentence(*problem), kit::RED);
  }
  if (keeper.known) {
    show_signed_rules_state(slot, texts, keeper, toasts);
  } else {
    show_unsigned_rules_state(slot, facts, keeper);
  }
}

// True while the recovery is recent, on every device except the one that carried it out, which is
// told by its name.
bool shows_recovery_warning(const mesh::Recovery& recovered, std::int64_t now_ms,
                            const std::optional<std::string>& device_name) {
  // A recovery time ahead of this clock gives age 0 instead of a negative one. If it lies 5000 ms
  // ahead, the warning shows, and the cast below stays in range.
  const std::int64_t age =
      std::max<std::int64_t>(now_ms - static_cast<std::int64_t>(recovered.time_ms), 0);
  return static_cast<std::uint64_t>(age) <= RECOVERY_WARNING_MS &&
         (!device_name || *device_name != recovered.device);
}

void show_rules_notices(const WhoDecidesFacts& facts, AppCommands& commands) {
  // Draws nothing while the keeper is missing, where the page shows a spinner.
  if (!facts.in_network || !facts.keeper) {
    return;
  }
  const mesh::KeeperState& keeper = *facts.keeper;
  if (std::optional<std::string> problem = keeper_problem_of(keeper)) {
    kit::show_tinted_note(
        fmt::format(fmt::runtime(CANNOT_BE_CHECKED_FORMAT), kit::make_sentence(*problem)),
        kit::RED);
    who_decides_space(8);
  }
  // The remaining notices are read from signed rules, so without them only the problem note can
  // appear.
  if (!keeper.known) {
    return;
  }
  const mesh::Known& known = *keeper.known;
  if (const std::optional<mesh::Recovery>& recovered = known.document.recovered;
      recovered && shows_recovery_warning(*recovered, facts.now_ms, facts.device_name)) {
    kit::show_tinted_note(
        fmt::format(
            fmt::runtime(RECOVERY_USED_FORMAT),
            kit::format_time_ago(static_cast<std::int64_t>(recovered->time_ms), facts.now_ms),
            recovered->device),
        kit::AMBER);
    who_decides_space(8);
  }
  // The list may be absent; an empty span lets the check below run without a special case.
  const std::span<const proto::Device> devices =
      facts.devices ? std::span<const proto::Device>(facts.devices->items())
                    : std::span<const proto::Device>();
  // The card appears only on a device that signs the rules, since another one could not make the
  // code it asks for.
  if (lists_id(known.newest().header.signers, facts.own_id) &&
      mesh::rules_hang_on_one_computer(known, devices)) {
    kit::show_plain_card(16, [&] {
      kit::add_heading(DEPENDS_HEADING);
      kit::add_muted_label(DEPENDS_TEXT);
      who_decides_space(4);
      if (kit::add_filled_button(kit::NO_ICON, MAKE_A_RECOVERY_CODE, kit::PRIMARY_BUTTON).clicked) {
        // There is no dialog slot here, so the wish goes out as a command for the app to carry
        // out.
        commands.emplace_back(command::MakeRecoveryCode{});
      }
    });
    who_decides_space(14);
  }
}

// Empty under the same conditions under which KeeperReach::state gives up. The dialogs then answer
// that the control plane is not known yet.
std::optional<TrustChanges> trust_changes_of(const PageContext& context) {
  if (!context.rules_asker || !context.state.session.control_id) {
    return std::nullopt;
  }
  // Copies, so that the functions below do not refer to the context and can run after this frame.
  RulesAskerMaker maker = *context.rules_asker;
  std::shared_ptr<NodeSlot> node = context.state.node;
  return TrustChanges{
      .write_code =
          [maker](std::string code, CodePurpose purpose) {
            // The coroutine takes the maker by value, so it does not depend on this closure once
            // it has been called.
            return write_recovery_code_with(maker, std::move(code), std::move(purpose));
          },
      .make_post_quantum =
          [maker, node](std::string code) {
            return post_quantum_code_with(maker, node, std::move(code));
          },
      .check_code =
          [maker](std::string code) { return check_recovery_code_with(maker, std::move(code)); },
  };
}

void show_who_decides_dialogs(WhoDecidesTab& tab, PageContext& context) {
  show_trust_dialogs(tab.dialog, TrustFrame{context.state, trust_changes_of(context)});
}

void show_who_decides_tab(WhoDecidesTab& tab, PageContext& context) {
  // Asks the keeper once, so that all parts of the page are drawn from the same state.
  const WhoDecidesFacts facts =
      who_decides_facts(context.state, context.device_id, tab.keeper.state(context));
  ImGui::BeginChild("who-decides", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  kit::show_page_card([&] {
    kit::add_heading("Who decides");
    ImGui::SameLine();
    add_help_button("Who decides");
    show_who_decides_body(tab.dialog, tab.texts, facts, context.state.toasts);
  });
  ImGui::EndChild();
  // After the page, so that a dialog opened by a button above is drawn in the same frame, and
  // outside the child window.
  show_who_decides_dialogs(tab, context);
}

// Has a KeeperReach of its own, so the notices work without the tab ever having been shown.
void show_rules_notices(RulesNotices& notices, PageContext& context) {
  const WhoDecidesFacts facts =
      who_decides_facts(context.state, context.device_id, notices.keeper.state(context));
  show_rules_notices(facts, context.state.commands);
}

} // namespace quorvel::desktop
