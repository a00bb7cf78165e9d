#pragma once
// Opening the app again after an update. The package's installer leaves `reopen.txt` in the
// helper's folder, one line per app it asked to quit:
//
//     <logind session number> TAB <login name> TAB <the app's command line, NUL-separated
//     words, in hexadecimal>
//
// The next start of the helper reads the list, deletes it, and opens the app again in each
// session through that person's systemd user manager, with only the app's `--hidden` and
// `--state-dir` kept. A list older than REOPEN_LIST_FRESHNESS is deleted unused; a line that
// breaks a rule is skipped.

#include "quorvel/sys/system_commands.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view REOPEN_LOG_TARGET = "quorvel_net::reopen";
inline constexpr std::string_view REOPEN_LIST_FILE = "reopen.txt";
inline constexpr std::chrono::minutes REOPEN_LIST_FRESHNESS{30};
inline constexpr std::string_view APP_PROGRAM_NAME = "quorvel";
inline constexpr std::string_view RUNS_ALREADY = "it runs already";
inline constexpr std::string_view OPENED = "opened";
inline constexpr std::string_view NOT_OPENED_AGAIN = "the app was not opened again: {}";
inline constexpr std::string_view AFTER_THE_UPDATE = "after the update: {}";

struct ReopenEntry {
  std::uint32_t session = 0;
  std::string user;
  // The app's options to give it again.
  std::vector<std::string> arguments;
  friend bool operator==(const ReopenEntry&, const ReopenEntry&) = default;
};

// The entries of `text` for the app at `program`, the first line of a session winning.
std::vector<ReopenEntry> parse_reopen_list(std::string_view text,
                                           const std::filesystem::path& program);

// Reads and deletes the list in `folder`; empty when it is missing, unreadable or older than
// REOPEN_LIST_FRESHNESS at `now`.
std::vector<ReopenEntry> read_reopen_list(const std::filesystem::path& folder,
                                          const std::filesystem::path& program,
                                          std::chrono::system_clock::time_point now);

// What reopening works with; tests hand in a recording runner and a `/proc` of their own.
struct ReopenHost {
  std::filesystem::path folder;
  std::filesystem::path program;
  sys::CommandRunner& runner;
  std::filesystem::path proc_root = "/proc";
  std::function<std::optional<std::uint32_t>(std::string_view)> uid_of;
};

// Whether the app at `program` runs for `uid` in logind session `session`.
bool app_runs_in_session(const ReopenHost& host, std::uint32_t uid, std::uint32_t session);

// Opens the app again for one entry: RUNS_ALREADY or OPENED, or why not. Blocks.
base::Result<std::string_view> reopen_app(const ReopenHost& host, const ReopenEntry& entry);

// Reads the list and reopens each entry in turn on `blocking`, logging each outcome.
boost::asio::awaitable<void> reopen_closed_apps(ReopenHost host,
                                                boost::asio::any_io_executor blocking);

} // namespace quorvel::net
