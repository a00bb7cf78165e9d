// A machine's screen stream against the mesh test agent double on the manual clock: the first
// open failing straight to Failed, reconnecting with the monitor the machine showed, the
// back-off for quick breaks and its reset after a steady session, the Unavailable and Unreachable
// windows, the view's input collapsed and acknowledged per session, and a view that goes away.

#include "quorvel/desktop/screens/stream/screen_stream.h"

#include "../../agent_double_fixture.h"
#include "test_jpeg.h"

#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::desktop {

// Phases as gtest prints them when a comparison fails.
void PrintTo(const ScreenPhase& phase, std::ostream* out) {
  // gtest finds PrintTo through the namespace of its argument, so this function has to stay
  // outside the unnamed namespace below. The last branch prints whatever is not named before it as
  // Connecting.
  std::visit(
      [out](const auto& value) {
        using P = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<P, ScreenPhase::Failed>) {
          *out << "Failed(" << value.text << ")";
        } else if constexpr (std::is_same_v<P, ScreenPhase::Showing>) {
          *out << "Showing";
        } else if constexpr (std::is_same_v<P, ScreenPhase::Reconnecting>) {
          *out << "Reconnecting";
        } else {
          *out << "Connecting";
        }
      },
      phase.value);
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::ScreenInput;
using proto::ScreenMessage;

// What the agent does with the n-th screen request.
struct Reaction {
  // Sent in place of ScreenStarted, after which the agent sends no messages. A cut is looked at
  // first and wins over a refusal.
  std::optional<proto::AgentReply> refusal;
  // Sent after `ScreenStarted`.
  std::vector<ScreenMessage> messages;
  // Inputs to read before the agent ends the session; with `until_viewer_ends`, all of them.
  bool until_viewer_ends = false;
  // The session lasts this long on the test's clock before the agent ends it.
  std::chrono::seconds lasting{0};
  // Instead of any answer, the agent cuts the connection so.
  std::optional<proto::CloseReason> cut;
};

Reaction refuse(proto::AgentErrorCode code, std::string text) {
  return Reaction{proto::AgentReply{proto::ErrorBody{code, std::move(text)}}, {}, false, 0s, {}};
}

// The machine shows monitor 1, not the first one, so that a reconnect asking for it differs from a
// default of 0. The frame's number, 7, comes back in acknowledgements.
std::vector<ScreenMessage> one_frame() {
  return {{ScreenMessage::Monitors{{{"left", 64, 64, true}, {"right", 64, 64, false}}, 1}},
          {ScreenMessage::FrameStart{7, 64, 64}},
          {ScreenMessage::Part{0, 0, testing::jpeg_of(64, 64, {200, 30, 30})}},
          {ScreenMessage::FrameEnd{7}}};
}

// Runs a stream against an agent double that plays reactions_ by index, one for each screen
// request. serve() records what the agent receives in requests_ and inputs_, and note_phase()
// records what the view would see. All of it runs on io_, and back-offs and session lengths pass
// only when a test advances clock_.
class ScreenStream : public testing::AgentDoubleTest {
protected:
  ~ScreenStream() override {
    // Dropping the sender tells the stream that its view is gone, so it can end before the node
    // and the agent are closed.
    sender_.reset();
    close_node_and_agent();
  }

  void start(ScreenViewOptions options) {
    start_agent([this](mesh::testing::AgentCall call) { return serve(this, std::move(call)); });
    // note_phase() reads state_, which is set only after this call returns. No repaint may come
    // before that, and the loop does not run until the test calls run_until().
    auto started =
        start_screen_stream({node_, device_key_, agent_->id()}, options, [this] { note_phase(); });
    state_ = started.state;
    sender_.emplace(std::move(started.input));
  }

  void note_phase() {
    const std::lock_guard lock(state_->mutex);
    // Counts every repaint in this phase, also when the phase was Reconnecting already. A failed
    // retry therefore adds to the count although phases_ gets no new entry.
    if (state_->phase == ScreenPhase{ScreenPhase::Reconnecting{}}) {
      ++reconnecting_repaints_;
    }
    if (phases_.empty() || phases_.back() != state_->phase) {
      phases_.push_back(state_->phase);
    }
  }

  static asio::awaitable<void> serve(ScreenStream* test, mesh::testing::AgentCall call) {
    test->requests_.push_back(std::get<proto::AgentCommand::Screen>(call.request.request.value));
    const std::size_t index = test->requests_.size() - 1;
    // A request beyond the list is refused with InvalidRequest, which ends the stream, so a test
    // with too short a list does not go on retrying.
    const Reaction reaction = index < test->reactions_.size()
                                  ? test->reactions_[index]
                                  : refuse(proto::AgentErrorCode::InvalidRequest, "no more");
    if (reaction.cut) {
      // Closes the whole connection before any reply, which the stream sees as a machine it cannot
      // reach.
      call.connection.close(reaction.cut->code, reaction.cut->reason);
      co_return;
    }
    if (reaction.refusal) {
      (void)co_await mesh::testing::answer_and_finish(call.stream, *reaction.refusal);
      co_return;
    }
    const proto::AgentReply started{proto::AgentReply::ScreenStarted{}};
    auto answered = co_await proto::send_typed_message(call.stream.send, started);
    if (!answered) {
      co_return;
    }
    for (const ScreenMessage& message : reaction.messages) {
      auto sent = co_await proto::send_typed_message(call.stream.send, message);
      if (!sent) {
        co_return;
      }
    }
    if (reaction.lasting > 0s) {
      // Tells the test that the session is under way. The clock may be advanced only from here on,
      // or the time would pass before the agent's wait begins.
      test->lasting_ = true;
      (void)co_await test->clock_.wait_for(reaction.lasting);
    }
    // Reading fails once the viewer ends its side, and that is the only way out of this loop.
    while (reaction.until_viewer_ends) {
      auto input = co_await proto::receive_typed_message<ScreenInput>(call.stream.recv);
      if (!input) {
        break;
      }
      test->inputs_.push_back(std::move(*input));
    }
    (void)co_await call.stream.send.finish();
    (void)co_await call.connection.closed();
  }

  bool run_until(const std::function<bool()>& condition) {
    // Measured in real time, since the manual clock stands still while a stream hangs.
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    io_.restart();
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the test hung";
        return false;
      }
      // One handler at a time, so the condition is looked at after each and the test stops close
      // to the moment it came true.
      io_.run_one_for(10ms);
    }
    return true;
  }
  // Lets the loop run a while with the clock standing still.
  void run_a_while() {
    io_.restart();
    io_.run_for(200ms);
  }
  // The running stream holds references to the state too. When only the fixture's own is left, the
  // stream has finished.
  bool stream_ended() const { return state_.use_count() == 1; }
  ScreenPhase phase() const {
    const std::lock_guard lock(state_->mutex);
    return state_->phase;
  }
  // The stream waits out its next back-off: it said Reconnecting once more and waits on the
  // clock, the one wait there.
  bool backing_off() {
    // Each call expects one more break than the last, so a test has to call this exactly once for
    // each break, either directly or through expect_back_off().
    const int breaks = ++breaks_;
    return run_until(
        [&] { return reconnecting_repaints_ >= breaks && clock_.pending_waits() == 1; });
  }
  // The back-off is exactly `delay`: one millisecond less opens nothing.
  void expect_back_off(std::chrono::milliseconds delay) {
    SCOPED_TRACE(::testing::Message() << "a back-off of " << delay.count() << " ms after "
                                      << requests_.size() << " requests");
    ASSERT_TRUE(backing_off());
    // Taken while the stream waits. The count must be unchanged at delay - 1 ms and one higher at
    // delay, which pins the wait from both sides.
    const std::size_t before = requests_.size();
    clock_.advance(delay - 1ms);
    run_a_while();
    EXPECT_EQ(requests_.size(), before) << delay.count() << " ms";
    clock_.advance(1ms);
    ASSERT_TRUE(run_until([&] { return requests_.size() == before + 1; }));
  }

  std::vector<Reaction> reactions_;
  std::vector<proto::AgentCommand::Screen> requests_;
  std::vector<ScreenInput> inputs_;
  std::vector<ScreenPhase> phases_;
  int reconnecting_repaints_ = 0;
  int breaks_ = 0;
  bool lasting_ = false;
  std::shared_ptr<ScreenStreamState> state_;
  std::optional<mesh::ScreenInputSender> sender_;
};

TEST_F(ScreenStream, TheFirstOpenFailingEndsTheStreamAtOnce) {
  const std::vector<std::pair<Reaction, std::string>> cases = {
      {refuse(proto::AgentErrorCode::InvalidRequest, "screens are off here"),
       "screens are off here"},
      {refuse(proto::AgentErrorCode::Unavailable, "nobody is signed in"), "nobody is signed in"}};
  // One agent per fixture: the two cases run as two streams against the same agent.
  reactions_ = {cases[0].first, cases[1].first};
  start({});
  ASSERT_TRUE(run_until([this] { return stream_ended(); }));
  // No Reconnecting comes before the failure. Unavailable fails at once here as well, although it
  // is retried after a session that had started.
  EXPECT_EQ(phases_, (std::vector<ScreenPhase>{{ScreenPhase::Failed{cases[0].second}}}));
  auto second = start_screen_stream({node_, device_key_, agent_->id()}, {}, [] {});
  ASSERT_TRUE(run_until([&] { return second.state.use_count() == 1; }));
  EXPECT_EQ(second.state->phase, (ScreenPhase{ScreenPhase::Failed{cases[1].second}}));
}

TEST_F(ScreenStream, ReconnectsAskingForTheMonitorTheMachineShowed) {
  reactions_ = {Reaction{{}, one_frame(), false, 0s, {}},
                refuse(proto::AgentErrorCode::InvalidRequest, "stop")};
  // The view asks for control and names no monitor, which is what the first request below carries.
  start({std::nullopt, true});
  expect_back_off(500ms);
  ASSERT_TRUE(run_until([this] { return stream_ended(); }));
  EXPECT_EQ(phases_, (std::vector<ScreenPhase>{{ScreenPhase::Connecting{}},
                                               {ScreenPhase::Showing{}},
                                               {ScreenPhase::Reconnecting{}},
                                               {ScreenPhase::Failed{"stop"}}}));
  ASSERT_EQ(requests_.size(), 2U);
  EXPECT_EQ(requests_[0], (proto::AgentCommand::Screen{true, std::nullopt}));
  // The 1 comes from the Monitors message of the first session, since the view itself chose none.
  EXPECT_EQ(requests_[1], (proto::AgentCommand::Screen{true, 1}));
  const auto closed = agent_->connections().front().close_reason();
  ASSERT_TRUE(closed);
  // The agent ended the session, but it is the stream that closes the connection, with code 0 and
  // the reason "done".
  EXPECT_EQ(closed->code, 0U);
  EXPECT_EQ(closed->reason, "done");
  const std::vector<PicturePart> parts = take_screen_parts(*state_);
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_EQ(parts[0].width, 64U);
  // The first session has generation 1. Its acknowledgement and its parts can still be taken after
  // the stream has failed.
  EXPECT_EQ(take_pending_ack(*state_), (mesh::FrameShown{1, 7}));
}

TEST_F(ScreenStream, QuickBreaksDoubleTheBackOffAndASteadySessionResetsIt) {
  // Six sessions that break at once, one that lasts 10 s, one more that breaks, then a refusal.
  reactions_.assign(6, Reaction{});
  reactions_.push_back(Reaction{{}, {}, false, 10s, {}});
  reactions_.push_back(Reaction{});
  reactions_.push_back(refuse(proto::AgentErrorCode::InvalidRequest, "stop"));
  start({});
  // The wait doubles from 500 ms and stays at 8 s from the fifth break on. The sixth wait leads to
  // the seventh request, the session that lasts.
  for (const auto delay : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms}) {
    expect_back_off(delay);
  }
  ASSERT_TRUE(run_until([this] { return lasting_; }));
  // A second at a time, so that the node's own timers run as they would.
  for (int second = 0; second < 10; ++second) {
    clock_.advance(1s);
    run_a_while();
  }
  // Ten seconds are enough to start over: the break after the steady session waits 500 ms again,
  // and the quick break after that waits 1 s.
  expect_back_off(500ms);
  expect_back_off(1000ms);
  ASSERT_TRUE(run_until([this] { return stream_ended(); }));
  EXPECT_EQ(phase(), (ScreenPhase{ScreenPhase::Failed{"stop"}}));
}

TEST_F(ScreenStream, UnavailableIsRetriedForLessThanItsWindow) {
  reactions_ = {Reaction{}, refuse(proto::AgentErrorCode::Unavailable, "nobody is signed in"),
                refuse(proto::AgentErrorCode::Unavailable, "nobody is signed in")};
  start({});
  ASSERT_TRUE(backing_off());
  // The first retry opens 44 s after the screen was lost, the next 1 s later.
  clock_.advance(44s);
  ASSERT_TRUE(run_until([this] { return requests_.size() == 2; }));
  // The second refusal comes 44 + 1 = 45 s after the loss, and that is already too late for
  // another retry. The one at 44 s still got one.
  expect_back_off(1000ms);
  ASSERT_TRUE(run_until([this] { return stream_ended(); }));
  EXPECT_EQ(phase(), (ScreenPhase{ScreenPhase::Failed{"nobody is signed in"}}));
  EXPECT_EQ(requests_.size(), 3U);
}

TEST_F(ScreenStream, AnUnreachableMachineIsRetriedForLessThanTenMinutes) {
  // The agent closes the connection without an answer, on both retries.
  const Reaction cut{{}, {}, false, 0s, proto::CloseReason{7, "gone"}};
  reactions_ = {Reaction{}, cut, cut};
  start({});
  ASSERT_TRUE(backing_off());
  clock_.advance(599s);
  ASSERT_TRUE(run_until([this] { return requests_.size() == 2; }));
  // 599 + 1 = 600 s, exactly ten minutes, so this failure is the last. The one at 599 s was still
  // followed by a retry.
  expect_back_off(1000ms);
  ASSERT_TRUE(run_until([this] { return stream_ended(); }));
  EXPECT_EQ(phase(), (ScreenPhase{ScreenPhase::Failed{
                         "waiting for the desktop: stream i/o: the connection closed"}}));
}

TEST_F(ScreenStream, InputGoesOutCollapsedAndAViewThatLeavesEndsPolitely) {
  reactions_ = {Reaction{{}, one_frame(), true, 0s, {}}};
  start({});
  ASSERT_TRUE(run_until([this] { return phase() == ScreenPhase{ScreenPhase::Showing{}}; }));
  const auto move = [](std::uint16_t at) {
    return ScreenInput{ScreenInput::MouseMove{at, at}};
  };
  const ScreenInput press{ScreenInput::MouseButton{proto::MouseButton::Left, true}};
  // Moves in a row collapse to the last one, but not across the press: 1, 2, 3 become 3, and 4, 5
  // become 5. The acknowledgement with generation 0 belongs to no frame of this session, which is
  // generation 1, and is dropped. Four inputs remain.
  for (const mesh::ScreenInputItem& item :
       std::vector<mesh::ScreenInputItem>{move(1), move(2), move(3), press, move(4), move(5),
                                          mesh::FrameShown{0, 9}, mesh::FrameShown{1, 7}}) {
    // The loop does not run between these sends, so all eight items are queued before the stream
    // handles the first.
    sender_->send(item);
  }
  ASSERT_TRUE(run_until([this] { return inputs_.size() == 4; }));
  EXPECT_EQ(inputs_,
            (std::vector<ScreenInput>{move(3), press, move(5), ScreenInput{ScreenInput::Seen{7}}}));
  sender_.reset();
  ASSERT_TRUE(run_until([this] { return stream_ended(); }));
  // A view that leaves is no failure, so the phase stays as it was.
  EXPECT_EQ(phase(), ScreenPhase{ScreenPhase::Showing{}});
  auto closed = transport::testing::run(io_, agent_->last_connection_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->code, 0U);
  EXPECT_EQ((*closed)->reason, "done");
}

TEST_F(ScreenStream, AViewThatLeavesDuringTheBackOffEndsItEarly) {
  reactions_ = {Reaction{}};
  start({});
  ASSERT_TRUE(backing_off());
  // The clock is not advanced after this, so only the dropped sender can end the wait.
  sender_.reset();
  ASSERT_TRUE(run_until([this] { return stream_ended(); }));
  EXPECT_EQ(requests_.size(), 1U);
  EXPECT_EQ(phase(), ScreenPhase{ScreenPhase::Reconnecting{}});
}

TEST(ScreenStreamBackOff, DoublesFourTimes) {
  const std::vector<std::chrono::milliseconds> delays = {500ms, 1s, 2s, 4s, 8s, 8s, 8s};
  for (std::uint32_t attempt = 0; attempt < delays.size(); ++attempt) {
    EXPECT_EQ(screen_back_off(attempt), delays[attempt]) << attempt;
  }
  // 500 ms doubled four times is 8 s. A huge attempt number has to give the same and must not
  // overflow the doubling.
  EXPECT_EQ(screen_back_off(1000), 8s);
}

} // namespace
} // namespace quorvel::desktop
