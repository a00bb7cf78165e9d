/*
 * Tests the step that makes this computer trust the network's authorities for HTTPS, with two fake
 * functions in place of the control plane's rules and the network service. The step first gets the
 * rules and, only if they are there and signed, sends one request to the service, then turns the
 * answer into success or a text for the person. Each test sets what the fakes give, calls trust(),
 * and checks the result and the recorded requests.
 */
#include "quorvel/desktop/network_service/trust_https_here.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop::trust_https_here_test {
namespace {

namespace asio = boost::asio;
using Reply = base::Result<std::optional<ip::NetworkPipeReply>>;

// By default both steps succeed: the rules are an empty but non-null object, which counts as
// signed rules, and the service answers Https{true}.
struct TrustHttpsHereTest : ::testing::Test {
  asio::io_context io;
  // What the rules step gives, and how often it ran.
  base::Result<std::shared_ptr<const mesh::Known>> rules = std::make_shared<const mesh::Known>();
  int rules_asked = 0;
  // What the service answers, and what it was asked.
  Reply answer =
      std::optional<ip::NetworkPipeReply>(ip::NetworkPipeReply{ip::NetworkPipeReply::Https{true}});
  std::vector<ip::NetworkPipeRequest> asked;

  // Reads `rules` when it is called, not when it is made, so a test can change the field between
  // two calls of trust().
  CurrentRules current() {
    return [this]() -> asio::awaitable<base::Result<std::shared_ptr<const mesh::Known>>> {
      ++rules_asked;
      co_return rules;
    };
  }
  AskNetworkService service() {
    // Records the request before answering, so requests that end in a failure are kept too.
    return [this](ip::NetworkPipeRequest request) -> asio::awaitable<Reply> {
      asked.push_back(std::move(request));
      co_return answer;
    };
  }
  // Runs the whole step on io until it has its result; `on` false stands for removing the
  // authorities.
  base::Result<void> trust(bool on) {
    return *transport::testing::run(io, trust_network_authorities_here(current(), service(), on));
  }
};

ip::NetworkPipeRequest set_trust(bool on) {
  return ip::NetworkPipeRequest{ip::NetworkPipeRequest::SetTrustHttps{on}};
}

// The flag in the reply does not decide the outcome: Https{false} after a request to trust is a
// success as well.
TEST_F(TrustHttpsHereTest, EitherAnswerOfTheServiceIsSuccessAndEachRequestIsSent) {
  for (const bool trusted : {true, false}) {
    answer = std::optional<ip::NetworkPipeReply>(
        ip::NetworkPipeReply{ip::NetworkPipeReply::Https{trusted}});
    EXPECT_TRUE(trust(true));
    EXPECT_TRUE(trust(false));
  }
  // Twice in a row is sent twice.
  EXPECT_EQ(asked, (std::vector<ip::NetworkPipeRequest>{set_trust(true), set_trust(false),
                                                        set_trust(true), set_trust(false)}));
  // Two answers times two requests: the rules are fetched anew each time, for removing as well as
  // for adding.
  EXPECT_EQ(rules_asked, 4);
}

TEST_F(TrustHttpsHereTest, WithoutSignedRulesOrWhenTheRulesFailTheServiceIsNeverAsked) {
  // A successful result that holds a null pointer means that the network has no signed rules,
  // which is different from the error set below.
  rules = std::shared_ptr<const mesh::Known>();
  const base::Result<void> unsigned_rules = trust(true);
  ASSERT_FALSE(unsigned_rules);
  EXPECT_EQ(unsigned_rules.error().chain_text(),
            "HTTPS needs signed rules, so that only an admin's device can make a certificate: "
            "turn them on with `qv network trust on` or in the app");

  // The text of this error comes through unchanged, with no words put in front.
  rules = base::Error("the control plane does not answer", base::ErrorKind::TimedOut);
  const base::Result<void> failed = trust(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "the control plane does not answer");
  // Covers both runs above, as the list is never cleared.
  EXPECT_TRUE(asked.empty());
}

// An empty answer and a reply of the wrong kind share one text that names the service. Errors keep
// their own, including the context before the colon, as in "the network service does not answer:
// deadline has elapsed".
TEST_F(TrustHttpsHereTest, AMissingOrWrongAnswerNamesTheServiceAndItsOwnFailureStaysAsItIs) {
  struct Case {
    const char* name;
    Reply answer;
    std::string text;
  };
  const std::string no_service = "the network service does not run on this computer, or needs "
                                 "an update; it is what adds them here";
  const Case cases[] = {
      {"no service runs", std::optional<ip::NetworkPipeReply>(), no_service},
      {"an answer of another kind",
       std::optional<ip::NetworkPipeReply>(ip::NetworkPipeReply{ip::NamesReport{}}), no_service},
      {"the service's own text", base::Error("the private network is off"),
       "the private network is off"},
      {"the pipe's failure",
       base::Error("deadline has elapsed", base::ErrorKind::TimedOut)
           .context("the network service does not answer"),
       "the network service does not answer: deadline has elapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    // "Remove them" with a stopped service fails too.
    const base::Result<void> removed = trust(false);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().chain_text(), c.text);
  }

  // The section's question reads the same answers.
  answer =
      std::optional<ip::NetworkPipeReply>(ip::NetworkPipeReply{ip::NetworkPipeReply::Https{true}});
  // This question takes no rules step. It sends the request as given and hands back the flag of
  // the Https reply.
  const base::Result<std::optional<bool>> trusted = *transport::testing::run(
      io, ask_service_to_trust_https(service(),
                                     ip::NetworkPipeRequest{ip::NetworkPipeRequest::Https{}}));
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, std::optional<bool>(true));
  // Only the last entry counts here, because the removals of the loop above are still in the list.
  EXPECT_EQ(asked.back(), ip::NetworkPipeRequest{ip::NetworkPipeRequest::Https{}});
}

} // namespace
} // namespace quorvel::desktop::trust_https_here_test
