// The Screen request over a real agent stream (an agent on loopback whose Screen service is
// the screen handler) with the real screen helper on an Xvfb display: the answer, what passes
// through, view-only filtering, revocation with code 403, and the failures of the start.

#include "quorvel/agent/screen/screen_request.h"

#include "../agent_fixture.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/screen_messages.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "x_display_fixture.h"

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AgentReply;
using proto::ScreenInput;
using proto::ScreenMessage;
using namespace std::chrono_literals;

// What the viewer saw of one session.
struct Viewed {
  std::optional<AgentReply> answer;
  std::vector<ScreenMessage> messages;
  // The code the agent reset the stream with, when it did.
  std::optional<std::uint64_t> reset_code;
  std::pair<int, int> pointer_after{};
};

class ScreenRequestTest : public testing::AgentFixtureOn<testing::XDisplayFixture> {
protected:
  void SetUp() override {
    XDisplayFixture::SetUp();
    // The sessions' own clock, apart from the connections', so that a test can move the
    // sessions' time limits without touching the connections' idle times.
    context_->clock = &session_clock_;
    context_->blocking = &pool_;
    context_->wait_until_permission_revoked = [this](proto::EndpointId,
                                                     proto::Permission) -> asio::awaitable<void> {
      auto [error] = co_await revoked_.async_receive(asio::as_tuple(asio::use_awaitable));
      (void)error;
    };
    screens_ = std::make_shared<Screens>(std::filesystem::path(QUORVELD), name_);
    AgentServices services;
    services.serve_screen = [this](const Agent&, crypto::EndpointId peer,
                                   proto::AgentCommand::Screen request, AgentStream& stream) {
      return serve(peer, std::move(request), stream);
    };
    start_agent({device_key_.id()}, std::move(services));
  }

  asio::awaitable<void> serve(crypto::EndpointId peer, proto::AgentCommand::Screen request,
                              AgentStream& stream) {
    std::shared_ptr<Screens> screens = screens_;
    ++sessions_started_;
    co_await serve_screen_request(*context_, *screens, peer, request, stream);
    ++sessions_ended_;
  }

  using Enough = std::function<bool(const std::vector<ScreenMessage>&)>;

  // Opens a session with `request`, sends `inputs` after the first message, reads until
  // `enough` holds or the stream ends, then with `revoke` revokes the permission and reads
  // on to the end.
  asio::awaitable<Viewed> view(proto::AgentCommand::Screen request, std::vector<ScreenInput> inputs,
                               Enough enough, bool revoke = false) {
    Viewed viewed;
    auto connection = co_await mesh::connect_agent(node_, device_key_, agent_key_.id());
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return viewed;
    }
    auto stream = co_await mesh::open_packed_stream(*connection);
    EXPECT_TRUE(stream);
    proto::AgentRequest asked{.request = {request}};
    EXPECT_TRUE(co_await proto::send_typed_message(stream->send, asked));
    auto answer = co_await proto::receive_typed_message<AgentReply>(stream->recv);
    if (answer) {
      viewed.answer = *answer;
    }
    if (!answer || !std::holds_alternative<AgentReply::ScreenStarted>(answer->value)) {
      connection->close(0, "done");
      co_return viewed;
    }
    bool sent = false;
    for (;;) {
      if (!viewed.messages.empty() && enough(viewed.messages)) {
        if (!revoke) {
          break;
        }
        revoked_.try_send(boost::system::error_code{});
      }
      auto message = co_await proto::receive_typed_message<ScreenMessage>(stream->recv);
      if (!message) {
        viewed.reset_code = stream->recv.stream().reset_code();
        break;
      }
      viewed.messages.push_back(*message);
      if (!sent) {
        sent = true;
        for (const ScreenInput& input : inputs) {
          EXPECT_TRUE(co_await proto::send_typed_message(stream->send, input));
        }
      }
    }
    viewed.pointer_after = pointer();
    (void)co_await stream->send.finish();
    connection->close(0, "done");
    co_return viewed;
  }

  Viewed view_now(proto::AgentCommand::Screen request, std::vector<ScreenInput> inputs = {},
                  Enough enough = first_message, bool revoke = false) {
    auto viewed = transport::testing::run(io_, view(request, std::move(inputs), enough, revoke));
    EXPECT_TRUE(viewed);
    // The agent's side ends the session on its own: its helper, its audit record.
    for (int turn = 0; turn < 600 && sessions_ended_ < sessions_started_; ++turn) {
      io_.run_one_for(100ms);
    }
    EXPECT_EQ(sessions_ended_, sessions_started_);
    return viewed ? *viewed : Viewed{};
  }

  static std::string unavailable_text(const Viewed& viewed) {
    if (!viewed.answer) {
      return "no answer";
    }
    const auto* error = std::get_if<AgentReply::Error>(&viewed.answer->value);
    if (error == nullptr) {
      return "not an error";
    }
    EXPECT_EQ(error->code, proto::AgentErrorCode::Unavailable);
    return error->message;
  }

  static bool first_message(const std::vector<ScreenMessage>&) { return true; }

  // Moves the sessions' clock past the helper's time limits whenever something waits on it,
  // until the next session has ended.
  asio::awaitable<void> advance_clock_when_waited_on() {
    const int until = sessions_ended_ + 1;
    asio::steady_timer timer(io_);
    for (int turn = 0; turn < 3000 && sessions_ended_ < until; ++turn) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      if (session_clock_.pending_waits() > 0) {
        session_clock_.advance(HELPER_FIRST_MESSAGE_LIMIT);
      }
    }
  }
  // Until a monitor list shows the right monitor.
  static bool right_monitor_shown(const std::vector<ScreenMessage>& messages) {
    const auto* list = std::get_if<ScreenMessage::Monitors>(&messages.back().value);
    return list != nullptr && list->current == 1;
  }

  template <class M> static std::vector<M> all_of(const std::vector<ScreenMessage>& messages) {
    std::vector<M> found;
    for (const auto& message : messages) {
      if (const auto* m = std::get_if<M>(&message.value)) {
        found.push_back(*m);
      }
    }
    return found;
  }

  // The agent's clock and io_context are the fixture's; this one goes before them, once the
  // sessions that wait on it have ended.
  base::ManualClock session_clock_;
  int sessions_started_ = 0;
  int sessions_ended_ = 0;
  std::shared_ptr<CommandContext> context_ = std::make_shared<CommandContext>();
  std::shared_ptr<Screens> screens_;
  asio::experimental::channel<void(boost::system::error_code)> revoked_{io_, 1};
};

TEST_F(ScreenRequestTest, TheViewerGetsTheHelpersMonitorsPicturesAndTheInputReachesTheScreen) {
  // Input is applied in order: once the right monitor is shown, the move was made on the left.
  const Viewed viewed = view_now(
      {.view_only = false, .monitor = std::nullopt},
      {ScreenInput{ScreenInput::MouseMove{0, 65535}}, ScreenInput{ScreenInput::ShowMonitor{1}}},
      right_monitor_shown);
  ASSERT_TRUE(viewed.answer);
  ASSERT_TRUE(std::holds_alternative<AgentReply::ScreenStarted>(viewed.answer->value));
  ASSERT_FALSE(viewed.messages.empty());
  const auto* monitors = std::get_if<ScreenMessage::Monitors>(&viewed.messages[0].value);
  ASSERT_NE(monitors, nullptr);
  EXPECT_EQ(monitors->monitors.size(), 2u);
  EXPECT_FALSE(all_of<ScreenMessage::FrameStart>(viewed.messages).empty());
  // The pointer went to the bottom left of the left monitor.
  EXPECT_EQ(viewed.pointer_after, (std::pair<int, int>{0, 599}));
}

TEST_F(ScreenRequestTest, AViewOnlyViewersInputIsDroppedButItsMonitorChoiceIsNot) {
  const auto before = pointer();
  const Viewed viewed =
      view_now({.view_only = true, .monitor = std::nullopt},
               {ScreenInput{ScreenInput::MouseMove{65535, 65535}},
                ScreenInput{ScreenInput::Key{{proto::Key::Enter{}}, true}},
                ScreenInput{ScreenInput::CtrlAltDel{}}, ScreenInput{ScreenInput::ShowMonitor{1}}},
               right_monitor_shown);
  ASSERT_TRUE(right_monitor_shown(viewed.messages));
  EXPECT_EQ(viewed.pointer_after, before);
  EXPECT_TRUE(all_of<ScreenMessage::Notice>(viewed.messages).empty());
}

TEST_F(ScreenRequestTest, ARevokedPermissionStopsTheStreamWith403) {
  const Viewed viewed =
      view_now({.view_only = false, .monitor = std::nullopt}, {}, first_message, true);
  ASSERT_TRUE(viewed.answer);
  EXPECT_EQ(viewed.reset_code, SCREEN_REVOKED_CODE);
}

TEST_F(ScreenRequestTest, StartsThatFailAnswerUnavailableWithTheirText) {
  // The helper cannot open its display: its Failed text is the answer.
  screens_ = std::make_shared<Screens>(std::filesystem::path(QUORVELD), ":9999");
  EXPECT_EQ(unavailable_text(view_now({})), "the display :9999 cannot be opened");

  // A program that is not there.
  screens_ = std::make_shared<Screens>(std::filesystem::path("/nonexistent/quorveld"), name_);
  EXPECT_EQ(unavailable_text(view_now({})),
            std::string("starting the screen helper: No such file or directory"));

  // A helper that never writes: after 20 seconds on the clock, the desktop does not answer,
  // and the helper is ended (the session's end waits for it).
  base::testing::TempFolder folder;
  const std::filesystem::path silent = folder.path() / "silent-helper";
  {
    std::ofstream script(silent);
    script << "#!/bin/sh\nexec sleep 600\n";
  }
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  screens_ = std::make_shared<Screens>(silent, name_);
  asio::co_spawn(io_, advance_clock_when_waited_on(), asio::detached);
  EXPECT_EQ(unavailable_text(view_now({})), "the desktop does not answer");

  // No permit left.
  screens_ = std::make_shared<Screens>(std::filesystem::path(QUORVELD), name_, 0);
  EXPECT_EQ(unavailable_text(view_now({})), "too many people are looking at this screen");
}

TEST(ViewerInput, DecisionsFollowTheModeAndRefuseNonsense) {
  auto body = [](const ScreenInput& input) {
    return *proto::encode(input);
  };
  struct Case {
    std::string_view name;
    base::Bytes body;
    bool view_only;
    int want; // 0 forward, 1 drop, 2 end
  };
  const Case cases[] = {
      {"a key", body({ScreenInput::Key{{proto::Key::Tab{}}, true}}), false, 0},
      {"ctrl alt del goes to the helper", body({ScreenInput::CtrlAltDel{}}), false, 0},
      {"view-only key", body({ScreenInput::Key{{proto::Key::Tab{}}, true}}), true, 1},
      {"view-only text", body({ScreenInput::Text{"x"}}), true, 1},
      {"view-only ctrl alt del", body({ScreenInput::CtrlAltDel{}}), true, 1},
      {"view-only seen", body({ScreenInput::Seen{4}}), true, 0},
      {"view-only monitor", body({ScreenInput::ShowMonitor{1}}), true, 0},
      {"unknown input", base::Bytes{0x0b}, false, 2},
      {"empty body", base::Bytes{}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewerInputDecision decision = decide_viewer_input(c.body, c.view_only);
    ASSERT_EQ(static_cast<int>(decision.value.index()), c.want);
    if (const auto* forward = std::get_if<ViewerInputDecision::Forward>(&decision.value)) {
      // The frame is the same input again, framed.
      ASSERT_GE(forward->frame.size(), 4u);
      EXPECT_EQ(base::Bytes(forward->frame.begin() + 4, forward->frame.end()), c.body);
    }
    if (const auto* end = std::get_if<ViewerInputDecision::End>(&decision.value)) {
      EXPECT_TRUE(end->reason.starts_with("the client sent nonsense: decode")) << end->reason;
    }
  }
}

} // namespace
} // namespace quorvel::agent
