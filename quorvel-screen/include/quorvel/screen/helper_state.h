#pragma once
// What the screen helper's two threads share: the state the input thread changes and the
// capture loop follows (behind one lock with a wake-up signal), the notice slot, and the
// sending of message batches on the helper's output.

#include "quorvel/proto/screen_messages.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::screen {

struct HelperState {
  std::mutex mutex;
  // Signalled by the input thread after every change; the capture loop waits on it.
  std::condition_variable wake;
  // Guarded by mutex:
  bool stop = false;
  // Set by every applied input, cleared by the capture loop after its wait.
  bool activity = false;
  // The highest picture number the viewer acknowledged.
  std::uint64_t seen = 0;
  // The monitor the viewer wants; the capture loop clamps it to the list.
  std::uint32_t monitor = 0;
};

// A text for the viewer, stored with the time it was stored; shown while fresh.
class NoticeSlot {
public:
  using Clock = std::chrono::steady_clock;

  void store(std::string text, Clock::time_point now);
  // The text when it was stored less than `fresh_for` before `now`.
  std::optional<std::string> current(Clock::time_point now, Clock::duration fresh_for) const;

private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<std::string> text_;
  Clock::time_point stored_at_;
};

// The helper's output. A batch of messages goes out whole: another thread's batch never
// comes between its frames.
class MessageSender {
public:
  virtual ~MessageSender() = default;
  // Fails when a message does not encode (over 16 MiB) or the output is gone.
  virtual base::Result<void> send(const std::vector<proto::ScreenMessage>& batch) = 0;
};

} // namespace quorvel::screen
