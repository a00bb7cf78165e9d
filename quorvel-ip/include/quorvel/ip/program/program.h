#pragma once
// The start-up that the network service and the network helper share: where their log goes,
// which events pass, and the stop signal of a run in a terminal.
//
// The filter is the text of QUORVEL_LOG; an unset variable, or a text with one item that does
// not read, gives DEFAULT_LOG_FILTER without a word. Lines carry no colours. A log file larger
// than LOG_FILE_ROTATE_BYTES is moved to its old name (`name.old.log`) when the program starts;
// while it runs, the file is also moved aside when a record would take it past that size, as
// every program's log here is. A log file whose folder does not exist, or that cannot be
// opened, leaves the log on standard error, and no file or folder is made.

#include "quorvel/base/stop_signals.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::ip {

inline constexpr std::string_view LOG_FILTER_VARIABLE = "QUORVEL_LOG";
inline constexpr std::string_view DEFAULT_LOG_FILTER =
    "error,quorvel_net=info,quorvel_network=info,quorvel_mesh=info";

struct LogPlace {
  // None: standard error.
  std::optional<std::filesystem::path> file;
  // Standard error gets the lines as well while they go to the file.
  bool also_standard_error = false;
};

// Installs the process's filter and sink; called once, before anything logs.
void set_up_logging(const LogPlace& place);

// Moves the log file at `path` to its old name when it is larger than LOG_FILE_ROTATE_BYTES,
// replacing an older one. A file that cannot be looked at or moved stays and is appended to.
void rotate_log_file_at_start(const std::filesystem::path& path);

// Completes at the first SIGINT or SIGTERM that `signals` catches; at once when they could not
// be caught, so that a run that cannot be stopped by a signal does not start.
boost::asio::awaitable<void> wait_for_ctrl_c(std::shared_ptr<base::StopSignals> signals);

} // namespace quorvel::ip
