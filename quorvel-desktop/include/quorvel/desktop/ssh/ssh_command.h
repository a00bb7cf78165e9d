#pragma once
// The command-line tool as the app runs it for SSH names: `qv ssh on|off|status`, and what its
// status output says of each machine.
//
// The tool runs in a process group of its own, so that what it starts ends with it: when it
// does not finish within the limit, and when its run is stopped, the whole group is killed.

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view CLI_PROGRAM = "qv";
inline constexpr std::string_view SSH_STATUS_WORD = "status";
inline constexpr std::string_view SSH_ON_WORD = "on";
inline constexpr std::string_view SSH_OFF_WORD = "off";

inline constexpr std::chrono::seconds SSH_COMMAND_LIMIT{120};
inline constexpr std::string_view CLI_GAVE_NO_ANSWER = "the command line gave no answer";
inline constexpr std::string_view NO_REASON_GIVEN = "no reason given";

// The reason in a failed program's error output as this system's programs write it: the text
// after "Error:" and each cause under it, joined by ": ". NO_REASON_GIVEN when there is none.
std::string reason_from_error_output(std::string_view errors);

// Runs `cli ssh <word>` with its input from /dev/null and gives what it wrote to its standard
// output (bytes that are no UTF-8 replaced). Fails with the system's error when it cannot
// start, with the reason of its error output when it exits with a failure, and with
// CLI_GAVE_NO_ANSWER (kind TimedOut) when `limit` passes first on `clock`.
boost::asio::awaitable<base::Result<std::string>>
run_ssh_command(std::filesystem::path cli, std::string word, base::Clock& clock,
                base::Clock::duration limit = SSH_COMMAND_LIMIT);

enum class SshNameStatus { Allowed, NoRule, New };

struct SshName {
  std::string name;
  SshNameStatus status = SshNameStatus::Allowed;
  friend bool operator==(const SshName&, const SshName&) = default;
};

// The machines of a status output, in its order. A line counts when it begins with two
// blanks and has two blanks in a row after them: the name before that pair, the status after
// it, both trimmed. "allowed" exactly, a status that begins with "new" or with "no rule";
// lines of any other status are skipped.
std::vector<SshName> parse_ssh_status(std::string_view output);

} // namespace quorvel::desktop
