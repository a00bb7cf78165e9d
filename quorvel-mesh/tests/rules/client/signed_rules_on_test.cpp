/*
 * Runs turn_on_signed_rules against a scripted control plane on loopback and checks either the
 * first version that ends up in the keeper or the failure that comes back. A test sets the
 * script's fields, then starts the call; each connection lands in serve, which picks its answer by
 * protocol and by those fields, and counts or records what was asked. The assertions read the
 * result, the keeper and those records. Client and server side share the fixture's members, so a
 * field must be set before the call it is meant for. The last test checks question_topic by
 * itself, without a fixture.
 */
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/recovery_code.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "../../machine_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

using proto::ControlReply;
using proto::ControlRequest;
using proto::TrustReply;
using proto::TrustRequest;

// What the scripted control plane does with the network watch.
enum class WatchReaction { Map, EndAtOnce, Silent };

// What becomes of a proposal whose answer never comes: the connection ends without it.
enum class LostProposal { None, Kept, Dropped };

// A control plane on loopback that knows a network of one person, Ada, with this device as
// her laptop, and answers the proposal of the first version as the test says.
class TurnOnTest : public testing::MachineFixture {
protected:
  // Hands the four protocols that turning on needs here to the machine fixture and routes their
  // connections to serve, which tells them apart by protocol name.
  void SetUp() override {
    start_machine({std::string(proto::CONTROL_PROTOCOL), std::string(proto::NETWORK_PROTOCOL),
                   std::string(proto::DNS_SETTINGS_PROTOCOL), std::string(proto::TRUST_PROTOCOL)},
                  [this](transport::Connection connection) { return serve(connection); });
  }

  // Counts on the fixture's clock, which the silent-watch test moves by hand, so five seconds here
  // need not take five real seconds.
  static constexpr std::chrono::seconds LIMIT{5};

  // Reads keeper_ at the moment of the call. A test that puts a new keeper into the field
  // therefore has it used by its next turn_on.
  RulesAsker asker() const {
    return RulesAsker{node_, std::make_shared<const DeviceKey>(device_key_),
                      ControlPlaneAddress{machine_key_.id(), {}}, keeper_};
  }

  // Drives the coroutine on io_ until it has finished and returns its own result, so a refused
  // turn-on comes back as an error to inspect. It suits only calls that end without the manual
  // clock being moved.
  base::Result<std::shared_ptr<const Known>> turn_on(std::optional<std::string> code = {}) {
    return *transport::testing::run(io_, turn_on_signed_rules(asker(), LIMIT, std::move(code)));
  }

  // Turns signed rules on and leaves the outcome in `outcome_`.
  asio::awaitable<void> turn_on_into_outcome() {
    auto turning = turn_on_signed_rules(asker(), LIMIT, std::nullopt);
    outcome_ = co_await std::move(turning);
  }

  // Waits in real time, within a bound only a hung test reaches, until `holds` says yes.
  asio::awaitable<bool> until(std::function<bool()> holds) {
    // At most 2000 waits of 5 ms, about ten seconds. The system clock is used because the manual
    // one stands still unless a test advances it.
    for (int attempt = 0; attempt < 2000 && !holds(); ++attempt) {
      (void)co_await base::SystemClock::instance().wait_for(std::chrono::milliseconds(5));
    }
    // Asked once more after the loop, so a false result means the condition still did not hold
    // when the bound ran out.
    co_return holds();
  }

  // Moves the manual clock on the io_context's thread.
  void advance(base::Clock::duration by) {
    // Clock and delay are parameters, not captures: a coroutine keeps its parameters in its own
    // frame, while captures would live in the lambda object.
    auto moving = [](base::ManualClock& clock,
                     base::Clock::duration delay) -> asio::awaitable<void> {
      clock.advance(delay);
      co_return;
    };
    transport::testing::run(io_, moving(clock_, by));
  }

  // The one device of the network. Its admin role, client kind and user match the single person in
  // the ListUsers answer, so by default what is gathered fits together.
  proto::Device laptop() const {
    proto::Device device;
    device.id = device_key_.id();
    device.name = "laptop";
    device.kind = proto::DeviceKind::Client;
    device.role = proto::MemberRole::Admin;
    device.user = "ada@example.org";
    return device;
  }

  ControlReply control_answer(const ControlRequest& request) {
    // Counted before the kind is looked at, so zero proves that no control question of any kind
    // was answered.
    ++control_questions_;
    if (std::holds_alternative<ControlRequest::Whoami>(request.value)) {
      // Counted apart because each attempt at a proposal asks it once, which makes it a count of
      // attempts.
      ++whoami_questions_;
      // Answers with the changeable me_, while ListDevices keeps answering with laptop(). A test
      // can so turn the asking device into a machine without touching the device list.
      return {ControlReply::Me{"office", me_}};
    }
    if (std::holds_alternative<ControlRequest::ListDevices>(request.value)) {
      return {ControlReply::Devices{{laptop()}}};
    }
    if (std::holds_alternative<ControlRequest::ListUsers>(request.value)) {
      return {ControlReply::Users{
          {{"ada@example.org", "Ada", proto::MemberRole::Admin, 1, 1'700'000'000'000}}}};
    }
    if (std::holds_alternative<ControlRequest::ListRules>(request.value)) {
      return {ControlReply::Rules{}};
    }
    if (std::holds_alternative<ControlRequest::ChangeSettings>(request.value)) {
      return {ControlReply::Settings{}};
    }
    // The answer to every kind of request not handled above: no signed rules are held yet.
    return {ControlReply::SignedRules{std::nullopt, true}};
  }

  proto::PeerMap map() const {
    proto::PeerMap map;
    map.ranges = {{{198, 18, 16, 0}}, {{0xfd, 1, 2, 3, 4, 5}}};
    map.me.id = device_key_.id();
    map.me.v4 = proto::Ipv4Address{{198, 18, 16, 1}};
    return map;
  }

  // Picks the handed-in versions out of all trust requests, in the order they came. The rest of
  // trust_asked_ are questions, so comparing both sizes shows whether something was asked besides
  // proposing.
  std::vector<TrustRequest> proposals() const {
    std::vector<TrustRequest> given;
    for (const TrustRequest& request : trust_asked_) {
      if (std::holds_alternative<TrustRequest::Give>(request.value)) {
        given.push_back(request);
      }
    }
    return given;
  }

  // Initialised through laptop(), which reads device_key_; that works because the base class is
  // built before this member.
  proto::Device me_ = laptop();
  // Gets the number of proposals so far including the current one, so the first proposal is 1. By
  // default each proposal is taken.
  std::function<TrustReply(std::size_t proposal)> proposal_answer_ = [](std::size_t) {
    return TrustReply{TrustReply::Done{}};
  };
  // Empty means that the script answers with an empty set of port rules.
  std::optional<proto::PortRulesReply> ports_answer_;
  WatchReaction watch_ = WatchReaction::Map;
  // Set when the watch request has arrived and not cleared again; googletest builds a new fixture
  // for each TEST_F, so it starts false there.
  bool watching_ = false;
  LostProposal lost_proposal_ = LostProposal::None;
  // A proposal that the control plane kept without answering; it answers questions about the
  // rules with it from then on.
  std::optional<proto::TrustState> kept_;
  // Two layers: the optional is empty while the spawned call still runs, and the result inside
  // tells success from failure.
  std::optional<base::Result<std::shared_ptr<const Known>>> outcome_;
  std::size_t control_questions_ = 0;
  std::size_t whoami_questions_ = 0;
  std::vector<TrustRequest> trust_asked_;
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);

private:
  // Serves one stream with one request per connection. After answering it finishes its sending
  // half and waits for the other side to close, so the connection is not dropped while the answer
  // is still on its way.
  asio::awaitable<void> serve(transport::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    const std::string protocol(connection.protocol());
    if (protocol == proto::CONTROL_PROTOCOL) {
      auto request =
          co_await proto::receive_typed_message<proto::ControlRequestEnvelope>(halves.second);
      // A request that could not be read gets no message, just the end of the stream.
      if (request) {
        (void)co_await proto::send_typed_message(halves.first, control_answer(request->request));
      }
    } else if (protocol == proto::NETWORK_PROTOCOL) {
      auto request = co_await proto::receive_typed_message<proto::NetworkRequest>(halves.second);
      if (request && std::holds_alternative<proto::NetworkRequest::WatchMap>(request->value)) {
        watching_ = true;
        if (watch_ == WatchReaction::Map) {
          const proto::PeerMapReply reply{proto::PeerMapReply::Map{map()}};
          (void)co_await proto::send_typed_message(halves.first, reply);
        }
        // Map and Silent both keep the stream open until the client closes the connection.
        // EndAtOnce skips this and reaches the common finish below, so the client sees the watch
        // end without a single message.
        if (watch_ != WatchReaction::EndAtOnce) {
          (void)co_await connection.closed();
          co_return;
        }
      } else if (request) {
        // Any network request other than the watch is taken as the question about port rules.
        const proto::PortRulesReply reply =
            ports_answer_.value_or(proto::PortRulesReply{proto::PortRulesReply::PortRules{}});
        (void)co_await proto::send_typed_message(halves.first, reply);
      }
    } else if (protocol == proto::DNS_SETTINGS_PROTOCOL) {
      auto request = co_await proto::receive_typed_message<proto::DnsRequest>(halves.second);
      if (request) {
        const proto::DnsReply reply{proto::DnsReply::State{}};
        (void)co_await proto::send_typed_message(halves.first, reply);
      }
    } else {
      auto request = co_await proto::receive_typed_message<TrustRequest>(halves.second);
      if (!request) {
        co_return;
      }
      // Recorded before an answer is chosen, because proposals().size() further down has to
      // include this request.
      trust_asked_.push_back(*request);
      TrustReply reply{TrustReply::Unsigned{}};
      // Once a proposal was kept without an answer, questions about the rules are answered with it
      // instead of Unsigned.
      if (kept_) {
        reply = TrustReply{TrustReply::State{*kept_}};
      }
      const auto* give = std::get_if<TrustRequest::Give>(&request->value);
      // Plays the lost answer: the stream is finished with no message on it. Only in the Kept case
      // does the proposal survive in kept_, where the client's follow-up question finds it.
      if (give != nullptr && lost_proposal_ != LostProposal::None) {
        if (lost_proposal_ == LostProposal::Kept) {
          kept_ = trust_state_of(give->versions);
          // Set by hand, since the state is built from the versions alone and the script has to
          // say itself that it seals.
          kept_->sealing = true;
        }
        (void)co_await halves.first.finish();
        (void)co_await connection.closed();
        co_return;
      }
      if (give != nullptr) {
        reply = proposal_answer_(proposals().size());
      }
      (void)co_await proto::send_typed_message(halves.first, reply);
    }
    (void)co_await halves.first.finish();
    (void)co_await connection.closed();
  }
};

// Runs with the script's defaults, where the proposal is answered with Done. The version must be
// number 1, signed by this device, and named after the network that Whoami gave.
TEST_F(TurnOnTest, AKeptFirstVersionIsStoredAsThisDevicesOwn) {
  auto on = turn_on();
  ASSERT_TRUE(on) << on.error().chain_text();
  EXPECT_EQ((*on)->newest_number(), 1u);
  EXPECT_EQ((*on)->newest().by, device_key_.id());
  EXPECT_EQ((*on)->document.name, "office");
  // Compares the shared pointers, so the caller and the keeper must hold the same object, not two
  // equal ones.
  EXPECT_EQ(keeper_->known(), *on);
  // The control plane said that the first version binds post-quantum keys.
  ASSERT_TRUE((*on)->document.pq);
  EXPECT_EQ(proposals().size(), 1u);
}

// Behind{0} means that no other version exists, so the client gathers and proposes again and gives
// up after five proposals. Behind{7} means that someone else's versions are there, and it stops
// after the first.
TEST_F(TurnOnTest, ProposalsThatAreNotTakenEndAsTheirAnswerSays) {
  struct Case {
    std::string_view name;
    std::function<TrustReply(std::size_t)> answer;
    std::string_view failure;
    std::size_t proposals;
  };
  const std::vector<Case> cases = {
      {"the tables keep changing", [](std::size_t) { return TrustReply{TrustReply::Behind{0}}; },
       NETWORK_KEEPS_CHANGING, 5},
      {"another admin came first", [](std::size_t) { return TrustReply{TrustReply::Behind{7}}; },
       ANOTHER_ADMIN_SIGNED, 1},
      {"refused",
       [](std::size_t) {
         return TrustReply{TrustReply::Refused{{proto::ControlErrorCode::Forbidden, "not yours"}}};
       },
       "not yours", 1},
      {"an answer of another kind", [](std::size_t) { return TrustReply{TrustReply::Unsigned{}}; },
       "unexpected answer: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proposal_answer_ = c.answer;
    // The fixture lives through the whole loop, so the records must be emptied for the counts to
    // belong to one case.
    trust_asked_.clear();
    whoami_questions_ = 0;
    auto on = turn_on();
    ASSERT_FALSE(on);
    // Only the beginning is compared, because the text for an unexpected answer goes on after the
    // colon.
    EXPECT_TRUE(on.error().message().starts_with(c.failure)) << on.error().chain_text();
    EXPECT_EQ(proposals().size(), c.proposals);
    // Every attempt gathers the network again, and none more is begun.
    EXPECT_EQ(whoami_questions_, c.proposals);
    // A refusal or a conflict is no lost answer: nothing more is asked about the rules.
    EXPECT_EQ(trust_asked_.size(), c.proposals);
    EXPECT_EQ(keeper_->known(), nullptr);
  }
}

// With the answer lost, the client has to ask what the control plane holds. It succeeds if its own
// version is there and otherwise reports the failure of the proposal; in neither case does it
// propose twice.
TEST_F(TurnOnTest, AProposalWhoseAnswerIsLostCountsOnlyWhenTheControlPlaneKeptIt) {
  struct Case {
    std::string_view name;
    LostProposal lost;
    bool on;
  };
  const std::vector<Case> cases = {
      {"kept", LostProposal::Kept, true},
      {"not kept", LostProposal::Dropped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lost_proposal_ = c.lost;
    kept_.reset();
    trust_asked_.clear();
    // A new keeper, as the version stored by the "kept" case would otherwise still be known in the
    // "not kept" case.
    keeper_ = std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
    auto on = turn_on();
    EXPECT_EQ(proposals().size(), 1u);
    // The own-rules check asked what the control plane holds.
    ASSERT_GT(trust_asked_.size(), 1u);
    // The last trust request must be a question, which shows that the check came after the
    // proposal.
    EXPECT_FALSE(std::holds_alternative<TrustRequest::Give>(trust_asked_.back().value));
    if (c.on) {
      ASSERT_TRUE(on) << on.error().chain_text();
      EXPECT_EQ((*on)->newest_number(), 1u);
      EXPECT_EQ((*on)->newest().by, device_key_.id());
      EXPECT_EQ(keeper_->known(), *on);
    } else {
      // The proposal's own failure, not that the rules are signed already.
      ASSERT_FALSE(on);
      EXPECT_EQ(control_refusal(on.error()), nullptr);
      EXPECT_NE(on.error().message(), RULES_SIGNED_ALREADY) << on.error().chain_text();
      EXPECT_EQ(keeper_->known(), nullptr);
    }
  }
}

TEST_F(TurnOnTest, AWatchThatStaysSilentEndsWhenTheTimeLimitHasPassed) {
  watch_ = WatchReaction::Silent;
  // Spawned instead of run to its end: the call waits on the manual clock, which this test can
  // move only once it has control again.
  transport::testing::spawn(io_.get_executor(), turn_on_into_outcome());
  // The device waits for the network's map on the clock.
  ASSERT_TRUE(*transport::testing::run(
      io_, until([this] { return watching_ && clock_.pending_waits() > 0; })));

  // Four of the five seconds pass. The 50 ms of real time that follow give the call the chance to
  // end too early, which the check below would notice.
  advance(LIMIT - std::chrono::seconds(1));
  (void)transport::testing::run(
      io_, base::SystemClock::instance().wait_for(std::chrono::milliseconds(50)));
  EXPECT_FALSE(outcome_) << "it ended before its time limit";

  // Six seconds in all, one past the limit, so the wait for the map must now end.
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(*transport::testing::run(io_, until([this] { return outcome_.has_value(); })));
  ASSERT_FALSE(*outcome_);
  EXPECT_EQ(outcome_->error().message(), CONTROL_DOES_NOT_ANSWER_TEXT);
  EXPECT_TRUE(proposals().empty());
}

// Three failures while gathering, one after the other on one fixture. Each changed field is put
// back before the next call, so that each call has a single cause to fail.
TEST_F(TurnOnTest, WhatIsGatheredMustComeFromAnAdminsDeviceAndInTheRightKind) {
  // A machine asks.
  me_.kind = proto::DeviceKind::Agent;
  auto machine = turn_on();
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().message(), proto::ONLY_ADMIN_DEVICES);
  me_ = laptop();

  ports_answer_ = proto::PortRulesReply{
      proto::PortRulesReply::Refused{{proto::ControlErrorCode::Forbidden, "no ports for you"}}};
  auto ports = turn_on();
  ASSERT_FALSE(ports);
  EXPECT_TRUE(ports.error().message().starts_with("unexpected response: Refused"))
      << ports.error().message();
  // Back to the default answer, so that the next failure can come only from the watch.
  ports_answer_.reset();

  // The watch ends before it gives the network's map.
  watch_ = WatchReaction::EndAtOnce;
  auto ended = turn_on();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), CONTROL_GIVES_NO_ADDRESSES);
  // The outer message says what is missing; the cause, that the watch ended, must still be found
  // in the chain.
  EXPECT_NE(ended.error().chain_text().find(proto::WATCH_ENDED_TEXT), std::string::npos)
      << ended.error().chain_text();
  EXPECT_TRUE(proposals().empty());
}

// The code is checked before the network is gathered, so a mistyped one costs no question at all.
TEST_F(TurnOnTest, ABadRecoveryCodeEndsItBeforeAnythingIsAsked) {
  auto on = turn_on("OOOO-OOOO-OOOO-OOOO-OOOO-OOOO-OOOO-OOOO");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), RECOVERY_CODE_REFUSAL);
  EXPECT_EQ(control_questions_, 0u);
  EXPECT_TRUE(served_.empty());
}

// DNS is also the answer for a name that matches none of the others, as the last line shows: a
// name that merely starts like another protocol's gets no topic from it.
TEST(QuestionTopic, NamesWhatEachServiceAnswersAbout) {
  EXPECT_EQ(question_topic(proto::TRUST_PROTOCOL), "signed rules");
  EXPECT_EQ(question_topic(proto::SUBNET_PROTOCOL), "subnets");
  EXPECT_EQ(question_topic(proto::CONSOLE_PROTOCOL), "a console on a website");
  EXPECT_EQ(question_topic(proto::NETWORK_PROTOCOL), "ports");
  EXPECT_EQ(question_topic(proto::DNS_SETTINGS_PROTOCOL), "DNS");
  EXPECT_EQ(question_topic(proto::HTTPS_PROTOCOL), "DNS");
  // Compared whole.
  EXPECT_EQ(question_topic("quorvel/trust/10"), "DNS");
}

} // namespace
} // namespace quorvel::mesh
