#pragma once
// The relay as a process: logging to standard output, `check`, or the relay server with its
// banner, its hourly statistics and its stop on Ctrl-C or SIGTERM.
//
//     Starting (logging, command line, configuration, server start)
//       -> serving (banner printed, statistics running)   the banner means the listeners are bound
//       -> stopping (shutdown) -> ended                    nothing is printed on a normal stop
//
// Configuration and start errors end the process before the banner, with status 1.

#include "quorvel/relay/command_line.h"
#include "quorvel/relay/relay_config.h"
#include "quorvel/relay/relay_texts.h"

#include "quorvel/transport/relay/relay_tls.h"
#include "quorvel/transport/relay/server/relay_server.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::relay {

// Warnings and errors of everyone, and what the relay itself and its server tell.
std::string default_log_filter();

inline constexpr std::chrono::hours STATISTICS_PERIOD{1};

// Logging of the relay, installed before anything else: standard output, coloured on a
// terminal, the filter from SPDLOG_LEVEL when it is a valid one, else default_log_filter().
void set_up_logging();

// What the program's surroundings give it; tests replace them.
struct RelayRun {
  RelaySettings settings;
  // Drives the statistics and the server's timeouts. Null: the system clock.
  base::Clock* clock = nullptr;
  // Where the banner and `check`'s lines go.
  int output = sys::STANDARD_OUTPUT;
  // Whether `output` is a terminal; else asked of the system.
  std::optional<bool> terminal;
  // The roots `check` trusts; empty: the system's.
  transport::RelayTrust check_trust;
  // Where the hourly statistics line goes. Empty: the log, at information level.
  std::function<void(const std::string&)> report_hour;
  // Completes when the relay is to stop. Empty: Ctrl-C or SIGTERM.
  std::function<boost::asio::awaitable<void>()> stop_requested;
  std::chrono::milliseconds shutdown_grace{5'000};
};

// Runs `command` on a runtime of its own and gives the process's exit status: 0, or 1 after
// printing the error report on standard error.
int relay_main(const RelayCommand& command, RelayRun run = {});

// The relay from start to stop, on the caller's executor; `pool` takes the blocking work.
// `cli`, `run` and `pool` must outlive it.
boost::asio::awaitable<base::Result<void>> run_relay(const Cli& cli, const RelayRun& run,
                                                     boost::asio::thread_pool& pool);

// Tries the link as a device would and prints what it found; `pool` looks the relay's host up.
boost::asio::awaitable<base::Result<void>> run_check(const Check& check, const RelayRun& run,
                                                     boost::asio::thread_pool& pool);

// The banner's lines for a relay that has started with `config`.
std::vector<std::string> banner_lines(const RelayConfig& config, const Cli& cli, bool terminal);

// The hourly line, or nothing when nothing happened.
std::optional<std::string> hourly_report(std::uint64_t ended, std::uint64_t unused);

// Every STATISTICS_PERIOD on `clock`, the first one period after start: reports the device
// connections that ended and the connections that ended unused since the last report, through
// `report` (the program logs it). Runs until cancelled.
boost::asio::awaitable<base::Result<void>>
report_relay_hour(base::Clock& clock, std::function<transport::RelayServerCounters()> counters,
                  std::function<void(const std::string&)> report);

} // namespace quorvel::relay
