#pragma once
// What a pane sends to its shell session, and the unbounded queue that carries it: the window
// thread never waits on it, and a send after the session ended is dropped.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop {

namespace shell_input {
// Bytes for the shell's input: typing, pastes, answers to its queries.
struct Bytes {
  std::string bytes;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
// The pane's new size in cells.
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};
// The pane went away: the session ends and stops the shell.
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
} // namespace shell_input

using ShellInput = std::variant<shell_input::Bytes, shell_input::Resize, shell_input::Stop>;

class ShellInputQueue {
public:
  // Queues `input` unless the receiving side has closed; then calls the waker, outside the
  // lock. Returns whether it was queued.
  bool send(ShellInput input);
  // The oldest input, or nothing when none waits.
  std::optional<ShellInput> take();
  // Whether every sender has let go (the pane dropped its handle) or the queue was closed.
  bool is_closed() const;
  // The receiver ends: later sends are dropped, what waits is thrown away.
  void close();
  // The pane's handle lets go: once nothing waits, the receiver sees the queue closed.
  void close_sending();
  // Called after each send and close, outside the lock, from the sending thread.
  void set_waker(std::function<void()> waker);

private:
  mutable std::mutex mutex_;
  std::deque<ShellInput> waiting_;
  bool receiver_closed_ = false;
  bool sender_closed_ = false;
  std::function<void()> waker_;
};

} // namespace quorvel::desktop
