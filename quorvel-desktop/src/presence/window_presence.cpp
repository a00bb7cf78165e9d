/*
 * Decides what closing the window means and carries the state for hiding and showing it.
 * decide_close picks between hiding, asking and quitting; the leave dialog then asks the question
 * and returns the answer without acting on it. The text about work that would stop is built apart
 * from the dialog, from counts and names handed in by the caller. Hiding and showing just set
 * fields in WindowPresence.
 */
#include "quorvel/desktop/presence/window_presence.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

const base::log::Logger& presence_logger() {
  static const base::log::Logger logger{"quorvel::app::presence"};
  return logger;
}

} // namespace

void hide_window(WindowPresence& presence) {
  presence_logger().info("the window hides, the app stays in the {}", "tray");
  presence.hidden = true;
  // Drops a pending leave question, so the window does not come back with an old dialog open.
  presence.question.reset();
  presence.window_command_frames = 1;
}

// Also works on a window that is not hidden: the request and the frame count are set again, and
// just the log line depends on the earlier state.
void show_window(WindowPresence& presence) {
  if (presence.hidden) {
    presence_logger().info("the window comes back");
  }
  presence.hidden = false;
  presence.hidden_last_frame = false;
  presence.show_requested = true;
  presence.window_command_frames = SHOW_FOCUS_FRAMES;
}

// Staying in the background needs both the preference and a tray, since without a tray there would
// be no way back to the window. The question is asked until the user has made a choice. If the app
// cannot stay, running work decides whether quitting needs a confirmation.
CloseDecision decide_close(const Prefs& prefs, bool tray_available, bool work_would_stop) {
  if (prefs.keep_running && tray_available) {
    return prefs.keep_running_chosen ? CloseDecision::HideToTray : CloseDecision::AskKeepRunning;
  }
  return work_would_stop ? CloseDecision::ConfirmQuit : CloseDecision::Quit;
}

// Gives one text with a sentence for each kind of work, or no value when nothing would be lost,
// which lets callers test for work and show it with the same result.
std::optional<std::string> describe_work_that_would_stop(const RunningWork& work) {
  std::vector<std::string> sentences;
  if (work.unsaved_file) {
    sentences.push_back(fmt::format("Your changes to “{}” are not saved.", *work.unsaved_file));
  }
  // Counts shells, not machines: the list holds a name for each open shell, so {b, a, b} means 3
  // shells on the 2 machines a and b.
  if (const std::size_t shells = work.shell_machines.size(); shells > 0) {
    std::vector<std::string> machines = work.shell_machines;
    // std::unique removes only neighbouring duplicates, so the names have to be sorted first. The
    // work is done on a copy because the caller's list is const.
    std::sort(machines.begin(), machines.end());
    machines.erase(std::unique(machines.begin(), machines.end()), machines.end());
    sentences.push_back(fmt::format(
        "{} open on {}. {} will stop.",
        shells == 1 ? std::string("1 shell is") : fmt::format("{} shells are", shells),
        kit::join_with_and(machines),
        shells == 1 ? "It and everything running in it" : "They and everything running in them"));
  }
  if (work.transfers > 0) {
    sentences.push_back(
        fmt::format("{} still being copied.", work.transfers == 1
                                                  ? std::string("1 file is")
                                                  : fmt::format("{} files are", work.transfers)));
  }
  if (sentences.empty()) {
    return std::nullopt;
  }
  std::string text = sentences.front();
  for (std::size_t i = 1; i < sentences.size(); ++i) {
    text += ' ';
    text += sentences[i];
  }
  return text;
}

// Draws the text and then the buttons for one frame. Both answers stay false until a button is
// clicked or Enter is taken, so the caller can call this again in the next frame.
LeaveAnswer show_leave_dialog_body(LeaveQuestion question,
                                   const std::optional<std::string>& work_that_would_stop) {
  LeaveAnswer answer;
  switch (question) {
  case LeaveQuestion::KeepRunning:
    kit::add_colored_label(fmt::format("Quorvel can stay in the {} when you close the window, so "
                                       "that your shells go on and your machines are a click "
                                       "away. You can change this in Settings.",
                                       "tray"),
                           kit::MUTED);
    if (work_that_would_stop) {
      kit::add_colored_label("If you quit: " + *work_that_would_stop, kit::AMBER);
    }
    break;
  case LeaveQuestion::ConfirmQuit:
    if (work_that_would_stop) {
      kit::add_colored_label(*work_that_would_stop, kit::AMBER);
    }
    break;
  }
  ImGui::Dummy(ImVec2(0, 8));
  switch (question) {
  case LeaveQuestion::KeepRunning: {
    // Enter takes the first answer while nothing else holds the keyboard.
    const bool enter = kit::enter_pressed_with_nothing_focused();
    // The button stands left of the || so that it is drawn in the frame in which Enter is pressed
    // too; the other way round, the short circuit would skip it.
    answer.keep =
        kit::add_filled_button(kit::NO_ICON, "Keep running", kit::PRIMARY_BUTTON).clicked || enter;
    ImGui::SameLine();
    answer.quit = kit::add_filled_button(kit::NO_ICON, "Quit", kit::SECONDARY_BUTTON).clicked;
    break;
  }
  // Enter is tied to neither button here, so quitting with running work takes a deliberate click.
  case LeaveQuestion::ConfirmQuit:
    answer.quit = kit::add_filled_button(kit::NO_ICON, "Quit", kit::DANGER_BUTTON).clicked;
    ImGui::SameLine();
    answer.keep =
        kit::add_filled_button(kit::NO_ICON, "Keep running", kit::SECONDARY_BUTTON).clicked;
    break;
  }
  return answer;
}

} // namespace quorvel::desktop
