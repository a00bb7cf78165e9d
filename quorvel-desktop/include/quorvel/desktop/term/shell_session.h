#pragma once
// A pane's shell session: the task that asks the machine's agent for a shell, feeds its output
// into the pane's terminal, sends the pane's typing and size, and re-attaches to the same shell
// when the connection breaks, from the count of output bytes the pane already has.
//
//     opening  -> running                    the shell started
//              -> ended, Failed               the first open failed (no retry)
//     running  -> ended, Ended               the shell exited (closed with 0 "done")
//              -> ended, status kept          Stop, or the pane let go of its queue
//              -> reconnecting               a read or send failed
//     reconnecting -> running                an attach succeeded
//                  -> ended, status kept     Stop or the queue let go
//                  -> ended, Gone            the grace (+5 s) passed, or the machine refused
//
// Everything the task has to say goes into the terminal's status. Whatever way it ends, it
// closes its input queue (later sends fail) and lets go of the agent, terminal and repaint.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/term/shell_agent.h"
#include "quorvel/desktop/term/terminal_shared.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// The first wait before re-attaching, doubled after each attempt up to 8 s.
inline constexpr std::chrono::milliseconds SHELL_FIRST_RETRY_WAIT{500};
inline constexpr unsigned SHELL_RETRY_DOUBLINGS = 4;
// How long past the agent's grace the session keeps trying.
inline constexpr std::chrono::seconds SHELL_GRACE_MARGIN{5};

inline constexpr std::string_view SHELL_OUT_OF_REACH_TEXT =
    "The machine was out of reach for too long and has stopped the shell.";
// With the machine's refusal between the parentheses.
inline constexpr std::string_view SHELL_NO_LONGER_THERE_FORMAT =
    "The machine no longer has this shell ({}).";

// The yellow line written into the terminal when the agent lost output while detached.
std::string lost_output_notice(std::uint64_t lost_bytes);

struct ShellSessionSetup {
  // The account the shell runs under on the machine; none for the agent's default.
  std::optional<std::string> account;
  std::shared_ptr<ShellAgent> agent;
  std::shared_ptr<TerminalShared> terminal;
  std::shared_ptr<ShellInputQueue> input;
  RepaintRequest repaint;
};

// Runs one pane's shell session to its end. `clock` must outlive it.
boost::asio::awaitable<void> run_shell_session(ShellSessionSetup setup, base::Clock& clock);

// Runs `run_shell_session` as a task of its own on `executor`.
void spawn_shell_session(boost::asio::any_io_executor executor, ShellSessionSetup setup,
                         base::Clock& clock);

} // namespace quorvel::desktop
