// The picture branch on scripted messages: every frame limit at its edge and one past it with
// the texts they fail with, what is applied at once and what waits for the frame's end, the
// machine's clipboard taken only as the answer to this view's copy, and a view that does not
// take its parts holding the branch back.

#include "quorvel/desktop/screens/stream/screen_frames.h"

#include "test_jpeg.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::ScreenMessage;
using testing::jpeg_of;

ScreenMessage start(std::uint16_t width, std::uint16_t height, std::uint64_t number = 7) {
  return {ScreenMessage::FrameStart{number, width, height}};
}
ScreenMessage part(std::uint16_t x, std::uint16_t y, base::Bytes data) {
  return {ScreenMessage::Part{x, y, std::move(data)}};
}
ScreenMessage end() {
  return {ScreenMessage::FrameEnd{0}};
}
ScreenMessage notice(std::string text) {
  return {ScreenMessage::Notice{std::move(text)}};
}

// Runs the picture branch against a deque of messages instead of a connection. The branch reads
// through next() or next_after_gate(), writes to state_, counts its repaints in repaints_ and
// leaves its result in outcome_. Every run in one test shares state_, so what an earlier script
// left there is still present in the next.
class ScreenFrames : public ::testing::Test {
protected:
  ScreenFrames() {
    link_.state = state_;
    link_.repaint = [this] {
      ++repaints_;
    };
    link_.clock = &clock_;
    link_.blocking = pool_.get_executor();
    link_.in_control = true;
    // The branch is given this same wake_ in start_branch, so a view that takes its parts wakes a
    // branch that is being held back.
    state_->parts_taken = [this] {
      wake_.notify();
    };
  }
  // Joining waits for unpacking work still on the pool before the members are destroyed.
  ~ScreenFrames() override { pool_.join(); }

  // Starts the branch on `script` (its end is a failed read; with `gate`, more comes once
  // the gate opens) and runs the loop until the branch ends or `until` holds.
  void start_branch(std::vector<ScreenMessage> script, bool gate = false) {
    for (ScreenMessage& message : script) {
      script_.push_back(std::move(message));
    }
    // Cleared so that run() waits for this branch's end and not for that of an earlier one.
    outcome_.reset();
    ReadScreenMessage read = [this, gate] {
      return gate ? next_after_gate(this) : next(this);
    };
    asio::co_spawn(io_, run_picture_branch(link_, std::move(read), wake_),
                   [this](std::exception_ptr, std::optional<base::Error> result) {
                     // The outer optional says that the branch has ended, the inner one whether it
                     // ended with an error. An end without an error therefore still makes outcome_
                     // hold a value.
                     outcome_ = std::move(result);
                   });
  }
  std::optional<std::optional<base::Error>> run(std::vector<ScreenMessage> script) {
    start_branch(std::move(script));
    settle([this] { return outcome_.has_value(); });
    return outcome_;
  }
  // Runs the loop until `until` holds, then a little longer to show that nothing else happens.
  void settle(const std::function<bool()>& until) {
    // The limit is real time, because clock_ moves only when a test moves it.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running the new branch.
    io_.restart();
    while (!until()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the test hung";
      io_.run_for(5ms);
    }
    io_.run_for(20ms);
  }
  static asio::awaitable<base::Result<ScreenMessage>> next(ScreenFrames* test) {
    if (test->script_.empty()) {
      co_return base::Error("the machine closed the stream", base::ErrorKind::UnexpectedEof);
    }
    ScreenMessage message = std::move(test->script_.front());
    test->script_.pop_front();
    co_return message;
  }
  static asio::awaitable<base::Result<ScreenMessage>> next_after_gate(ScreenFrames* test) {
    // The loop checks again after each wake, so a wake without a new message only waits on. With
    // closing_ set it falls through to next(), which reports the end of the stream.
    while (test->script_.empty() && !test->closing_) {
      co_await test->gate_.wait();
    }
    auto message = co_await next(test);
    co_return message;
  }
  std::string failure(std::vector<ScreenMessage> script) {
    auto outcome = run(std::move(script));
    // An empty text means that the branch ended without an error. It is also the result if the
    // branch did not end, but then settle() has already failed the test.
    if (!outcome || !*outcome) {
      return "";
    }
    return (*outcome)->chain_text();
  }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  base::ManualClock clock_;
  std::shared_ptr<ScreenStreamState> state_ = std::make_shared<ScreenStreamState>();
  ScreenSessionLink link_;
  // wake_ resumes the branch itself, gate_ only the scripted reader. Both take the executor of
  // io_, which has to be declared before them.
  StrandWake wake_{io_.get_executor()};
  StrandWake gate_{io_.get_executor()};
  bool closing_ = false;
  std::deque<ScreenMessage> script_;
  std::optional<std::optional<base::Error>> outcome_;
  int repaints_ = 0;
};

TEST_F(ScreenFrames, PictureSizeIsLimitedByItsProductOnly) {
  struct Case {
    std::uint16_t width, height;
    std::string failure;
  };
  // The limit lies at 7680 x 4320 = 33177600 pixels. 8192 x 4000 = 32768000 passes although it is
  // wider, and 7681 x 4320 = 33181920 does not. A zero on either side is refused as well.
  for (const Case& c :
       {Case{7680, 4320, ""}, Case{8192, 4000, ""}, Case{1, 1, ""},
        Case{7681, 4320, "it has [7681, 4320] pixels"}, Case{1920, 0, "it has [1920, 0] pixels"},
        Case{0, 1080, "it has [0, 1080] pixels"}}) {
    EXPECT_EQ(failure({start(c.width, c.height), end()}), c.failure) << c.width << "x" << c.height;
  }
  // The branch returns the bare reason, and failed_frame_text puts the words about the picture in
  // front of it.
  EXPECT_EQ(failed_frame_text(base::Error("it has [7681, 4320] pixels", base::ErrorKind::Other)),
            "a picture of a screen: it has [7681, 4320] pixels");
}

TEST_F(ScreenFrames, AnEmptyFrameIsShownAndAcknowledged) {
  // A generation other than zero shows that the acknowledgement takes it from the state.
  state_->generation = 3;
  EXPECT_EQ(failure({start(640, 480, 11), end()}), "");
  const std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->phase, ScreenPhase{ScreenPhase::Showing{}});
  // The number 11 comes from the frame's start, since end() carries 0.
  EXPECT_EQ(state_->pending_ack, (mesh::FrameShown{3, 11}));
  EXPECT_EQ(state_->width, 640U);
  EXPECT_EQ(state_->height, 480U);
  EXPECT_TRUE(state_->parts.empty());
}

TEST_F(ScreenFrames, MessagesAfterAStartAreCountedWithTheEnd) {
  std::vector<ScreenMessage> most{start(64, 64)};
  // MAX_FRAME_MESSAGES - 1 notices and the end make exactly the limit, as the start is not
  // counted. The longer script has one notice more, so its end would be one message too many.
  for (std::size_t i = 0; i + 1 < MAX_FRAME_MESSAGES; ++i) {
    most.push_back(notice("n"));
  }
  std::vector<ScreenMessage> one_more = most;
  most.push_back(end());
  one_more.push_back(notice("n"));
  one_more.push_back(end());
  EXPECT_EQ(failure(std::move(most)), "");
  EXPECT_EQ(failure(std::move(one_more)), "the frame has too many messages");
}

TEST_F(ScreenFrames, PartsAreLimitedInNumber) {
  // 4096 parts of 8 x 8 cover 512 x 512.
  const base::Bytes small = jpeg_of(8, 8, {0, 0, 200});
  std::vector<ScreenMessage> most{start(512, 512)};
  // The parts fill a grid of 64 by 64, row by row: part 65 lies at (8, 8) and part 4095 at (504,
  // 504), so all of them fit in the picture.
  for (std::uint16_t i = 0; i < MAX_FRAME_PARTS; ++i) {
    most.push_back(part(static_cast<std::uint16_t>(i % 64 * 8),
                        static_cast<std::uint16_t>(i / 64 * 8), small));
  }
  std::vector<ScreenMessage> one_more = most;
  most.push_back(end());
  // This script has no end message, so the error has to come as soon as the extra part is read.
  // Otherwise the text would be that of the closed stream.
  one_more.push_back(part(0, 0, small));
  EXPECT_EQ(failure(std::move(most)), "");
  EXPECT_EQ(take_screen_parts(*state_).size(), MAX_FRAME_PARTS);
  EXPECT_EQ(failure(std::move(one_more)), "the frame has too many parts");
}

TEST_F(ScreenFrames, PartsAreLimitedInBytesAndNoneIsEmpty) {
  // A picture followed by filler that the decoder reads past, up to the frame's limit.
  base::Bytes largest = jpeg_of(16, 16, {0, 200, 0});
  // One byte short of the limit: a second part of two bytes goes one over it, and one of a single
  // byte meets it exactly.
  largest.resize(MAX_FRAME_BYTES - 1);
  EXPECT_EQ(failure({start(64, 64), part(0, 0, largest), part(16, 0, {0xFF, 0xD8}), end()}),
            "it is too large");
  // At the limit the frame is taken, and its second part then fails to unpack.
  const std::string at_limit =
      failure({start(64, 64), part(0, 0, largest), part(16, 0, {0xFF}), end()});
  EXPECT_NE(at_limit, "it is too large");
  EXPECT_NE(at_limit, "");
  EXPECT_EQ(failure({start(64, 64), part(0, 0, {}), end()}), "a part of the frame is empty");
  // Now this one part has MAX_FRAME_BYTES bytes by itself, which is still allowed.
  largest.push_back(0);
  EXPECT_EQ(failure({start(64, 64), part(0, 0, largest), end()}), "");
}

TEST_F(ScreenFrames, ReadFailuresFailOnlyInsideAFrame) {
  // The script stops without an end message, so the failed read falls inside the frame and becomes
  // the branch's error.
  EXPECT_EQ(failure({start(64, 64), part(0, 0, jpeg_of(8, 8, {1, 2, 3}))}),
            "the machine closed the stream");
  // With no frame started, the part and the end are passed over, and the byte that is no picture
  // causes no error. The failed read that follows ends the branch without one.
  auto between = run({notice("hello"), part(0, 0, {1}), end()});
  ASSERT_TRUE(between);
  EXPECT_FALSE(*between);
  const std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->notice, "hello");
  EXPECT_TRUE(state_->parts.empty());
  EXPECT_EQ(state_->phase, ScreenPhase{});
}

TEST_F(ScreenFrames, UpdatesInsideAFrameAreStoredButRepaintedAtItsEnd) {
  start_branch({start(64, 64),
                {ScreenMessage::Cursor{100, 200, proto::CursorShape::Hand}},
                {ScreenMessage::Monitors{{{"one", 64, 64, true}, {"two", 32, 32, false}}, 1}},
                {ScreenMessage::Cursor{5, 6, proto::CursorShape::Text}}},
               true);
  // The script is empty once the last message has been handed over. The extra time that settle()
  // runs lets the branch apply it.
  settle([this] { return script_.empty(); });
  {
    const std::lock_guard lock(state_->mutex);
    // The second cursor message replaced the first. It also came after the monitors, so the shape
    // is known again.
    EXPECT_EQ(state_->pointer_x, 5);
    EXPECT_EQ(state_->pointer_shape, 1);
    EXPECT_EQ(state_->monitor, 1U);
    EXPECT_EQ(state_->monitors.size(), 2U);
  }
  EXPECT_EQ(repaints_, 0);
  // The message has to be in the script before the gate is notified, or the reader would find
  // nothing and wait again.
  script_.push_back(end());
  gate_.notify();
  settle([this] { return repaints_ > 0; });
  EXPECT_EQ(repaints_, 1);
  // Set before the notify for the same reason: the woken reader looks at closing_ to decide
  // whether to go on waiting.
  closing_ = true;
  gate_.notify();
  settle([this] { return outcome_.has_value(); });
}

TEST_F(ScreenFrames, MonitorsMakeThePointerShapeUnknown) {
  (void)run({{ScreenMessage::Cursor{1, 2, proto::CursorShape::Hidden}}});
  EXPECT_EQ(state_->pointer_shape, 10);
  (void)run({{ScreenMessage::Monitors{{}, 0}}, {ScreenMessage::Failed{"the desktop ended"}}});
  EXPECT_EQ(state_->pointer_shape, UNKNOWN_POINTER_SHAPE);
  // The count covers both scripts. Outside a frame each of the three messages, cursor, monitors
  // and failure, repaints at once.
  EXPECT_EQ(repaints_, 3);
}

TEST_F(ScreenFrames, TheMachinesClipboardOnlyAnswersThisViewsCopy) {
  struct Case {
    const char* name;
    bool in_control;
    std::optional<std::chrono::seconds> copied_ago;
    bool taken;
  };
  // An answer counts up to and including 5 s after the copy. The last case is in time and is
  // refused only because the view is not in control.
  for (const Case& c : {Case{"copied", true, 1s, true}, Case{"at the window's end", true, 5s, true},
                        Case{"too late", true, 6s, false}, Case{"never copied", true, {}, false},
                        Case{"only watching", false, 1s, false}}) {
    link_.in_control = c.in_control;
    link_.copy_sent_at.reset();
    if (c.copied_ago) {
      // The copy is put in the past because the clock stands still during the test.
      link_.copy_sent_at = clock_.now() - *c.copied_ago;
    }
    (void)run({{ScreenMessage::CopiedText{"secret"}}});
    // Taking also empties the clipboard. If it did not, the text from the second case would turn
    // up in the third, which expects none.
    EXPECT_EQ(take_screen_clipboard(*state_),
              c.taken ? std::optional<std::string>("secret") : std::nullopt)
        << c.name;
  }
}

TEST_F(ScreenFrames, ANewSizeDropsThePartsNotTaken) {
  const base::Bytes small = jpeg_of(8, 8, {200, 0, 0});
  // The size changes from 64 x 64 to 32 x 32 between the frames, so the first frame's part at (0,
  // 0) belongs to a picture that is gone. Only the part at (8, 8) is left to take.
  EXPECT_EQ(failure({start(64, 64, 1), part(0, 0, small), end(), start(32, 32, 2),
                     part(8, 8, small), end()}),
            "");
  const std::vector<PicturePart> parts = take_screen_parts(*state_);
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_EQ(parts[0].x, 8U);
  EXPECT_EQ(state_->width, 32U);
}

TEST_F(ScreenFrames, TwoFramesNotTakenHoldTheBranchBackUntilTheViewTakes) {
  const base::Bytes small = jpeg_of(8, 8, {200, 0, 0});
  std::vector<ScreenMessage> script;
  // Three frames are one more than the branch delivers before it waits for the view.
  for (std::uint64_t frame = 1; frame <= 3; ++frame) {
    script.push_back(start(64, 64, frame));
    script.push_back(part(0, 0, small));
    script.push_back(end());
  }
  start_branch(std::move(script));
  settle([this] {
    const std::lock_guard lock(state_->mutex);
    return state_->frames_not_taken == 2;
  });
  // The branch is still running here: it waits with the third frame outstanding, and only the take
  // on the next line lets it go on.
  EXPECT_FALSE(outcome_);
  EXPECT_EQ(take_screen_parts(*state_).size(), 2U);
  settle([this] { return outcome_.has_value(); });
  ASSERT_TRUE(script_.empty());
  // One acknowledgement is pending for all three frames, and it names the newest.
  EXPECT_EQ(take_pending_ack(*state_), (mesh::FrameShown{0, 3}));
  EXPECT_EQ(take_screen_parts(*state_).size(), 1U);
}

} // namespace
} // namespace quorvel::desktop
