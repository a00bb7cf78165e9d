#include "quorvel/screen/capture_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::screen {
namespace {

using namespace std::chrono_literals;
using proto::ScreenMessage;

// A screen whose every picture differs from the one before, with the pointer standing still.
class ChangingScreen final : public sys::ScreenCapture {
public:
  explicit ChangingScreen(std::vector<sys::DisplayMonitor> monitors)
      : monitors_(std::move(monitors)) {}

  base::Result<std::vector<sys::DisplayMonitor>> monitors() override { return monitors_; }

  base::Result<void> capture(const sys::DisplayMonitor& area,
                             std::vector<std::uint8_t>& pixels) override {
    pixels.assign(std::size_t{area.width} * area.height * 4, 0);
    pixels[0] = static_cast<std::uint8_t>(++captures_);
    return {};
  }

  std::optional<sys::PointerState> pointer() override {
    return sys::PointerState{130, 10, true, "hand2"};
  }

private:
  std::vector<sys::DisplayMonitor> monitors_;
  int captures_ = 0;
};

// Keeps what the loop sends and checks, at each picture, that no more than two wait for
// their acknowledgement.
class RecordingSender final : public MessageSender {
public:
  explicit RecordingSender(HelperState& state) : state_(state) {}

  base::Result<void> send(const std::vector<ScreenMessage>& batch) override {
    std::uint64_t seen = 0;
    {
      const std::lock_guard lock(state_.mutex);
      seen = state_.seen;
    }
    const std::lock_guard lock(mutex_);
    for (const ScreenMessage& message : batch) {
      if (const auto* start = std::get_if<ScreenMessage::FrameStart>(&message.value)) {
        EXPECT_LE(start->number, seen + 2);
      }
      messages_.push_back(message);
    }
    changed_.notify_all();
    return {};
  }

  // Waits until `done` holds for the messages so far.
  void wait_for(const std::function<bool(const std::vector<ScreenMessage>&)>& done) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return done(messages_); }));
  }

  std::vector<ScreenMessage> messages() {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

private:
  HelperState& state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ScreenMessage> messages_;
};

template <class M> std::vector<M> all_of(const std::vector<ScreenMessage>& messages) {
  std::vector<M> found;
  for (const auto& message : messages) {
    if (const auto* m = std::get_if<M>(&message.value)) {
      found.push_back(*m);
    }
  }
  return found;
}

auto pictures_ended(std::size_t count) {
  return [count](const std::vector<ScreenMessage>& messages) {
    return all_of<ScreenMessage::FrameEnd>(messages).size() >= count;
  };
}

void set_state(HelperState& state, const std::function<void(HelperState&)>& change) {
  {
    const std::lock_guard lock(state.mutex);
    change(state);
  }
  state.wake.notify_all();
}

// The loop on a thread of its own, stopped and joined however the test ends.
class RunningLoop {
public:
  RunningLoop(sys::ScreenCapture& screen, HelperState& state, MessageSender& sender,
              const NoticeSlot& notices)
      : state_(state),
        thread_([&] { ended_ = run_capture_loop(screen, state, sender, notices, {}); }) {}
  ~RunningLoop() { (void)stop(); }

  base::Result<void> stop() {
    if (thread_.joinable()) {
      set_state(state_, [](HelperState& s) { s.stop = true; });
      thread_.join();
    }
    return ended_;
  }

private:
  HelperState& state_;
  base::Result<void> ended_;
  std::thread thread_;
};

TEST(CaptureLoop, ShowsThePrimaryMonitorWholeThenPacesByAcknowledgements) {
  ChangingScreen screen({{"left", 0, 0, 128, 64, false}, {"right", 128, 0, 64, 64, true}});
  HelperState state;
  RecordingSender sender(state);
  NoticeSlot notices;
  RunningLoop loop(screen, state, sender, notices);

  sender.wait_for(pictures_ended(2));
  auto messages = sender.messages();
  ASSERT_GE(messages.size(), 5u);
  const auto* monitors = std::get_if<ScreenMessage::Monitors>(&messages[0].value);
  ASSERT_NE(monitors, nullptr);
  EXPECT_EQ(monitors->current, 1u);
  EXPECT_EQ(monitors->monitors.size(), 2u);
  // The pointer comes before the first picture, which is whole.
  EXPECT_TRUE(std::holds_alternative<ScreenMessage::Cursor>(messages[1].value));
  EXPECT_EQ(std::get<ScreenMessage::FrameStart>(messages[2].value),
            (ScreenMessage::FrameStart{1, 64, 64}));
  EXPECT_EQ(std::get<ScreenMessage::Part>(messages[3].value).jpeg.empty(), false);

  // Without an acknowledgement nothing more comes; one lets the third picture come.
  set_state(state, [](HelperState& s) { s.seen = 1; });
  sender.wait_for(pictures_ended(3));

  // Another monitor: a new list, then a whole picture of it.
  set_state(state, [](HelperState& s) {
    s.seen = 3;
    s.monitor = 0;
  });
  sender.wait_for([](const std::vector<ScreenMessage>& all) {
    auto starts = all_of<ScreenMessage::FrameStart>(all);
    return !starts.empty() && starts.back().width == 128;
  });
  EXPECT_TRUE(loop.stop());

  messages = sender.messages();
  auto starts = all_of<ScreenMessage::FrameStart>(messages);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i].number, i + 1);
  }
  auto lists = all_of<ScreenMessage::Monitors>(messages);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].current, 0u);
  // After the second list, the first picture is the whole wider monitor.
  std::size_t second_list = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (std::holds_alternative<ScreenMessage::Monitors>(messages[i].value)) {
      second_list = i;
    }
  }
  std::size_t at = second_list + 1;
  while (!std::holds_alternative<ScreenMessage::FrameStart>(messages[at].value)) {
    ++at;
  }
  const auto& part = std::get<ScreenMessage::Part>(messages[at + 1].value);
  EXPECT_EQ(part.x, 0);
  EXPECT_EQ(part.y, 0);
  EXPECT_TRUE(std::holds_alternative<ScreenMessage::FrameEnd>(messages[at + 2].value));
  // The pointer stood still on the right monitor: one Cursor, none on the left monitor.
  auto cursors = all_of<ScreenMessage::Cursor>(messages);
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_EQ(cursors[0].shape, proto::CursorShape::Hand);
}

TEST(CaptureLoop, FailsForNoScreenAndForATooLargeOne) {
  struct Case {
    std::vector<sys::DisplayMonitor> monitors;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, NO_SCREEN_TEXT},
      {{{"huge", 0, 0, 7681, 4320, true}}, SCREEN_TOO_LARGE_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ChangingScreen screen(c.monitors);
    HelperState state;
    RecordingSender sender(state);
    NoticeSlot notices;
    auto ended = run_capture_loop(screen, state, sender, notices, {});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().chain_text(), c.want);
  }
}

} // namespace
} // namespace quorvel::screen
