/*
 * Offers a stored crash report to the person as scrubbed text that can be read, copied, saved to a
 * file or dismissed. find_problem_report builds the dialog state, and show_problem_report is then
 * called for each frame until it gives false. Drawing merely notes which buttons were pressed; the
 * presses are acted on after the modal call returns. Saving spans several frames: an action yields
 * the chosen path, and take_save writes the file once that path is there.
 */
#include "quorvel/desktop/problem_report/problem_report_dialog.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/scrub/computer_words.h"
#include "quorvel/mesh/scrub/known_words.h"
#include "quorvel/mesh/scrub/report_text.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace {

constexpr float REPORT_FRAME_MARGIN = 7.0f;
constexpr float REPORT_FRAME_ROUNDING = 8.0f;

// ImGui adds ItemSpacing.y after the dummy item, so that much is taken off first: a gap of 10 with
// a spacing of 4 makes a dummy 6 high. A spacing larger than the gap gives height 0, not a
// negative one.
void gap(float points) {
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

// The report's text in its frame: stroke BORDER, fill BG, rounded, with an inner margin; the
// kit's preview inside scrolls.
void framed_report(std::string_view text) {
  const float width = ImGui::GetContentRegionAvail().x;
  // The text is measured at the width left inside both margins, 386 for a frame 400 wide. The
  // height then adds the margins back, so a text 100 high gets a frame of 114, up to the preview's
  // limit.
  const float wrap = width - 2 * REPORT_FRAME_MARGIN;
  const float text_height =
      ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap).y;
  const float height =
      std::min(text_height, kit::PROBLEM_REPORT_PREVIEW_HEIGHT) + 2 * REPORT_FRAME_MARGIN;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::BG));
  ImGui::PushStyleColor(ImGuiCol_Border, kit::to_imgui(kit::BORDER));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, REPORT_FRAME_ROUNDING);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      ImVec2(REPORT_FRAME_MARGIN, REPORT_FRAME_MARGIN));
  ImGui::BeginChild("problem-report-frame", ImVec2(width, height), true,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // Colour 0 is fully transparent, so a child window inside the frame does not paint over its
  // fill.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, 0);
  kit::show_problem_report_preview(text);
  ImGui::PopStyleColor();
  ImGui::EndChild();
  // The counts must match the pushes before BeginChild: three style variables and two colours. The
  // transparent colour was already popped inside the child.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

struct Pressed {
  bool save = false;
  bool toggle_text = false;
  bool dont_send = false;
};

Pressed draw_content(const ProblemReportDialog& dialog) {
  Pressed pressed;
  ImGui::PushTextWrapPos(0.0f);
  kit::add_muted_text(PROBLEM_REPORT_EXPLAINED);
  ImGui::PopTextWrapPos();
  gap(10);
  if (dialog.show_text && dialog.text) {
    framed_report(*dialog.text);
  }
  kit::add_save_report_button(!dialog.save.has_value(), pressed.save);
  // The text is built on the first press of the toggle or of save, so the copy button is absent
  // until then.
  if (dialog.text) {
    ImGui::SameLine();
    kit::add_copy_button(*dialog.text, THE_REPORT);
  }
  ImGui::SameLine();
  pressed.toggle_text =
      kit::add_filled_button(kit::NO_ICON, dialog.show_text ? HIDE_WHATS_SENT : SEE_WHATS_SENT,
                             kit::SECONDARY_BUTTON)
          .clicked;
  ImGui::SameLine();
  pressed.dont_send =
      kit::add_filled_button(kit::NO_ICON, DONT_SEND, kit::SECONDARY_BUTTON).clicked;
  return pressed;
}

std::string system_error_text(const base::Error& error) {
  return error.chain_text();
}

// The outcome of the pending save, once it is there. False when the dialog is finished.
bool take_save(ProblemReportDialog& dialog, const ReportNames& names,
               const ProblemReportServices& services) {
  if (!dialog.save) {
    return true;
  }
  // The outcome is held in a local value, so it can still be read after the action is reset below.
  const ActionSlot::Outcome outcome = dialog.save->slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return true;
  }
  dialog.save->task.abort();
  dialog.save.reset();
  if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    services.toast(failed->text, kit::RED, kit::FAILURE_TOAST_SECONDS);
    return true;
  }
  const std::string& chosen = std::get<ActionSlot::Done>(outcome).text;
  // An empty path ends the save without a toast and leaves the dialog as it was.
  if (chosen.empty()) {
    return true;
  }
  const std::filesystem::path path(chosen);
  const std::string& text = problem_report_text(dialog, names);
  if (auto written =
          sys::create_and_write_file(path, base::as_bytes(text), sys::FileSecrecy::Plain);
      !written) {
    services.toast(fmt::format(REPORT_NOT_SAVED, system_error_text(written.error())), kit::RED,
                   kit::FAILURE_TOAST_SECONDS);
    return true;
  }
  // The stored crash is forgotten only after the file is written; a failed write returns earlier,
  // so the person can try again.
  mesh::report::forget_crash_report(dialog.state_folder, dialog.crash);
  const std::string shown = services.display_path ? services.display_path(path) : path.string();
  services.toast(fmt::format(REPORT_SAVED, shown), kit::GREEN, kit::SUCCESS_TOAST_SECONDS);
  return false;
}

} // namespace

std::optional<ProblemReportDialog> find_problem_report(const std::filesystem::path& state_folder) {
  std::optional<mesh::report::Crash> crash = mesh::report::read_crash_report(state_folder);
  if (!crash) {
    return std::nullopt;
  }
  ProblemReportDialog dialog;
  dialog.crash = std::move(*crash);
  dialog.state_folder = state_folder;
  return dialog;
}

std::string_view problem_report_title(const mesh::report::Crash& crash) {
  return crash.thread == "main" ? STOPPED_UNEXPECTEDLY : SOMETHING_FAILED;
}

const std::string& problem_report_text(ProblemReportDialog& dialog, const ReportNames& names) {
  // The scrubbed text is reused while the number of names is unchanged: built with 12 names, it is
  // built anew at 13. This relies on names being added and not swapped one for another. The
  // returned reference points into the dialog and is good until the next rebuild.
  if (dialog.text && dialog.text_names == names.entries.size()) {
    return *dialog.text;
  }
  mesh::scrub::Scrubber scrubber = mesh::scrub::collect_scrub_words();
  for (const ReportName& name : names.entries) {
    mesh::scrub::add_scrub_word(scrubber, name.word, mesh::scrub::app_name_label_kind(name.kind));
  }
  dialog.text = mesh::scrub::scrubbed_report_text(dialog.crash, scrubber);
  dialog.text_names = names.entries.size();
  return *dialog.text;
}

bool show_problem_report(ProblemReportDialog& dialog, const ReportNames& names,
                         const ProblemReportServices& services) {
  // Names learned since the text was built must be scrubbed from it before it is shown or copied
  // again.
  if (dialog.text) {
    problem_report_text(dialog, names);
  }
  if (!take_save(dialog, names, services)) {
    return false;
  }
  const std::string_view title = problem_report_title(dialog.crash);
  Pressed pressed;
  const bool open =
      services.modal(kit::ModalRequest{PROBLEM_REPORT_DIALOG_ID, title, PROBLEM_REPORT_WIDTH},
                     [&] { pressed = draw_content(dialog); });
  if (pressed.toggle_text) {
    dialog.show_text = !dialog.show_text;
    problem_report_text(dialog, names);
  }
  if (pressed.save) {
    problem_report_text(dialog, names);
    if (dialog.save) {
      dialog.save->task.abort();
    }
    dialog.save = services.start_save(mesh::report::report_file_name(dialog.crash));
  }
  if (pressed.dont_send) {
    mesh::report::forget_crash_report(dialog.state_folder, dialog.crash);
    return false;
  }
  // While a save is pending the dialog counts as alive even if the modal was closed, so that a
  // later call can still take the outcome and write the file.
  return open || dialog.save.has_value();
}

} // namespace quorvel::desktop
