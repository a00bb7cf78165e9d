#pragma once
// Programs on a pseudo-terminal of their own, for the agent's shells: the program leads a new
// session whose controlling terminal is the pseudo-terminal, and the agent holds the
// terminal's other side, on which it reads the output and writes the keystrokes.

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// How a TerminalReader takes a terminal's output.
struct TerminalReading {
  std::string thread_name;
  // The reader's one buffer: the most it hands over at once.
  std::size_t buffer_size = 65536;
  // How long, from the first byte of a hand-over, the reader waits for more output to fill its
  // buffer: a program's output arrives in small pieces, and each hand-over costs its taker a
  // wake-up. It bounds the delay a keystroke's echo gets, so it stays short.
  std::chrono::microseconds gather_wait{0};
  // Once told that the program ended: how long the terminal may stay silent, while the reader
  // waits on it, before the output counts as complete.
  std::chrono::milliseconds quiet_wait{0};
};

// The agent's side of a pseudo-terminal read on a thread of its own. The system hands a
// terminal's output over in small pieces and copies it slowly; on a thread of its own that
// copying runs beside the event loop that sends the output on. The thread waits for output,
// takes as much as the terminal holds then and what follows within the gather wait (up to its
// buffer) and gives it to `on_output`, on the thread, until the terminal has no other side any
// more or fails, `on_output` answers false, the reader is stopped, or, after `program_ended`,
// the terminal stayed silent for the quiet wait. Then it calls `on_end`, on the thread.
class TerminalReader {
public:
  // Starts the thread on a close-on-exec copy of `terminal`, and makes the terminal
  // non-blocking (for the caller's descriptor too): a read then takes what waits and no more,
  // and the thread waits only where nothing is under way. Fails with the system's error, in
  // context "starting <thread name>" when the thread cannot be started.
  static base::Result<TerminalReader> start(int terminal, TerminalReading reading,
                                            std::function<bool(base::ByteView)> on_output,
                                            std::function<void()> on_end);

  // Says that the program has ended: the thread takes what is left and ends once the terminal
  // has no other side any more (every byte is taken) or stayed silent for the quiet wait. Time
  // spent in `on_output` does not count as silence, so a slow taker loses nothing.
  void program_ended();

  // Ends the thread at its next wait for output, without waiting for it; so does dropping the
  // reader. Calling `on_output` meanwhile finishes first.
  void stop() { control_ = FileDescriptor(-1); }

private:
  explicit TerminalReader(FileDescriptor control) : control_(std::move(control)) {}
  // One end of a socket pair whose other end the thread watches: a byte on it says that the
  // program ended, its closing stops the thread.
  FileDescriptor control_;
};

// Gives the terminal a new size; the program is told by SIGWINCH.
base::Result<void> resize_pseudo_terminal(int terminal, std::uint16_t cols, std::uint16_t rows);

// The program that a shell runs when its request names none: the login shell of the account
// that the agent runs as, else /bin/sh.
std::string default_login_shell();

} // namespace quorvel::sys
