#pragma once
// The dialog that offers the problem report left by a failure of the last run: what the report
// holds, on request the exact text that would leave the computer (scrubbed of this computer's
// names and of every name in the list the app keeps), and saving it to a file of the person's
// choice or throwing it away. Nothing is sent from here. Window thread only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/app_requests.h"
#include "quorvel/desktop/problem_report/report_names.h"

#include "quorvel/mesh/report/crash.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view PROBLEM_REPORT_DIALOG_ID = "problem-report";
inline constexpr float PROBLEM_REPORT_WIDTH = 560.0f;
inline constexpr std::string_view STOPPED_UNEXPECTEDLY = "Quorvel stopped unexpectedly last time";
inline constexpr std::string_view SOMETHING_FAILED = "Something in Quorvel failed last time";
inline constexpr std::string_view PROBLEM_REPORT_EXPLAINED =
    "A report helps to fix it. It holds Quorvel's version, the system, where in Quorvel it "
    "failed, and the last lines of Quorvel's own log with names, addresses and keys taken out. "
    "Nothing is sent from here: you can save the report and send it by email.";
inline constexpr std::string_view SEE_WHATS_SENT = "See what's sent";
inline constexpr std::string_view HIDE_WHATS_SENT = "Hide what's sent";
inline constexpr std::string_view DONT_SEND = "Don't send";
inline constexpr std::string_view THE_REPORT = "the report";
// "{}" is the saved file as the person knows it.
inline constexpr std::string_view REPORT_SAVED =
    "The report is saved as {}. Send it to Quorvel by email.";
// "{}" is the system's error.
inline constexpr std::string_view REPORT_NOT_SAVED = "The report could not be saved: {}";

struct ProblemReportDialog {
  mesh::report::Crash crash;
  std::filesystem::path state_folder;
  // The scrubbed text as last built, and the number of names it was built with.
  std::optional<std::string> text;
  std::size_t text_names = 0;
  // The pending "Save as" dialog.
  std::optional<StartedAction> save;
  bool show_text = false;
};

// What the dialog asks of the App.
struct ProblemReportServices {
  kit::ModalFrame modal;
  kit::PushToast toast;
  // Opens the "Save as" dialog proposing the name (see file_dialogs/save_dialog.h).
  std::function<StartedAction(std::string file_name)> start_save;
  // How a saved file is named to the person; the path's own text when absent.
  std::function<std::string(const std::filesystem::path&)> display_path;
};

// The dialog for the report of `state_folder`, none without one.
std::optional<ProblemReportDialog> find_problem_report(const std::filesystem::path& state_folder);

// The title: STOPPED_UNEXPECTEDLY when the main thread failed, else SOMETHING_FAILED.
std::string_view problem_report_title(const mesh::report::Crash& crash);

// The scrubbed report, built again when the names list changed since the last time.
const std::string& problem_report_text(ProblemReportDialog& dialog, const ReportNames& names);

// Draws the dialog for this frame and handles its buttons and the pending save. False once the
// dialog is finished ("Don't send", a saved file, or the modal closed): the App drops it. Only
// "Don't send" and a saved file remove the report, so a closed dialog comes back at the next
// start.
bool show_problem_report(ProblemReportDialog& dialog, const ReportNames& names,
                         const ProblemReportServices& services);

} // namespace quorvel::desktop
