#pragma once
// The system's programs that the network server still runs (nftables, the resolver's control
// tool, the certificate store's update): always from an absolute path, with an argument list
// and no shell, their data only as arguments or as input generated from checked values.
//
// A run is judged by its exit status. What it printed comes back as text, decoded as UTF-8
// with invalid bytes replaced by U+FFFD, so that readers of the output never fail on decoding:
//
//   cannot start:        "running /usr/sbin/nft" over the system's error
//   exit status not 0:   "/usr/sbin/nft -j list chain inet quorvel kill: <text>", the text being
//                        its standard error, or its standard output when that is empty,
//                        trimmed of white space
//
// The runner is a seam: unit tests hand in one that records the calls and answers for them.

#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view NFT_PROGRAM = "/usr/sbin/nft";
inline constexpr std::string_view RESOLVECTL_PROGRAM = "/usr/bin/resolvectl";
inline constexpr std::string_view UPDATE_CA_CERTIFICATES_PROGRAM =
    "/usr/sbin/update-ca-certificates";

inline constexpr std::string_view RUNNING_PROGRAM = "running {}";

struct SystemCommand {
  // An absolute path, never looked up.
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // What the program reads on standard input, which ends after it.
  std::string input;

  friend bool operator==(const SystemCommand&, const SystemCommand&) = default;
};

// The program and its arguments joined by single blanks, as failures name them.
std::string command_line_text(const SystemCommand& command);

class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  // Runs `command` and waits for its end, without a time limit; the whole standard output, not
  // trimmed. Fails with RUNNING_PROGRAM over the system's error (kind NotFound for a program
  // that is not there) or with the exit-status failure above (kind Other); a program that is
  // not an absolute path is refused with kind InvalidInput. Blocks.
  virtual base::Result<std::string> run(const SystemCommand& command) = 0;
};

// Starts each command as a child process of its own.
class ProcessCommandRunner final : public CommandRunner {
public:
  base::Result<std::string> run(const SystemCommand& command) override;
};

// Calls `attempt` up to `tries` times (at least once), with `pause` between calls, until it
// succeeds; gives the first success or the last failure. Each failure but the last goes to
// `on_retry` with its attempt number (from 1), and is dropped. Blocks while it pauses.
base::Result<void>
retry_until_ok(unsigned tries, std::chrono::milliseconds pause,
               const std::function<base::Result<void>()>& attempt,
               const std::function<void(unsigned, const base::Error&)>& on_retry);

} // namespace quorvel::sys
