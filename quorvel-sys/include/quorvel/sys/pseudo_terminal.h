#pragma once
// Programs on a pseudo-terminal of their own, for the agent's shells: the program leads a new
// session whose controlling terminal is the pseudo-terminal, and the agent holds the
// terminal's other side, on which it reads the output and writes the keystrokes.

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sys {

struct TerminalSpec {
  // Looked up in PATH when it holds no slash.
  std::string program;
  std::vector<std::string> arguments;
  // The TERM the program sees.
  std::string term;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  // For a runner of the agent: a status channel on RUNNER_STATUS_FD from which the runner takes
  // this (read_runner_input).
  std::optional<std::string> status_input;
};

struct TerminalChild {
  // The agent's side of the pseudo-terminal: output to read, input to write.
  FileDescriptor terminal;
  ChildProcess process;
};

// Starts `spec` on a new pseudo-terminal of `rows` x `cols` cells with the agent's
// environment and TERM set, the pseudo-terminal as its only descriptors. Fails in context
// "opening pty" when no pseudo-terminal can be had, and with the system's error when the
// program cannot be started (kind NotFound for a program that does not exist).
base::Result<TerminalChild> start_on_pseudo_terminal(const TerminalSpec& spec);

// Gives the terminal a new size; the program is told by SIGWINCH.
base::Result<void> resize_pseudo_terminal(int terminal, std::uint16_t cols, std::uint16_t rows);

// The program that a shell runs when its request names none: the login shell of the account
// that the agent runs as, else /bin/sh.
std::string default_login_shell();

} // namespace quorvel::sys
