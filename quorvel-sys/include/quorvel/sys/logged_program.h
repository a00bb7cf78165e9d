#pragma once
// A program that runs on by itself while the caller waits for it, its output in a log file: the
// update helper's installer, which may restart the helper itself. Dropping the handle neither
// ends nor reaps the program.

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sys {

struct LoggedProgramSpec {
  // An absolute path.
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path cwd;
  // Standard output and standard error both go to its end; standard input reads nothing.
  std::filesystem::path log_file;
  // "NAME=value", added to this process's environment.
  std::vector<std::string> environment;
};

class LoggedProgram {
public:
  // Starts the program. Fails with the system's error (kind NotFound for a missing program).
  static base::Result<LoggedProgram> start(const LoggedProgramSpec& spec);

  int pid() const { return pid_; }
  // Waits at most `limit` for the end and reaps it; nothing while it still runs. Blocks.
  base::Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

private:
  LoggedProgram(int pid, FileDescriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  int pid_ = 0;
  FileDescriptor pidfd_;
};

} // namespace quorvel::sys
