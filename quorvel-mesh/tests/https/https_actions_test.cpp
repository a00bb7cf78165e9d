// Each press of the HTTPS section against a control plane on loopback that takes every version
// handed in, with a certificate service of the test's and a trust step that records what it
// was asked: the texts people see, the rules kept after it and what was handed in.

#include "quorvel/mesh/https/https_actions.h"

#include "https_rules_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::HttpsReply;
using proto::HttpsRequest;
using testing::TrustRequest;
using Action = decltype(HttpsAction::value);

struct FakeService {
  std::vector<HttpsRequest> asked;
  std::optional<base::Error> list_failure;
  std::vector<bool> trust_asked;
  std::optional<base::Error> trust_failure;
};

asio::awaitable<base::Result<HttpsReply>> answer_listing(std::shared_ptr<FakeService> fake,
                                                         HttpsRequest request) {
  fake->asked.push_back(request);
  if (fake->list_failure) {
    co_return *fake->list_failure;
  }
  co_return HttpsReply{HttpsReply::List{}};
}

asio::awaitable<base::Result<void>> answer_trust(std::shared_ptr<FakeService> fake, bool on) {
  fake->trust_asked.push_back(on);
  if (fake->trust_failure) {
    co_return *fake->trust_failure;
  }
  co_return base::ok();
}

class HttpsActionsTest : public testing::HttpsRulesFixture {
protected:
  base::Result<std::string> press(Action action) {
    HttpsSession session{
        asker(),
        [fake = fake_](HttpsRequest request, base::Clock::duration) {
          return answer_listing(fake, std::move(request));
        },
        state_.path(),
        [fake = fake_](bool on) { return answer_trust(fake, on); },
    };
    return finish(run_https_action(std::move(session), HttpsAction{std::move(action)}));
  }

  std::filesystem::path key_path() const { return state_.path() / "https-authority.key"; }

  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
};

TEST_F(HttpsActionsTest, TurningHttpsOnAndOffKeepsThatItWasOnceOn) {
  Document document = https_network();
  document.https = {};
  start(document);
  struct Case {
    bool on;
    std::string text;
    bool on_after;
    std::size_t given;
  };
  const std::vector<Case> cases = {
      {false, "HTTPS is off", false, 0},
      {true, "HTTPS is on: machines get certificates within minutes", true, 1},
      {true, "HTTPS is on: machines get certificates within minutes", true, 1},
      {false, "HTTPS is off", false, 2},
  };
  for (const Case& c : cases) {
    auto pressed = press(HttpsAction::On{c.on});
    ASSERT_TRUE(pressed) << pressed.error().chain_text();
    EXPECT_EQ(*pressed, c.text);
    EXPECT_EQ(rules().https.on, c.on_after);
    EXPECT_EQ(rules().https.known, c.given > 0);
    EXPECT_EQ(given_versions_, c.given);
  }
}

TEST_F(HttpsActionsTest, StartingOverMakesANewAuthorityAndSignsAtOnce) {
  start(https_network());
  auto first = press(HttpsAction::StartOver{});
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(*first,
            "This device has a new authority; machines get new certificates within minutes");
  const std::vector<base::Bytes> made = own_authorities();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(key_path()));
  ASSERT_EQ(fake_->asked.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<HttpsRequest::List>(fake_->asked[0].value));

  // Forced: the authority that still fits is replaced all the same.
  auto again = press(HttpsAction::StartOver{});
  ASSERT_TRUE(again) << again.error().chain_text();
  ASSERT_EQ(own_authorities().size(), 1u);
  EXPECT_NE(own_authorities(), made);

  fake_->list_failure = base::Error("the control plane does not answer", base::ErrorKind::TimedOut);
  auto failed = press(HttpsAction::StartOver{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "the control plane does not answer");
}

TEST_F(HttpsActionsTest, StartingOverWhileHttpsIsOffMakesNothing) {
  Document document = https_network();
  document.https.on = false;
  start(document);
  auto pressed = press(HttpsAction::StartOver{});
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().chain_text(), "HTTPS is off in this network");
  EXPECT_FALSE(std::filesystem::exists(key_path()));
  EXPECT_TRUE(fake_->asked.empty());
  EXPECT_EQ(given_versions_, 0u);
}

TEST_F(HttpsActionsTest, EachOtherActionAnswersWithItsText) {
  start(https_network());
  struct Case {
    Action action;
    std::string text;
  };
  const std::vector<Case> cases = {
      {HttpsAction::TrustHere{true},
       "This computer trusts the network\u2019s authorities for HTTPS"},
      {HttpsAction::TrustHere{false}, "Not trusted any more"},
      {HttpsAction::Serve{"machine-0", {std::nullopt, "3100", std::nullopt}},
       "Saved: the machine serves it once its administrator lets admins choose"},
      {HttpsAction::Stop{"machine-1", std::nullopt}, "Stopped"},
      {HttpsAction::Stop{"machine-0", std::nullopt}, "Stopped"},
  };
  for (const Case& c : cases) {
    auto pressed = press(c.action);
    ASSERT_TRUE(pressed) << pressed.error().chain_text();
    EXPECT_EQ(*pressed, c.text);
  }
  EXPECT_EQ(fake_->trust_asked, (std::vector<bool>{true, false}));
  EXPECT_EQ(given_versions_, 2u);
  EXPECT_TRUE(rules().fronts.empty());

  fake_->trust_failure = base::Error("the pipe broke", base::ErrorKind::Io);
  auto failed = press(HttpsAction::TrustHere{true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "the pipe broke");
}

TEST_F(HttpsActionsTest, ADeviceThatIsNoAdminsChangesNothing) {
  keep(other_chain().state());
  serve([](const TrustRequest&) { return testing::state_reply(other_chain().state(2, 3)); });
  for (Action action :
       {Action{HttpsAction::On{true}},
        Action{HttpsAction::Serve{"machine-0", {std::nullopt, "3100", std::nullopt}}},
        Action{HttpsAction::Stop{"machine-0", std::nullopt}}}) {
    auto pressed = press(action);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().chain_text(), "only admin devices can do this");
  }
  for (const TrustRequest& request : asked_) {
    EXPECT_FALSE(std::holds_alternative<TrustRequest::Give>(request.value));
  }
}

TEST_F(HttpsActionsTest, HttpsNeedsSignedRules) {
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
  serve([](const TrustRequest&) { return testing::TrustReply{testing::TrustReply::Unsigned{}}; });
  auto pressed = press(HttpsAction::On{true});
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().chain_text(),
            "HTTPS needs signed rules, so that only an admin's device can make a certificate: "
            "turn them on with `qv network trust on` or in the app");
}

} // namespace
} // namespace quorvel::mesh
