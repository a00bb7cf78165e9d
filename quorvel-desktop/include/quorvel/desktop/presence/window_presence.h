#pragma once
// Where the app lives on the desktop: its window, or the tray with the window hidden. Closing
// the window hides it to the tray, asks once whether it should, warns what quitting would stop,
// or quits. The App keeps one `WindowPresence` and the window carries out what it asks for in
// the frames that follow:
//
//     hide_window     hidden; one frame makes the window invisible
//     show_window     visible and not minimised; three frames, 60 ms apart, give it the focus
//     hidden and no tray for 8 s    the window comes back (it would have no way back)

#include "quorvel/desktop/preferences/prefs.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds HIDDEN_WITHOUT_TRAY_LIMIT{8};
inline constexpr std::chrono::milliseconds WINDOW_COMMAND_GAP{60};
inline constexpr int SHOW_FOCUS_FRAMES = 3;

inline constexpr std::string_view KEEP_RUNNING_TITLE = "Keep Quorvel running?";
inline constexpr std::string_view QUIT_TITLE = "Quit Quorvel?";
inline constexpr float LEAVE_DIALOG_WIDTH = 420;

// The question the window shows before it closes.
enum class LeaveQuestion { KeepRunning, ConfirmQuit };

// What a window command of this frame asks of the window.
enum class WindowCommand { Hide, Focus };

struct WindowPresence {
  bool hidden = false;
  // The window was hidden when the last frame was drawn; the frame after draws nothing.
  bool hidden_last_frame = false;
  // Centre the window on its monitor when it is next shown (it was made off screen).
  bool recentre_on_show = false;
  // Make the window visible and not minimised at the next chance.
  bool show_requested = false;
  // Set once; later close requests go through.
  bool quitting = false;
  std::optional<LeaveQuestion> question;
  // How many more frames send a window command.
  int window_command_frames = 0;
  // The command of this frame, for the window to carry out after drawing it.
  std::optional<WindowCommand> command;
  // Since when the window is hidden with no tray to bring it back.
  std::optional<std::chrono::steady_clock::time_point> hidden_since;
};

// Logs "the window hides, the app stays in the tray"; closes an open question.
void hide_window(WindowPresence& presence);
// Logs "the window comes back" when it was hidden.
void show_window(WindowPresence& presence);

enum class CloseDecision { HideToTray, AskKeepRunning, ConfirmQuit, Quit };

// What a close of the window does: with a tray and `keep_running` it hides (asking the first
// time); otherwise it quits, after a warning when work would stop.
CloseDecision decide_close(const Prefs& prefs, bool tray_available, bool work_would_stop);

// What would end if the app quit now.
struct RunningWork {
  // The file name of an edit that is not saved.
  std::optional<std::string> unsaved_file;
  // The machine of each open shell, one entry per shell.
  std::vector<std::string> shell_machines;
  // Copies that wait or run.
  std::size_t transfers = 0;
};

// "Your changes to “notes.txt” are not saved. 2 shells are open on alpha and beta. They and
// everything running in them will stop. 1 file is still being copied."; none when nothing
// would stop.
std::optional<std::string> describe_work_that_would_stop(const RunningWork& work);

struct LeaveAnswer {
  bool keep = false;
  bool quit = false;
};

// The body of the leave dialog (its title is the dialog's): the tray's sentence for the keep
// question, what would stop in amber, then the two buttons.
LeaveAnswer show_leave_dialog_body(LeaveQuestion question,
                                   const std::optional<std::string>& work_that_would_stop);

} // namespace quorvel::desktop
