/*
 * Draws the dialogs that turn on signed rules, show a new recovery code to write down, and take a
 * typed one to recover the network or upgrade the code. A TrustDialog slot holds at most one of
 * them. In each frame show_trust_dialogs takes it out, runs the frame function for its type and
 * puts it back only if that returns Keep. The frame functions start changes in the background and
 * collect the outcome in a later frame. Turning on and recovering both end by putting the
 * write-down dialog into the slot, and the real change starts from there.
 */
#include "quorvel/desktop/who_decides/trust_dialogs.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include "kit/control.h"

#include "quorvel/mesh/rules/recovery_code.h"

#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"

#include <fmt/format.h>
#include <imgui.h>

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// The 7 in recovery_positions is this number less one, and RECOVERY_CODE_HINT spells the count
// out, so the three have to change together.
constexpr std::size_t RECOVERY_GROUPS = 8;
constexpr float TURN_ON_LIST_MOST_HEIGHT = 160;
constexpr std::string_view ONLY_THESE_DEVICES =
    "From now on only these devices can change who may do what:";
constexpr std::string_view REMOVE_THOSE_FIRST =
    "Remove those that do not belong there first. New devices need a yes from an admin, or from "
    "the same person on a device they already use. Tickets that were handed out before need a "
    "yes too.";
constexpr std::string_view CANNOT_BE_TURNED_OFF = "This cannot be turned off again.";
constexpr std::string_view RECOVER_PARAGRAPH =
    "For when all devices of the network\u2019s admins are lost. This computer becomes its only "
    "admin\u2019s device. Your other devices are removed, the other admins become members, and "
    "tickets that were handed out stop working.";
constexpr std::string_view UPGRADE_PARAGRAPH =
    "The code you wrote down stays the same. Typing it once lets this computer sign its "
    "post-quantum half into the rules, so that it counts against a quantum computer too.";
constexpr std::string_view RECOVERY_CODE_CAPTION = "Recovery code";
constexpr std::string_view RECOVERY_CODE_HINT = "eight groups of four letters and digits";
constexpr std::string_view KEEP_IT_ON_PAPER =
    "Keep it on paper or in a password manager, not on this computer. Whoever has it and can sign "
    "in as an admin controls the network. We do not have it, and nobody can show it again.";
// "{}" and "{}" are the two groups, counted from 1.
constexpr std::string_view TYPE_RECOVERY_GROUPS_FORMAT =
    "Type groups {} and {} from what you wrote down";
constexpr std::string_view TYPED_RECOVERY_GROUPS_HINT = "ABCD EFGH";
constexpr std::string_view FIRST_LINE =
    "It brings your network back when all admins\u2019 devices are lost.";
constexpr std::string_view REPLACE_LINE = "It brings your network back when all admins\u2019 "
                                          "devices are lost. The one before stops working.";
constexpr std::string_view TURN_ON_LINE =
    "It brings your network back when all admins\u2019 devices are lost. Signed rules start once "
    "you wrote it down.";
constexpr std::string_view AFTER_RECOVERY_LINE =
    "The code you typed only works once. This one is for the next time.";

// Enter that left the field just drawn.
bool trust_field_entered() {
  // Looks at the last item ImGui drew, so call it straight after the field. Enter ends editing in
  // a single-line field; the key test tells that apart from a click elsewhere or Tab.
  return ImGui::IsItemDeactivated() &&
         (ImGui::IsKeyPressed(ImGuiKey_Enter) || ImGui::IsKeyPressed(ImGuiKey_KeyPadEnter));
}

// The last branch takes whatever is not named above it, so a new alternative of the variant would
// become AfterRecovery without a compile error.
RecoveryCodeReason trust_reason_of(const CodePurpose& purpose) {
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CodePurpose::First>) {
          return RecoveryCodeReason::FirstCode;
        } else if constexpr (std::is_same_v<T, CodePurpose::Replace>) {
          return RecoveryCodeReason::Replacement;
        } else if constexpr (std::is_same_v<T, CodePurpose::TurnOn>) {
          return RecoveryCodeReason::ForSignedRules;
        } else {
          return RecoveryCodeReason::AfterRecovery;
        }
      },
      purpose.value);
}

void show_trust_on_body(const SessionState& session) {
  kit::add_colored_label(ONLY_THESE_DEVICES, kit::TEXT);
  // The result is not tested because ImGui wants EndChild after BeginChild whatever it returned.
  ImGui::BeginChild(
      "trust-on-admins",
      ImVec2(0, kit::detail::child_height_up_to("trust-on-admins", TURN_ON_LIST_MOST_HEIGHT)),
      false, ImGuiWindowFlags_NoBackground);
  for (const proto::Device& device : session.devices) {
    // Machines, plain members and admin devices that are not active are left out, so that the list
    // holds just the devices that could decide.
    if (device.kind != proto::DeviceKind::Client || device.role != proto::MemberRole::Admin ||
        device.status != proto::DeviceStatus::Active) {
      continue;
    }
    // With a user the line reads like "laptop · anna", without one just "laptop".
    const std::string line =
        device.user ? fmt::format("{} \u00b7 {}", device.name, *device.user) : device.name;
    kit::add_colored_label(line, kit::ACCENT);
  }
  ImGui::EndChild();
  kit::add_muted_text(REMOVE_THOSE_FIRST);
  kit::show_tinted_note(CANNOT_BE_TURNED_OFF, kit::AMBER);
}

// Shared by the recover and upgrade dialogs, which differ here only in the paragraph.
void show_trust_typed_code_body(std::string_view paragraph, TypedCodeTrust& trust) {
  RecoveryCodeDialog& dialog = trust.dialog;
  kit::add_muted_text(paragraph);
  // The id is kept so that the destructor can tell the kit to forget this field's text.
  trust.field =
      kit::add_labeled_text_field(RECOVERY_CODE_CAPTION, dialog.typed, RECOVERY_CODE_HINT).id;
  // Nothing may be drawn between the field and this test, which looks at the last item.
  if (trust_field_entered()) {
    dialog.entered = true;
  }
}

void show_trust_code_body(CodeTrust& trust) {
  WriteDownCodeDialog& dialog = trust.dialog;
  kit::add_colored_label(code_purpose_line(trust.purpose), kit::TEXT);
  ImGui::Dummy(ImVec2(0, 2));
  show_boxed_code(dialog.code, RECOVERY_CODE_CAPTION);
  kit::add_muted_text(KEEP_IT_ON_PAPER);
  // Groups are stored from 0 and shown from 1: {2, 5} asks for groups 3 and 6. With fmt::runtime
  // the format is checked only when it runs, and a placeholder without an argument throws.
  const kit::Response field =
      kit::add_labeled_text_field(fmt::format(fmt::runtime(TYPE_RECOVERY_GROUPS_FORMAT),
                                              dialog.groups[0] + 1, dialog.groups[1] + 1),
                                  dialog.typed, TYPED_RECOVERY_GROUPS_HINT);
  trust.field = field.id;
  if (!dialog.field_focused) {
    // Once: the person who clicks elsewhere keeps that focus.
    kit::focus_text_field(field.id, dialog.typed, false);
    dialog.field_focused = true;
  }
  if (trust_field_entered()) {
    dialog.entered = true;
  }
}

// The change of a dialog whose app knows no control plane: it ends at once and says so.
asio::awaitable<base::Result<void>> trust_control_plane_not_known() {
  // As a coroutine it can be started like a real change, so the callers need no second path for
  // the refusal.
  co_return base::refusal(base::ErrorKind::Busy, kit::CONTROL_PLANE_NOT_KNOWN_YET);
}

// Takes the outcome of a finished change: none while it runs (or nothing ran).
std::optional<ActionSlot::Outcome> take_trust_outcome(std::optional<StartedAction>& task) {
  if (!task) {
    return std::nullopt;
  }
  // Copied out first, because the reset below lets go of the slot it comes from.
  ActionSlot::Outcome outcome = task->slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return std::nullopt;
  }
  // Hands each outcome out once. Otherwise a failure would be written into the dialog again in
  // every frame, even after a new try.
  task.reset();
  return outcome;
}

// Only looks and does not take: a change that finished but was not collected yet counts as not
// running.
bool trust_change_runs(const std::optional<StartedAction>& task) {
  return task && std::holds_alternative<ActionSlot::Running>(task->slot->outcome());
}

void abort_trust_task(std::optional<StartedAction>& task) {
  if (task) {
    task->task.abort();
    task.reset();
  }
}

// The member pointer picks check_code or make_post_quantum, so that both typed-code dialogs share
// this. Without changes the action still exists, and answers with a refusal once it is started.
RecoveryCodeAction trust_typed_code_action(
    const std::optional<TrustChanges>& changes,
    std::function<asio::awaitable<base::Result<void>>(std::string)> TrustChanges::* which) {
  if (!changes) {
    return [](RecoveryCodeTask) {
      return trust_control_plane_not_known();
    };
  }
  // Captures a copy of the function, since the action may outlive the frame that `changes` belongs
  // to.
  return [change = (*changes).*which](RecoveryCodeTask task) {
    return change(std::move(task.code));
  };
}

// What becomes of the dialog after its frame. Replaced says that the slot already holds the next
// dialog; the old one is destroyed then just as with Drop.
enum class TrustKept { Drop, Keep, Replaced };

TrustKept show_trust_on_frame(TurnOnTrust& trust, TrustDialog& slot, TrustFrame& frame) {
  WhoDecidesSlot asked;
  const bool open =
      show_trust_on_dialog(trust.dialog, asked, [&] { show_trust_on_body(frame.app.session); });
  // The dialog reports its button through `asked`. Nothing is changed in the network yet: signing
  // is turned on when the code of the next dialog has been written down.
  if (asked && std::holds_alternative<TurnOnSignedRules>(*asked)) {
    open_recovery_code_dialog(slot, CodePurpose{CodePurpose::TurnOn{}});
    return TrustKept::Replaced;
  }
  return open && !trust.dialog.cancel ? TrustKept::Keep : TrustKept::Drop;
}

// The typed code is only checked here. Taking the network back waits until the following dialog's
// new code is written down, which is why the old code travels along in its purpose.
TrustKept show_trust_recover_frame(RecoverTrust& trust, TrustDialog& slot, TrustFrame& frame) {
  RecoveryCodeDialog& dialog = trust.dialog;
  if (std::optional<ActionSlot::Outcome> outcome = take_trust_outcome(dialog.task)) {
    if (std::holds_alternative<ActionSlot::Done>(*outcome)) {
      // A copy, so that dialog.typed keeps its text until the destructor overwrites it.
      std::string old_code = dialog.typed;
      open_recovery_code_dialog(slot, CodePurpose{CodePurpose::AfterRecovery{std::move(old_code)}});
      return TrustKept::Replaced;
    }
    // Running was filtered out by take_trust_outcome and Done returned above, so Failed is what
    // remains; std::get would throw on another alternative.
    dialog.error = kit::make_sentence(std::get<ActionSlot::Failed>(*outcome).text);
  }
  const bool open = show_trust_recover_dialog(
      dialog, frame.app, trust_typed_code_action(frame.changes, &TrustChanges::check_code),
      [&] { show_trust_typed_code_body(RECOVER_PARAGRAPH, trust); });
  return open && !dialog.cancel ? TrustKept::Keep : TrustKept::Drop;
}

// Unlike recovering, this ends with the change itself: no new code follows, so it does not need
// the slot.
TrustKept show_trust_upgrade_frame(UpgradeTrust& trust, TrustFrame& frame) {
  RecoveryCodeDialog& dialog = trust.dialog;
  if (std::optional<ActionSlot::Outcome> outcome = take_trust_outcome(dialog.task)) {
    if (std::holds_alternative<ActionSlot::Done>(*outcome)) {
      frame.app.toasts.push_success(std::string(CODE_POST_QUANTUM_NOW));
      return TrustKept::Drop;
    }
    dialog.error = kit::make_sentence(std::get<ActionSlot::Failed>(*outcome).text);
  }
  const bool open = show_trust_upgrade_dialog(
      dialog, frame.app, trust_typed_code_action(frame.changes, &TrustChanges::make_post_quantum),
      [&] { show_trust_typed_code_body(UPGRADE_PARAGRAPH, trust); });
  return open && !dialog.cancel ? TrustKept::Keep : TrustKept::Drop;
}

// Collects the last change, draws, then starts a new one if the typed groups match. A failed
// change leaves the dialog open with its error and the same code, ready for another try.
TrustKept show_trust_code_frame(CodeTrust& trust, TrustFrame& frame) {
  WriteDownCodeDialog& dialog = trust.dialog;
  if (std::optional<ActionSlot::Outcome> outcome = take_trust_outcome(trust.task)) {
    if (std::holds_alternative<ActionSlot::Done>(*outcome)) {
      frame.app.toasts.push_success(std::string(code_written_toast(trust.purpose)));
      return TrustKept::Drop;
    }
    dialog.error = kit::make_sentence(std::get<ActionSlot::Failed>(*outcome).text);
  }
  dialog.busy = trust_change_runs(trust.task);
  // Cleared before drawing, so that a match seen below belongs to this frame and starts one
  // change, not one per frame.
  dialog.matches = false;
  const bool open = show_write_down_code_dialog(dialog, [&] { show_trust_code_body(trust); });
  if (dialog.matches) {
    dialog.error.reset();
    // Ends an earlier change before the next starts, so that two never write codes side by side
    // from this dialog.
    abort_trust_task(trust.task);
    asio::awaitable<base::Result<void>> change =
        frame.changes ? frame.changes->write_code(dialog.code, trust.purpose)
                      : trust_control_plane_not_known();
    // An asio awaitable does not run until it is awaited or spawned, so the change begins here and
    // not where it was made.
    trust.task = start_action(frame.app.runtime, std::move(change), frame.app.repaint);
  }
  // Tested before the running change is considered, so the dialog goes even then, and its
  // destructor aborts the change.
  if (dialog.second) {
    return TrustKept::Drop;
  }
  // A closed window does not end a running change: destroying the dialog would abort it. It is
  // kept until the outcome arrives, and the toast or the error can still be handled.
  return open || trust_change_runs(trust.task) ? TrustKept::Keep : TrustKept::Drop;
}

// On the heap, so that taking a dialog out of the slot and back in every frame moves a pointer and
// not the code texts.
template <class T> std::unique_ptr<T> fresh_trust() {
  return std::make_unique<T>();
}

} // namespace

// Draws the text and its copy button in a filled, bordered box. The size is known only after the
// content is drawn, so two draw channels put the fill behind it afterwards.
void show_boxed_code(std::string_view text, std::string_view caption) {
  const ImVec2 MARGIN(10, 4);
  constexpr float ROUNDING = 7;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // The fill goes under the text, which is drawn first to learn the box's size.
  ImDrawListSplitter splitter;
  // Channel 0 is painted first and channel 1 over it once they are merged.
  splitter.Split(&painter, 2);
  splitter.SetCurrentChannel(&painter, 1);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  const float right = top_left.x + ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(top_left.x + MARGIN.x, top_left.y + MARGIN.y));
  ImGui::BeginGroup();
  const kit::Response shown = kit::show_code_text(text);
  if (shown.hovered) {
    // A string_view need not end in a zero, so the length is passed; "%.*s" also keeps a percent
    // sign in the text from being read as a format.
    ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
  }
  ImGui::SameLine();
  kit::add_copy_button(text, caption);
  // The group makes text and button one item, so that GetItemRectMax covers both.
  ImGui::EndGroup();
  // The box fills the available width and grows if the content needs more. With the right edge at
  // 400 and the content ending at 420, it reaches 430.
  const ImVec2 bottom_right(std::max(right, ImGui::GetItemRectMax().x + MARGIN.x),
                            ImGui::GetItemRectMax().y + MARGIN.y);
  splitter.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top_left, bottom_right, kit::to_imgui(kit::BG), ROUNDING);
  painter.AddRect(top_left, bottom_right, kit::to_imgui(kit::BORDER), ROUNDING);
  splitter.Merge(&painter);
  // Goes back and claims the whole box as one item, margins included, so that the layout continues
  // below the border and not below the text.
  ImGui::SetCursorScreenPos(top_left);
  ImGui::Dummy(ImVec2(bottom_right.x - top_left.x, bottom_right.y - top_left.y));
}

// Aborts a change that still runs, then overwrites the typed code here and has the kit drop what
// it holds for the field.
TypedCodeTrust::~TypedCodeTrust() {
  if (dialog.task) {
    dialog.task->task.abort();
  }
  wipe_text(dialog.typed);
  kit::forget_field_text(field);
}

CodeTrust::~CodeTrust() {
  if (task) {
    task->task.abort();
  }
  wipe_text(dialog.code);
  wipe_text(dialog.typed);
  // AfterRecovery is the one purpose that carries a code of its own, the one typed before.
  if (auto* after = std::get_if<CodePurpose::AfterRecovery>(&purpose.value)) {
    wipe_text(after->old_code);
  }
  kit::forget_field_text(field);
}

// First and Replace share a toast, since in both the news is only that the code works.
std::string_view code_written_toast(const CodePurpose& purpose) {
  return std::visit(
      [](const auto& value) -> std::string_view {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CodePurpose::TurnOn>) {
          return RULES_SIGNED_NOW;
        } else if constexpr (std::is_same_v<T, CodePurpose::AfterRecovery>) {
          return ADMINS_DEVICE_NOW;
        } else {
          return CODE_WORKS_NOW;
        }
      },
      purpose.value);
}

std::string_view code_purpose_line(const CodePurpose& purpose) {
  return std::visit(
      [](const auto& value) -> std::string_view {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CodePurpose::First>) {
          return FIRST_LINE;
        } else if constexpr (std::is_same_v<T, CodePurpose::Replace>) {
          return REPLACE_LINE;
        } else if constexpr (std::is_same_v<T, CodePurpose::TurnOn>) {
          return TURN_ON_LINE;
        } else {
          return AFTER_RECOVERY_LINE;
        }
      },
      purpose.value);
}

// Gives two different group indexes in rising order. The second lies 1 to 7 places after the
// first, modulo 8, so they cannot meet. For a = 250 and b = 20, p is 2 and q is 257 % 8 = 1, which
// gives {1, 2}.
std::array<std::size_t, 2> recovery_positions(std::uint8_t a, std::uint8_t b) {
  const std::size_t p = a % RECOVERY_GROUPS;
  const std::size_t q = (a + (b % 7) + 1) % RECOVERY_GROUPS;
  return {std::min(p, q), std::max(p, q)};
}

void wipe_text(std::string& text) {
  // Has to come before clear(), which sets the length to zero and need not touch the characters.
  // secure_zero takes its length from size().
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// Makes a new code and two random bytes that choose which groups have to be typed back. The
// overload below gets all of these from its caller.
void open_recovery_code_dialog(TrustDialog& slot, CodePurpose purpose) {
  std::array<std::uint8_t, 2> bytes{};
  crypto::random_bytes(bytes);
  open_recovery_code_dialog(slot, std::move(purpose), mesh::make_recovery_code(), bytes[0],
                            bytes[1]);
}

void open_recovery_code_dialog(TrustDialog& slot, CodePurpose purpose, std::string code,
                               std::uint8_t a, std::uint8_t b) {
  auto trust = fresh_trust<CodeTrust>();
  // Read before the purpose is moved away in the next line.
  trust->dialog.reason = trust_reason_of(purpose);
  trust->purpose = std::move(purpose);
  trust->dialog.code = std::move(code);
  trust->dialog.groups = recovery_positions(a, b);
  // Destroys a dialog that is still there, which aborts its change and wipes its codes if it has
  // any.
  slot.reset();
  slot.emplace(std::move(trust));
}

void open_turn_on_dialog(TrustDialog& slot) {
  slot.reset();
  slot.emplace(fresh_trust<TurnOnTrust>());
}

void open_recover_dialog(TrustDialog& slot) {
  slot.reset();
  slot.emplace(fresh_trust<RecoverTrust>());
}

void open_upgrade_dialog(TrustDialog& slot) {
  slot.reset();
  slot.emplace(fresh_trust<UpgradeTrust>());
}

void show_trust_dialogs(TrustDialog& slot, TrustFrame frame) {
  if (!slot) {
    return;
  }
  // Leaving the network closes the dialog, and its destructor aborts what still runs.
  if (!frame.app.session.phase.is_member()) {
    slot.reset();
    return;
  }
  // Taken out for the frame, so that a dialog may put the next one into the slot.
  auto open = std::move(*slot);
  // Moving out leaves the optional filled with an empty pointer, so it has to be cleared too, or
  // the slot would look taken.
  slot.reset();
  const TrustKept kept = std::visit(
      [&](auto& dialog) {
        using T = typename std::decay_t<decltype(dialog)>::element_type;
        if constexpr (std::is_same_v<T, TurnOnTrust>) {
          return show_trust_on_frame(*dialog, slot, frame);
        } else if constexpr (std::is_same_v<T, RecoverTrust>) {
          return show_trust_recover_frame(*dialog, slot, frame);
        } else if constexpr (std::is_same_v<T, UpgradeTrust>) {
          return show_trust_upgrade_frame(*dialog, frame);
        } else {
          return show_trust_code_frame(*dialog, frame);
        }
      },
      open);
  // Otherwise `open` is destroyed at the end of this function, and the slot stays empty or keeps
  // the dialog that replaced it.
  if (kept == TrustKept::Keep) {
    slot.emplace(std::move(open));
  }
}

} // namespace quorvel::desktop
