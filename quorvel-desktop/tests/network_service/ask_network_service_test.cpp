/*
 * Runs the app's questions to the network service against a scripted service on a pipe. The
 * fixture's `serve` answers each request through a function and notes it in `asked_`, so a test
 * can check both what the caller got and what was sent, in order. An ask sends a status request
 * first and its own request after that. The tests reset the listener between rounds, which also
 * gives them a place where no service answers.
 */
#include "network_service_pipe_fixture.h"

#include "quorvel/desktop/network_service/ask_network_service.h"
#include "quorvel/desktop/network_service/network_service_view.h"
#include "quorvel/desktop/network_service/trust_https_here.h"

#include "quorvel/base/clock.h"

#include <boost/asio/post.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The questions of the settings pages, the refresh of the private-network view and the wait for
// a service that was just set up, against a service that the test scripts.
namespace quorvel::desktop {
namespace service_asks_test {

using namespace service_pipe;

// "nothing", "failed: <chain>" or what `shown` makes of the answer.
template <class T, class Show>
std::string outcome_of(const base::Result<std::optional<T>>& got, Show shown) {
  // A failure and an empty answer are different things: the first has an error text for the user,
  // the second means that the service had nothing to say to this ask.
  if (!got) {
    return "failed: " + got.error().chain_text();
  }
  // The first star opens the result and the second the optional inside it.
  return *got ? shown(**got) : "nothing";
}

class NetworkServiceAsks : public NetworkServicePipeTest {};

TEST_F(NetworkServiceAsks, TypedAsksKeepOnlyTheirOwnAnswerAndPassFailuresOn) {
  // Made once, before anything listens, and used through all the cases while listeners come and
  // go. The asker must therefore reach the service anew for each ask.
  const AskNetworkService ask = network_service_asker(place());
  struct Case {
    const char* name;
    // The answer to the request after the status.
    std::function<std::optional<ip::LocalItem<Reply>>()> answer;
    // A function and not a value, because the ask may run only after its case's service is
    // listening.
    std::function<std::string()> asked;
    std::string outcome;
    Request request;
  };
  const auto names = [&](Request request) {
    return outcome_of(
        run(ask_names_state(ask, std::move(request))),
        [](const ip::NamesReport& report) { return "blocked " + std::to_string(report.blocked); });
  };
  // An answer of another kind gives "nothing": the subnets ask gets an Https reply and must not
  // report it as its own. An Error reply becomes a failure with the service's text, and a
  // connection closed without an answer is "nothing" too.
  const Case cases[] = {
      {"names",
       [] {
         ip::NamesReport report;
         report.blocked = 7;
         return ip::LocalItem<Reply>(Reply{report});
       },
       [&] { return names(Request{Request::Names{}}); }, "blocked 7", Request{Request::Names{}}},
      {"subnets answered with another kind",
       [] { return ip::LocalItem<Reply>(Reply{Reply::Https{true}}); },
       [&] {
         return outcome_of(run(ask_subnets_state(ask, Request{Request::Subnets{}})),
                           [](const ip::SubnetsReport&) { return std::string("subnets"); });
       },
       "nothing", Request{Request::Subnets{}}},
      {"the service's refusal",
       [] {
         return ip::LocalItem<Reply>(
             Reply{Reply::Error{"the private network is off; turn it on first"}});
       },
       [&] {
         return outcome_of(run(ask_exit_state(ask, Request{Request::SetLan{true}})),
                           [](const ip::ExitReport&) { return std::string("exit"); });
       },
       "failed: the private network is off; turn it on first", Request{Request::SetLan{true}}},
      {"an exit chosen",
       [] {
         ip::ExitReport report;
         report.choice = "any";
         return ip::LocalItem<Reply>(Reply{report});
       },
       [&] {
         return outcome_of(run(ask_service_to_choose_exit(ask, "any")),
                           [](const ip::ExitReport& report) { return "exit " + report.choice; });
       },
       "exit any", Request{Request::SetExit{"any"}}},
      {"closed for this account after the status",
       [] { return std::optional<ip::LocalItem<Reply>>(); },
       [&] { return names(Request{Request::SetNetworkNames{true}}); }, "nothing",
       Request{Request::SetNetworkNames{true}}},
      {"https", [] { return ip::LocalItem<Reply>(Reply{Reply::Https{true}}); },
       [&] {
         return outcome_of(run(ask_service_to_trust_https(ask, Request{Request::Https{}})),
                           [](bool trusted) { return std::string(trusted ? "trusted" : "not"); });
       },
       "trusted", Request{Request::Https{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    // The status gets a good answer in each case, so that the request behind it is sent. An empty
    // return closes the connection instead of answering.
    serve([&](const Request& request) -> std::optional<ip::LocalItem<Reply>> {
      if (std::holds_alternative<Request::Status>(request.value)) {
        return status_of(CONTROL);
      }
      return c.answer();
    });
    EXPECT_EQ(c.asked(), c.outcome);
    // Comparing the whole list also rules out a repeated request or one in the wrong order.
    EXPECT_EQ(asked_, (std::vector<Request>{Request{Request::Status{}}, c.request}));
    // Frees the place for the next case's listener.
    listener_.reset();
  }

  // A service that refuses even the status: its text, and the request is not sent.
  asked_.clear();
  serve([](const Request&) { return ip::LocalItem<Reply>(Reply{Reply::Error{"not now"}}); });
  EXPECT_EQ(names(Request{Request::Names{}}), "failed: not now");
  // The refused status is the only request that arrived, so the ask stopped there.
  EXPECT_EQ(asked_, std::vector<Request>{Request{Request::Status{}}});
  listener_.reset();

  // No service at all: nothing, and no failure.
  EXPECT_EQ(names(Request{Request::Names{}}), "nothing");
  EXPECT_EQ(outcome_of(run(ask_service_to_choose_exit(ask, "off")),
                       [](const ip::ExitReport&) { return std::string("exit"); }),
            "nothing");
}

TEST_F(NetworkServiceAsks, TheRefreshAsksForNamesAndSubnetsOnlyWhileTheNetworkIsOn) {
  ip::NamesReport names;
  names.blocked = 3;
  ip::SubnetsReport subnets;
  subnets.value = 5;
  ip::ExitReport exit;
  exit.choice = "off";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    asked_.clear();
    // Takes the fixture's ready status and changes just the switch, so that the two rounds differ
    // in nothing else.
    ip::ServiceStatus status =
        std::get<ip::ServiceStatus>(std::get<Reply>(status_of(CONTROL)).value);
    status.on = on;
    // The service would answer for names and subnets in both rounds. When they are missing from
    // the view while the network is off, it is because nobody asked.
    serve([&](const Request& request) -> std::optional<ip::LocalItem<Reply>> {
      if (std::holds_alternative<Request::Names>(request.value)) {
        return Reply{names};
      }
      if (std::holds_alternative<Request::Subnets>(request.value)) {
        return Reply{subnets};
      }
      if (std::holds_alternative<Request::Exit>(request.value)) {
        return Reply{exit};
      }
      return Reply{status};
    });
    auto slot = std::make_shared<NetworkServiceSlot>();
    int repaints = 0;
    run(refresh_network_service_state(place(), slot, [&] { ++repaints; }));
    // The status requests are left out, as this comparison is about what the refresh asks besides
    // them.
    std::vector<Request> besides_status;
    for (const Request& request : asked_) {
      if (!std::holds_alternative<Request::Status>(request.value)) {
        besides_status.push_back(request);
      }
    }
    std::vector<Request> expected{Request{Request::Exit{}}};
    NetworkServiceView view{status, std::nullopt, std::nullopt, exit};
    if (on) {
      // The order is part of the check: names, subnets, then the exit. The exit is asked even
      // while the network is off.
      expected.insert(expected.begin(), {Request{Request::Names{}}, Request{Request::Subnets{}}});
      view.names = names;
      view.subnets = subnets;
    }
    EXPECT_EQ(besides_status, expected);
    EXPECT_EQ(slot->current().value, std::optional<NetworkServiceView>(view));
    // One repaint for the whole refresh, not one for each answer.
    EXPECT_EQ(repaints, 1);
    listener_.reset();
  }

  // No service, and a status refused: the view says so, and nothing else is asked.
  auto slot = std::make_shared<NetworkServiceSlot>();
  run(refresh_network_service_state(place(), slot, [] {}));
  // No service is a state of its own in the view, apart from the text of a refusal below, so the
  // page can treat the two differently.
  EXPECT_EQ(slot->current().value, std::optional<NetworkServiceView>(
                                       NetworkServiceView{NetworkServiceView::NotRunning{}}));
  asked_.clear();
  serve([](const Request&) { return ip::LocalItem<Reply>(Reply{Reply::Error{"not now"}}); });
  run(refresh_network_service_state(place(), slot, [] {}));
  EXPECT_EQ(slot->current().value,
            std::optional<NetworkServiceView>(NetworkServiceView{std::string("not now")}));
  EXPECT_EQ(asked_, std::vector<Request>{Request{Request::Status{}}});
}

TEST_F(NetworkServiceAsks, TheWaitForANewServiceAsksEveryHalfSecondUpToSixtyTimes) {
  // Time moves only when the test moves it, so sixty pauses take no real waiting. The place below
  // keeps a pointer to this clock, which has to live until both waits are done.
  base::ManualClock clock;
  NetworkServicePlace waiting = place();
  waiting.clock = &clock;

  // One that never starts: 60 asks, each followed by its pause.
  int pauses = 0;
  base::Result<void> never = run_pausing(wait_for_network_service(waiting), clock,
                                         SERVICE_START_PAUSE, [&](int count) { pauses = count; });
  // Stops here on a success, because the next line reads the error.
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().chain_text(), SERVICE_DOES_NOT_START);
  EXPECT_EQ(pauses, SERVICE_START_ASKS);

  // One that starts after 10 seconds is found by the 21st ask.
  base::Result<void> late =
      run_pausing(wait_for_network_service(waiting), clock, SERVICE_START_PAUSE, [&](int count) {
        // Twenty pauses of half a second make the 10 seconds. The twenty asks before them found no
        // listener, and the next one meets the service.
        if (count == 20) {
          serve([](const Request&) { return status_of(CONTROL); });
        }
      });
  EXPECT_TRUE(late) << late.error().chain_text();
  // The earlier asks reached nobody and left no request behind. A single status also shows that
  // the first answer ends the wait.
  EXPECT_EQ(asked_, std::vector<Request>{Request{Request::Status{}}});
}

} // namespace service_asks_test
} // namespace quorvel::desktop
