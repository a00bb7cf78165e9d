#include "network_service_pipe_fixture.h"

#include "quorvel/desktop/network_service/leave_network_service.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

// The app's side of the network service's pipe, against a server the test scripts: what each
// answer of the service, or its absence, makes of a question and of the leave job.
namespace quorvel::desktop {
namespace leave_test {

using namespace service_pipe;

TEST_F(NetworkServicePipeTest, TheLeaveJobAsksToLeaveOnlyAServiceOfTheSameNetwork) {
  struct Case {
    const char* name;
    std::optional<crypto::EndpointId> service_control;
    std::vector<Request> asked;
  };
  const Case cases[] = {
      {"same network", CONTROL, {Request{Request::Status{}}, Request{Request::Leave{}}}},
      {"another network", OTHER_CONTROL, {Request{Request::Status{}}}},
      {"in no network", std::nullopt, {Request{Request::Status{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    serve([&](const Request&) { return status_of(c.service_control); });
    run(leave_network_service(CONTROL, place()));
    EXPECT_EQ(asked_, c.asked);
    listener_.reset();
  }
}

TEST_F(NetworkServicePipeTest, NoServiceIsNoAnswerAndNoFailure) {
  auto answered = run(ask_network_service(Request{Request::Status{}}, place()));
  ASSERT_TRUE(answered) << answered.error().chain_text();
  EXPECT_FALSE(*answered);
  // The leave job then has nothing to do.
  run(leave_network_service(CONTROL, place()));
}

TEST_F(NetworkServicePipeTest, AnswersThatAreNoStatusAndAServiceThatHangsUpFailWithTheirTexts) {
  struct Case {
    const char* name;
    Script script;
    std::string failure;
  };
  const Case cases[] = {
      {"refusal",
       [](const Request&) { return ip::LocalItem<Reply>(Reply{Reply::Error{"not a member"}}); },
       "not a member"},
      {"packet", [](const Request&) { return ip::LocalItem<Reply>(ip::Packet{{1, 2, 3}}); },
       std::string(NETWORK_SERVICE_GAVE_NO_ANSWER)},
      {"hangs up", [](const Request&) { return std::nullopt; }, std::string(ANOTHER_PERSON_SET_UP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.script), c.failure);
    listener_.reset();
  }
  // A status asked for and another kind given.
  serve([](const Request&) { return ip::LocalItem<Reply>(Reply{Reply::Https{true}}); });
  auto status = run(ask_for_status(Request{Request::Status{}}, place()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain_text(), NETWORK_SERVICE_GAVE_NO_ANSWER);
}

TEST_F(NetworkServicePipeTest, APipeOfAnotherAccountIsNotAskedAnything) {
  serve([](const Request&) { return status_of(CONTROL); });
  // The socket file given to another account, as a program of that account would make it.
  ASSERT_EQ(::lchown(ip::network_pipe_path(place().folders).c_str(), 65534, 65534), 0);
  auto answered = run(ask_network_service(Request{Request::Status{}}, place()));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().chain_text(),
            "asking the network service: another program answers in the place of the network "
            "service");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(NetworkServicePipeTest, AServiceThatNeverAnswersFailsAfterItsLimit) {
  base::ManualClock clock;
  NetworkServicePlace slow = place();
  slow.clock = &clock;
  auto listener = sys::PipeListener::bind(io_.get_executor(), ip::network_pipe_path(slow.folders),
                                          sys::PipeAccess::Everyone);
  ASSERT_TRUE(listener);
  listener_.emplace(std::move(*listener));
  std::optional<sys::LocalStream> held;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto accepted = co_await listener_->accept();
        if (accepted) {
          held.emplace(std::move(*accepted));
        }
        // Nothing is read or written; the clock runs out once the request lies on the pipe.
        while (clock.pending_waits() == 0) {
          co_await asio::post(io_, asio::use_awaitable);
        }
        clock.advance(NETWORK_SERVICE_ANSWER_LIMIT);
      },
      asio::detached);
  auto answered = run(ask_network_service(Request{Request::Status{}}, slow));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().chain_text(),
            "the network service does not answer: deadline has elapsed");
}

} // namespace leave_test
} // namespace quorvel::desktop
