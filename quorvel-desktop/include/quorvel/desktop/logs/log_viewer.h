#pragma once
// The log viewer: a modal window with the end of this app's own logs on this computer, or of
// the logs a machine's agent offers, and a way to empty them. A page keeps at most one open
// viewer; it opens one with `open_app_log_viewer` or `open_machine_log_viewer`, calls
// `show_machine_logs_panel` every frame while it holds it, and drops it when that gives false.
// Dropping the viewer aborts its reading and its emptying.
//
//     window thread          open_…  → fetch starts       show_machine_logs_panel each frame
//     runtime                fetch / emptying tasks fill their slots, then ask for a frame
//     blocking pool          this app's files read and emptied

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/logs/log_reading.h"
#include "quorvel/desktop/session/network_session.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds LOGS_CONNECT_LIMIT{20};

inline constexpr std::string_view THIS_COMPUTER_LOGS = "this computer";
inline constexpr std::string_view LOGS_TITLE = "Logs of {}";
inline constexpr std::string_view APP_LOGS_NOTE =
    "The end of what this app wrote on this computer.";
inline constexpr std::string_view MACHINE_LOGS_NOTE =
    "The end of what Quorvel's programs wrote on this machine, the newest log first. The machine "
    "records that you read them.";
inline constexpr std::string_view COULD_NOT_READ_LOGS = "Could not read the logs. {}";
inline constexpr std::string_view ASKING_FOR_LOGS = "Asking the machine…";
inline constexpr std::string_view NO_LOGS_YET =
    "There are no logs of Quorvel there yet. Programs that were updated begin to write them.";
inline constexpr std::string_view EMPTY_LOG = "(empty)";
inline constexpr std::string_view LOAD_LOGS_AGAIN = "Load again";
inline constexpr std::string_view COPY_LOG = "Copy";
inline constexpr std::string_view CLOSE_LOGS = "Close";
inline constexpr std::string_view CLEAR_LOGS = "Clear";
inline constexpr std::string_view CONFIRM_CLEAR_LOGS = "Yes, clear them";
inline constexpr std::string_view CLEAR_LOGS_QUESTION =
    "Clear Quorvel's logs on {}? This cannot be undone.";
inline constexpr std::string_view COULD_NOT_CLEAR_LOGS = "Could not clear the logs. {}";
inline constexpr std::string_view SOME_LOGS_NOT_CLEARED = "Some logs of {} were not cleared: {}";
inline constexpr std::string_view LOGS_CLEARED = "{} logs of {} cleared";
inline constexpr std::string_view AGENT_TOO_OLD_TO_CLEAR =
    "This machine's Quorvel is too old for that. Update Quorvel there.";

// What the viewer's tasks need: the runtime they run on, the pool this app's files are read
// on, the window's repaint, and for a machine the node the session works through at the time
// of each request and this device's key.
struct LogsReach {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
  RepaintRequest repaint;
  std::shared_ptr<NodeSlot> node;
  std::shared_ptr<const mesh::DeviceKey> key;
};

// Where a viewer's logs come from: a machine by its endpoint id, or this app, by the path of
// its current log file.
struct RemoteMachineLogs {
  crypto::EndpointId machine;
};
struct ThisAppLogs {
  std::filesystem::path current_log;
};
using LogSource = std::variant<RemoteMachineLogs, ThisAppLogs>;

// What an emptying did: the names of the emptied logs, and one text per log that was not.
using EmptiedLogs = sys::EmptiedLogs;

// A fetch's and an emptying's outcome; a failure as its one line of text.
using FetchedLogs = std::vector<proto::LogFile>;

struct LogViewer {
  // "this computer", or the machine's name.
  std::string title;
  // The last list a fetch delivered, and each log's lines, split once per delivery.
  FetchedLogs files;
  std::vector<std::vector<LogLine>> lines;
  // The last fetch failure, until a fetch succeeds.
  std::optional<std::string> error;
  // The name of the log shown.
  std::optional<std::string> selected;
  LogSource source;
  std::optional<StartedTypedAction<FetchedLogs>> fetch;
  std::optional<StartedTypedAction<EmptiedLogs>> clearing;
  // Whether "Clear" is offered: always for this app; for a machine, with the write permission.
  bool may_clear = false;
  // "Clear" was pressed and the question shows.
  bool confirming = false;
  LogsReach reach;

  LogViewer() = default;
  // A moved-from viewer keeps no task, so that only the viewer moved to aborts them.
  LogViewer(LogViewer&& other) noexcept;
  LogViewer& operator=(LogViewer&&) noexcept;
  LogViewer(const LogViewer&) = delete;
  LogViewer& operator=(const LogViewer&) = delete;
  // Aborts the fetch and the emptying that run: their outcomes are never seen.
  ~LogViewer();
};

// A viewer of this app's own logs, `app.log` at `current_log` and the older one beside it,
// with its fetch started.
LogViewer open_app_log_viewer(LogsReach reach, std::filesystem::path current_log);

// A viewer of machine `machine`'s logs, named `name`, with its fetch started; `may_clear`
// from the permission bits of the machine's entry.
LogViewer open_machine_log_viewer(LogsReach reach, std::string name, crypto::EndpointId machine,
                                  bool may_clear);

// Starts reading the viewer's logs again, aborting a fetch that runs.
void start_log_fetch(LogViewer& viewer);
// Starts emptying the viewer's logs, aborting an emptying that runs.
void start_log_clear(LogViewer& viewer);

// Takes what the tasks delivered (toasting an emptying's outcome into `toasts`) and draws the
// viewer. False once the window was closed (Escape, a click outside it, or "Close").
bool show_machine_logs_panel(LogViewer& viewer, Toasts& toasts);

// The viewer's window contents; true when "Close" was pressed in this frame.
bool draw_log_viewer_contents(LogViewer& viewer, float width, float text_height);

// The machine's logs, asked once of its agent: the list as it came, or the failure's text.
boost::asio::awaitable<base::Result<FetchedLogs>> fetch_machine_logs(mesh::AgentTarget target);
// Asks the machine's agent to empty its logs.
boost::asio::awaitable<base::Result<EmptiedLogs>> clear_machine_logs(mesh::AgentTarget target);
// This app's logs in `logs`, read on `blocking`.
boost::asio::awaitable<base::Result<FetchedLogs>>
read_app_logs(boost::asio::any_io_executor blocking, std::vector<sys::LogFile> logs);
// Empties this app's logs in `logs` on `blocking`.
boost::asio::awaitable<base::Result<EmptiedLogs>>
clear_app_logs(boost::asio::any_io_executor blocking, std::vector<sys::LogFile> logs);

} // namespace quorvel::desktop
