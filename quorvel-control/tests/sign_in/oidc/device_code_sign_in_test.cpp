/*
 * Exercises the sign-in with a device code: the start request with the checks on its answer, then
 * the polling of the token endpoint up to an identity, a refusal, the time limit or a stop. The
 * requests run on the fixture's event loop, while the waits between them hang on a ManualClock, so
 * minutes pass at once. Polling tests queue the provider's answers, call start_polling(), step the
 * clock, and collect the result with outcome(). Scripted answers are used up in order; after the
 * last one the provider gives its own.
 */
#include "quorvel/control/sign_in/oidc/device_code_sign_in.h"

#include "oidc_fixture.h"

#include "quorvel/control/sign_in/oidc/browser_sign_in.h"

#include "quorvel/base/testing/outcome.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace quorvel::control {
namespace {

using namespace std::chrono_literals;
using base::testing::outcome_of;
using nlohmann::json;

class DeviceCodeTest : public testing::OidcTest {
protected:
  DeviceCodeTest() {
    auto discovered = run(discover_oidc_provider(*client_, config_));
    EXPECT_TRUE(discovered) << discovered.error().chain_text();
    provider_doc_ = *discovered;
  }

  base::Result<DeviceCode> start() {
    return run(start_device_code_sign_in(*client_, provider_doc_, config_));
  }

  // `changes` is a merge patch over a good answer: a member replaces or adds a field, and null
  // would remove it.
  void script_device(json changes) {
    json answer = {{"device_code", testing::DEVICE_CODE},
                   {"user_code", testing::USER_CODE},
                   {"verification_uri", provider_.issuer() + "/activate"},
                   {"expires_in", 600},
                   {"interval", 5}};
    answer.merge_patch(changes);
    provider_.script(testing::DEVICE_PATH, testing::ScriptedAnswer{200, answer.dump(), {}});
  }

  // Starts the polling on the test's clock.
  void start_polling(DeviceCode code) {
    // Nothing is sent yet, since the coroutine moves only while a test runs io_. Binding the slot
    // of stop_ lets a test cancel the polling from outside. The previous future is replaced, so a
    // test that polls several times takes each outcome first.
    polling_ = boost::asio::co_spawn(
        io_,
        transport::testing::detail::optional_of(
            poll_device_code_token(*client_, provider_doc_, config_, std::move(code), clock_)),
        boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::use_future));
  }

  // Runs the event loop until `done` holds, at most 10 s of real time.
  template <class Done> bool pump_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      // The limit is on real time, not on clock_, so an event that never comes fails the test
      // instead of hanging it.
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      // An io_context that ran out of work stays stopped, and a further run would return at once
      // without this.
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }
  // The clock may move only once the polling has registered its wait. Moved earlier, the step
  // would not count towards that wait, and the request would seem to come late.
  bool waiting() {
    return pump_until([&] { return clock_.pending_waits() == 1; });
  }
  bool ended() {
    // A wait of 0 s only asks for the state. Blocking on the future would stall the very thread
    // that has to run the loop.
    return pump_until(
        [&] { return polling_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
  // Counts from the start of the test, not of the current polling, so callers compare it with an
  // earlier count.
  std::size_t token_requests() const { return provider_.requests(testing::TOKEN_PATH).size(); }

  // Checks that the next request goes exactly `wait` after the polling began to wait.
  void expect_next_request_after(std::chrono::seconds wait) {
    const std::size_t before = token_requests();
    ASSERT_TRUE(waiting());
    // For a wait of 10 s the clock first goes 9 s, after which nothing may have been sent, and the
    // last second then has to release the request. For a wait of 1 s the first step is 0 s.
    clock_.advance(wait - 1s);
    io_.restart();
    // Runs what is ready without waiting, which gives a request that is due too early the chance
    // to show itself.
    io_.poll();
    EXPECT_EQ(token_requests(), before) << "asked before " << wait.count() << " s";
    clock_.advance(1s);
    // The request still has to travel to the provider in real time, so the count is pumped for
    // instead of read once.
    EXPECT_TRUE(pump_until([&] { return token_requests() == before + 1; }))
        << "not asked after " << wait.count() << " s";
  }

  base::Result<SignInIdentity> outcome() {
    // Pumping comes before get(), which would otherwise block this thread while the polling needs
    // it to run the loop.
    EXPECT_TRUE(ended());
    std::optional<base::Result<SignInIdentity>> got = polling_.get();
    return got ? std::move(*got) : base::Error("no outcome");
  }

  // The same values as the provider's own answer, so code(5) also serves as the expected result of
  // a start.
  DeviceCode code(std::uint64_t interval, std::uint64_t expires_in = 600) {
    return DeviceCode{std::string(testing::DEVICE_CODE),
                      std::string(testing::USER_CODE),
                      provider_.issuer() + "/activate",
                      std::nullopt,
                      expires_in,
                      interval};
  }

  Provider provider_doc_;
  base::ManualClock clock_;
  // Emitting on it cancels the polling that start_polling() bound to its slot.
  boost::asio::cancellation_signal stop_;
  // get() empties the future, so each polling yields its outcome once.
  std::future<std::optional<base::Result<SignInIdentity>>> polling_;
};

TEST_F(DeviceCodeTest, StartsWithTheProvidersCode) {
  base::Result<DeviceCode> code = start();
  ASSERT_TRUE(code) << code.error().chain_text();
  // The local variable `code` hides the fixture's method, hence `this->`.
  EXPECT_EQ(*code, this->code(5));
  const auto posted = provider_.requests(testing::DEVICE_PATH);
  ASSERT_EQ(posted.size(), 1u);
  // No `client_secret` is sent, as the settings hold none.
  EXPECT_EQ(posted[0].form(), (FormPairs{{"client_id", std::string(testing::OIDC_CLIENT_ID)},
                                         {"scope", "openid email profile"}}));

  // The other spelling of the address, and no interval.
  json answer = {{"device_code", "d"},
                 {"user_code", "u"},
                 {"verification_url", "https://login.example/device"},
                 {"expires_in", 900}};
  provider_.script(testing::DEVICE_PATH, testing::ScriptedAnswer{200, answer.dump(), {}});
  code = start();
  ASSERT_TRUE(code) << code.error().chain_text();
  EXPECT_EQ(*code, (DeviceCode{"d", "u", "https://login.example/device", std::nullopt, 900,
                               DEFAULT_POLL_INTERVAL_SECONDS}));
}

TEST_F(DeviceCodeTest, RefusesAStartThatDoesNotHold) {
  const std::string plain = "http://localhost:" + std::to_string(provider_.port()) + "/activate";
  script_device({{"verification_uri", plain}});
  EXPECT_EQ(outcome_of(start()),
            std::unexpected(fmt::format("the identity provider gave a non-https URL: {}", plain)));
  // A network that allows plain http for its test provider takes it.
  config_.allow_http = true;
  script_device({{"verification_uri", plain}});
  EXPECT_TRUE(start());
  // Back to the strict setting, or the next plain address would be accepted.
  config_.allow_http = false;

  // The plain `verification_uri` is good here; the complete one is checked on its own.
  script_device({{"verification_uri_complete", "http://localhost/activate?c=1"}});
  EXPECT_EQ(outcome_of(start()),
            std::unexpected(std::string(
                "the identity provider gave a non-https URL: http://localhost/activate?c=1")));
  script_device({{"expires_in", "soon"}});
  EXPECT_EQ(outcome_of(start()),
            std::unexpected(std::string("parsing the device code: invalid type for `expires_in`: "
                                        "expected a whole number from 0")));
  // Without a description from the provider, the message ends at the error code and has no
  // parentheses.
  provider_.script(testing::DEVICE_PATH, testing::provider_error(400, "unauthorized_client"));
  EXPECT_EQ(outcome_of(start()),
            std::unexpected(std::string(
                "the identity provider refused to start sign-in: unauthorized_client")));

  // Comes last because the changed document would spoil the other starts. The error names the
  // browser as the other way in.
  provider_doc_.device_authorization_endpoint.reset();
  EXPECT_EQ(
      outcome_of(start()),
      std::unexpected(fmt::format("{} does not offer signing in with a code; sign in through the "
                                  "browser instead (the Quorvel app, or `qv login --browser`)",
                                  provider_doc_.issuer)));
}

TEST_F(DeviceCodeTest, PollsAtTheIntervalAndSlowsDownWhenAsked) {
  // Each "slow_down" adds 5 s to the interval for good: 5, 10, 15, then 20. The
  // "authorization_pending" after them leaves it at 20.
  for (int i = 0; i < 3; ++i) {
    provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "slow_down"));
  }
  provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "authorization_pending"));
  start_polling(code(5));
  // The polling waits one interval before its first request too.
  expect_next_request_after(5s);
  expect_next_request_after(10s);
  expect_next_request_after(15s);
  expect_next_request_after(20s);
  // Still pending: the same interval again, then the default answer signs the person in.
  expect_next_request_after(20s);
  base::Result<SignInIdentity> identity = outcome();
  ASSERT_TRUE(identity) << identity.error().chain_text();
  EXPECT_EQ(identity->email, "ada@example.com");
  EXPECT_EQ(provider_.requests(testing::TOKEN_PATH)[0].form(),
            (FormPairs{{"client_id", std::string(testing::OIDC_CLIENT_ID)},
                       {"grant_type", std::string(DEVICE_CODE_GRANT)},
                       {"device_code", std::string(testing::DEVICE_CODE)}}));
}

TEST_F(DeviceCodeTest, TheIntervalIsAtLeastOneAndAtMostSixtySeconds) {
  struct Case {
    std::uint64_t interval;
    std::chrono::seconds want;
  };
  // 0 is raised to 1 s, which prevents polling without a pause, and 120 is cut to 60 s.
  // "access_denied" ends each polling after one request, so the second row starts with no answers
  // left over.
  for (const Case c : {Case{0, 1s}, Case{120, 60s}}) {
    SCOPED_TRACE(c.interval);
    provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "access_denied"));
    start_polling(code(c.interval));
    expect_next_request_after(c.want);
    EXPECT_EQ(outcome_of(outcome()), std::unexpected(std::string(SIGN_IN_DECLINED)));
  }
}

TEST_F(DeviceCodeTest, GivesUpAfterFifteenMinutesWhateverTheCodesLifetime) {
  // More answers than the requests that fit into the time, so the provider's own success cannot
  // end the polling early.
  for (int i = 0; i < 20; ++i) {
    provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "authorization_pending"));
  }
  // The code would live 1800 s, so only the limit of 900 s can end this.
  start_polling(code(60, 1800));
  // Requests go at 60, 120 and so on up to 840 s, which makes 14.
  for (int i = 0; i < 14; ++i) {
    expect_next_request_after(60s);
  }
  ASSERT_TRUE(waiting());
  // This step reaches 900 s. The polling has to give up there without a 15th request, which is why
  // expect_next_request_after() is not used.
  clock_.advance(60s);
  EXPECT_EQ(outcome_of(outcome()), std::unexpected(std::string(CODE_EXPIRED_UNUSED)));
  EXPECT_EQ(token_requests(), 14u);
}

TEST_F(DeviceCodeTest, EndsOnTheProvidersRefusals) {
  struct Case {
    const char* name;
    testing::ScriptedAnswer answer;
    std::string want;
  };
  const std::string token = provider_.issuer() + "/token";
  // Whatever is neither "authorization_pending" nor "slow_down" ends the polling at the first
  // answer, even a body that is no JSON or a success without an ID token.
  const Case cases[] = {
      {"declined", testing::provider_error(400, "access_denied"), std::string(SIGN_IN_DECLINED)},
      {"expired", testing::provider_error(400, "expired_token"), std::string(SIGN_IN_CODE_EXPIRED)},
      {"another refusal", testing::provider_error(400, "invalid_client", "bad secret"),
       "the identity provider refused the sign-in: invalid_client (bad secret)"},
      {"no JSON", testing::ScriptedAnswer{400, "", {}},
       fmt::format("{} did not answer with JSON", token)},
      {"no ID token", testing::ScriptedAnswer{200, R"({"access_token":"a"})", {}},
       std::string(NO_ID_TOKEN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.script(testing::TOKEN_PATH, c.answer);
    start_polling(code(5));
    expect_next_request_after(5s);
    EXPECT_EQ(outcome_of(outcome()), std::unexpected(c.want));
  }
}

TEST_F(DeviceCodeTest, AStoppedSignInAsksNoMore) {
  provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "authorization_pending"));
  start_polling(code(5));
  expect_next_request_after(5s);
  // The stop has to hit the polling while it waits on the clock, not during a request.
  ASSERT_TRUE(waiting());
  stop_.emit(boost::asio::cancellation_type::terminal);
  base::Result<SignInIdentity> stopped = outcome();
  ASSERT_FALSE(stopped);
  // A stop arrives as an error of its own kind in the result, so a caller can tell it from a
  // refusal.
  EXPECT_TRUE(stopped.error().is(base::ErrorKind::Cancelled)) << stopped.error().chain_text();
  // Far more than the interval of 5 s: a wait that had survived the stop would now send a second
  // request.
  clock_.advance(60s);
  io_.restart();
  io_.poll();
  EXPECT_EQ(token_requests(), 1u);
}

} // namespace
} // namespace quorvel::control
