/*
 * Checks how this device compares its rules with those of another device over a real connection
 * between two test nodes. keep() fills the keeper with some versions of a five-version chain,
 * serve() starts the other device with a scripted answer, and compare() runs one exchange.
 * serve_one() records each question, so a test can check what was asked, what the keeper holds
 * afterwards and how the connection was closed. Tests of the offer bookkeeping and the time limit
 * go through run_rules_comparison() instead.
 */
#include "quorvel/mesh/rules/client/rules_comparison.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/protocol_ids.h"

#include "../../machine_fixture.h"
#include "../../rules_fixture.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::TrustReply;
using proto::TrustRequest;
using testing::RulesChainBuilder;

using testing::T0;

// What the other device answers to one question; none: it says nothing.
using Answer = std::function<std::optional<TrustReply>(const TrustRequest&)>;

TrustReply trust_state_reply(proto::TrustState state) {
  return TrustReply{TrustReply::State{std::move(state)}};
}

// This device and another device of the network (the fixture's machine), which answers the
// signed-rules protocol with the test's script and records every question.
class RulesComparisonTest : public testing::MachineFixture {
protected:
  // The script is stored before the machine starts, since a connection may call it at once. Tests
  // with several cases call this once and let the script read a local variable that they change
  // between cases.
  void serve(Answer answer) {
    answer_ = std::move(answer);
    start_machine({std::string(proto::TRUST_PROTOCOL)},
                  [this](transport::Connection connection) { return serve_one(connection); });
  }

  // Makes a new asker for each use, but all share node_ and keeper_, so what one comparison stores
  // is there for the next.
  RulesAsker asker() {
    return RulesAsker{node_, std::make_shared<const DeviceKey>(device_key_),
                      ControlPlaneAddress{control_id_, {}}, keeper_};
  }

  // Five versions of a network of one admin's device, which is neither of the two.
  static const RulesChainBuilder& chain() {
    // Built once and then shared by the tests, which take copies of its states and alter those.
    // Version i + 1 is signed at T0 + i, so version 1 carries T0 and version 5 carries T0 + 4; the
    // document is the same in all five.
    static const RulesChainBuilder built = [] {
      static const testing::DeviceKeys admin = testing::device_keys(1);
      const std::vector<const testing::DeviceKeys*> admins = {&admin};
      const Document document = testing::network_of(admins, 1, true);
      RulesChainBuilder builder;
      for (std::uint64_t i = 0; i < 5; ++i) {
        builder.add(document, admin, T0 + i);
      }
      return builder;
    }();
    return built;
  }
  // Versions first..last (numbers, 1-based).
  static proto::TrustState versions(std::size_t first, std::size_t last) {
    // Turns numbers counted from 1 into a half-open range counted from 0: versions(3, 4) becomes
    // state(2, 4), the entries at 2 and 3.
    return chain().state(first - 1, last);
  }

  // Puts the versions straight into the keeper's state. They need not begin at 1: keep(3, 5) gives
  // a device that knows nothing older than version 3. A failed ASSERT here leaves this helper, not
  // the calling test.
  void keep(std::size_t first, std::size_t last) {
    auto known = check_first_rules_version(versions(first, last));
    ASSERT_TRUE(known) << known.error().chain_text();
    keeper_->change_state(
        [&](KeeperState& kept) { kept.known = std::make_shared<const Known>(std::move(*known)); });
  }
  // Needs an earlier keep(), as it reads through the held rules.
  std::uint64_t kept_newest() const { return keeper_->known()->newest_number(); }

  // Runs the exchange alone, so that its error can be looked at; the time limit and the end of the
  // keeper's offer belong to run_rules_comparison().
  base::Result<void> compare() {
    return *transport::testing::run(io_, ask_device_for_rules(asker(), machine_key_.id()));
  }

  // Uses the variant's index to look up the name, so TRUST_REQUEST_KINDS has to follow the order
  // of the request's alternatives.
  std::vector<std::string> asked_kinds() const {
    std::vector<std::string> kinds;
    for (const TrustRequest& request : asked_) {
      kinds.emplace_back(proto::TRUST_REQUEST_KINDS[request.value.index()]);
    }
    return kinds;
  }

  // Two empty cases fold into one: no result from the run, and a connection that ended without a
  // close reason.
  std::optional<transport::CloseReason> machine_close() {
    auto reason = transport::testing::run(io_, machine_side_closed());
    return reason ? *reason : std::nullopt;
  }
  // Seen from the machine, ByPeer means that this device closed the connection.
  void expect_machine_saw_close(std::uint64_t code, std::string_view reason) {
    auto close = machine_close();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, transport::CloseReason::Kind::ByPeer);
    EXPECT_EQ(close->code, code);
    EXPECT_EQ(close->reason, reason);
  }

  // Declared before keeper_, whose initializer reads it; members are initialized in the order of
  // their declaration. asker() passes the same id, so keeper and asker agree on the control plane.
  const proto::EndpointId control_id_ = testing::id_of(0xc0);
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), control_id_, pool_);
  std::vector<TrustRequest> asked_;

private:
  // Each question comes on a stream of its own, and the loop goes on until no further stream or
  // request arrives. That is how several pages, or a question followed by an offer, run over one
  // connection.
  asio::awaitable<void> serve_one(transport::Connection connection) {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) {
        co_return;
      }
      auto halves = std::move(*stream).split();
      auto request = co_await proto::receive_typed_message<TrustRequest>(halves.second);
      if (!request) {
        co_return;
      }
      // Recorded before the answer is made, so a question that gets no answer still shows in
      // asked_.
      asked_.push_back(*request);
      std::optional<TrustReply> reply = answer_(*request);
      // Silence means keeping the stream open until the connection closes. Returning at once would
      // drop the stream and give the asker an ending to react to, instead of a wait.
      if (!reply) {
        (void)co_await connection.closed();
        co_return;
      }
      (void)co_await proto::send_typed_message(halves.first, *reply);
      (void)co_await halves.first.finish();
    }
  }

  Answer answer_;
};

// The question names the newest kept version, 2, and the reply continues right after it with 3 and
// 4. The page does not announce more, so one question is enough.
TEST_F(RulesComparisonTest, StoresTheNewerVersionsThatTheOtherDeviceHas) {
  keep(1, 2);
  serve([](const TrustRequest&) { return trust_state_reply(versions(3, 4)); });
  auto compared = compare();
  ASSERT_TRUE(compared) << compared.error().chain_text();
  EXPECT_EQ(kept_newest(), 4u);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(std::get<TrustRequest::Versions>(asked_[0].value).after, 2u);
  EXPECT_EQ(keeper_->problem_text(), std::nullopt);
  expect_machine_saw_close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
}

// The script hands out one version at a time. The questions carry 1, 2, 3 and 4 as the newest
// version known, the replies bring 2, 3, 4 and 5, and the last one clears more: four questions in
// all.
TEST_F(RulesComparisonTest, GathersPagesUntilTheLastOne) {
  keep(1, 1);
  serve([](const TrustRequest& request) {
    const std::size_t next =
        static_cast<std::size_t>(*std::get<TrustRequest::Versions>(request.value).after) + 1;
    proto::TrustState page = versions(next, next);
    page.more = next < 5;
    return trust_state_reply(page);
  });
  auto compared = compare();
  ASSERT_TRUE(compared) << compared.error().chain_text();
  EXPECT_EQ(kept_newest(), 5u);
  EXPECT_EQ(asked_.size(), 4u);
}

TEST_F(RulesComparisonTest, OffersWhatTheOtherDeviceLacksWhenItIsBehind) {
  struct Case {
    const char* name;
    std::uint64_t behind;
    // The versions offered; none: nothing is offered.
    std::optional<std::vector<std::uint64_t>> offered;
  };
  const std::vector<Case> cases = {
      {"the versions after its newest", 3, std::vector<std::uint64_t>{4, 5}},
      {"older than what this device keeps", 1, std::nullopt},
  };
  // Version 3 is the oldest kept. A device at 3 can be given 4 and 5, but one at 1 would need
  // version 2 first, which is not here, so nothing is offered to it.
  keep(3, 5);
  std::uint64_t behind = 0;
  serve([&](const TrustRequest& request) -> std::optional<TrustReply> {
    if (std::holds_alternative<TrustRequest::Versions>(request.value)) {
      return TrustReply{TrustReply::Behind{behind}};
    }
    // Whatever it answers to the offer is dropped.
    return TrustReply{TrustReply::Unsigned{}};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record runs on across connections, so it is emptied for each case.
    asked_.clear();
    behind = c.behind;
    auto compared = compare();
    ASSERT_TRUE(compared) << compared.error().chain_text();
    expect_machine_saw_close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    if (!c.offered) {
      EXPECT_EQ(asked_kinds(), std::vector<std::string>{"Versions"});
      continue;
    }
    ASSERT_EQ(asked_kinds(), (std::vector<std::string>{"Versions", "Offer"}));
    // An offer carries the headers of all the missing versions but one document, that of the
    // newest version.
    const proto::RulesVersions& offer = std::get<TrustRequest::Offer>(asked_[1].value).versions;
    std::vector<std::uint64_t> numbers;
    for (const proto::SignedHeader& header : offer.headers) {
      numbers.push_back(header.header.number);
    }
    EXPECT_EQ(numbers, *c.offered);
    EXPECT_EQ(offer.document, versions(5, 5).document);
  }
  EXPECT_EQ(kept_newest(), 5u);
}

TEST_F(RulesComparisonTest, ChangesNothingWhenTheOtherDeviceHasNoSignedRules) {
  keep(1, 2);
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  auto compared = compare();
  ASSERT_TRUE(compared) << compared.error().chain_text();
  EXPECT_EQ(asked_kinds(), std::vector<std::string>{"Versions"});
  EXPECT_EQ(kept_newest(), 2u);
  expect_machine_saw_close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
}

// A device that keeps no rules has nothing to compare, which counts as success and not as an
// error.
TEST_F(RulesComparisonTest, AsksNothingWithoutKeptRules) {
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  auto compared = compare();
  ASSERT_TRUE(compared) << compared.error().chain_text();
  EXPECT_TRUE(asked_.empty());
}

TEST_F(RulesComparisonTest, FailsOnAnswersItCannotUseAndComparesAgainAtTheNextChance) {
  proto::JoinTicket ticket;
  ticket.control = control_id_;
  const proto::ControlError busy{proto::ControlErrorCode::Busy, "not now"};
  struct Case {
    const char* name;
    TrustReply answer;
    std::string text;
  };
  // The first two answers are valid messages that do not fit the question. The third is a refusal,
  // which must keep its own text and stay recognizable through control_refusal(); the other two
  // must not look like one.
  const std::vector<Case> cases = {
      {"done", TrustReply{TrustReply::Done{}},
       unexpected_trust_answer(TrustReply{TrustReply::Done{}}).message()},
      {"ticket", TrustReply{TrustReply::Ticket{ticket}},
       unexpected_trust_answer(TrustReply{TrustReply::Ticket{ticket}}).message()},
      {"refused", TrustReply{TrustReply::Refused{busy}}, "not now"},
  };
  keep(1, 2);
  TrustReply answer;
  serve([&](const TrustRequest&) { return answer; });
  const proto::EndpointId other = machine_key_.id();
  // A true result means that the keeper now has an offer standing for this device. While it
  // stands, a further call returns false.
  ASSERT_TRUE(keeper_->offer_newest_to(other, clock_.now()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    auto compared = compare();
    ASSERT_FALSE(compared);
    EXPECT_EQ(compared.error().message(), c.text);
    EXPECT_EQ(control_refusal(compared.error()) != nullptr, c.text == "not now");

    // The task ends the keeper's offer, so that the next chance compares again (and offers
    // for the next case).
    transport::testing::run(io_, run_rules_comparison(asker(), other));
    EXPECT_TRUE(keeper_->offer_newest_to(other, clock_.now()));
  }
  EXPECT_EQ(kept_newest(), 2u);
}

// The counterpart of the failures above: the offer stands after the comparison, so asking again at
// the same clock time is refused and the same versions are not compared twice.
TEST_F(RulesComparisonTest, KeepsTheOfferAfterASuccess) {
  keep(1, 2);
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  const proto::EndpointId other = machine_key_.id();
  ASSERT_TRUE(keeper_->offer_newest_to(other, clock_.now()));
  transport::testing::run(io_, run_rules_comparison(asker(), other));
  EXPECT_FALSE(keeper_->offer_newest_to(other, clock_.now()));
}

// The signer's id alone is changed. The versions are refused but not recorded as a problem, unlike
// the damaged ones in the next test, because the control plane may still bring such a version.
TEST_F(RulesComparisonTest, RefusesVersionsThatOnlyTheControlPlaneMayBring) {
  keep(1, 2);
  proto::TrustState foreign = versions(3, 3);
  // Version 3 as if the recovery key had signed it: no device of version 2 did.
  foreign.headers[0].by = testing::id_of(0x7e);
  serve([&](const TrustRequest&) { return trust_state_reply(foreign); });
  auto compared = compare();
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().message(), ONLY_FROM_CONTROL);
  EXPECT_EQ(keeper_->problem_text(), std::nullopt);
  EXPECT_EQ(kept_newest(), 2u);
  expect_machine_saw_close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
}

TEST_F(RulesComparisonTest, VersionsThatDoNotFitBecomeTheKeepersProblem) {
  keep(1, 2);
  proto::TrustState damaged = versions(3, 3);
  // One flipped bit spoils the signature while the signer stays a known admin. The keeper stays at
  // version 2 and records the error's whole chain behind a prefix saying that another device holds
  // other rules.
  damaged.headers[0].sig[0] ^= 0x01;
  serve([&](const TrustRequest&) { return trust_state_reply(damaged); });
  auto compared = compare();
  ASSERT_FALSE(compared);
  const std::string expected =
      fmt::format("another device has other rules: {}", compared.error().chain_text());
  EXPECT_EQ(keeper_->problem_text(), expected);
  EXPECT_EQ(kept_newest(), 2u);
}

TEST_F(RulesComparisonTest, AsksNothingOfADeviceThatProvesAnotherKeyThanItsRecordedOne) {
  keep(1, 2);
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  // The recorded key now differs from the one the machine proves. Rules are kept, so the missing
  // question is due to the proof and not to having nothing to compare; the close code and reason
  // say so to the machine.
  record_machine_key(testing::bytes_of(0x5a));
  auto compared = compare();
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().message(), PQ_KEY_NOT_RECORDED);
  EXPECT_TRUE(asked_.empty());
  expect_machine_saw_close(PQ_PROOF_CLOSE_CODE, NO_PQ_PROOF_REASON);
}

TEST_F(RulesComparisonTest, GivesUpWhenTheOtherDeviceDoesNotAnswerInTime) {
  keep(1, 2);
  serve([](const TrustRequest&) { return std::nullopt; });
  const proto::EndpointId other = machine_key_.id();
  ASSERT_TRUE(keeper_->offer_newest_to(other, clock_.now()));
  auto comparing = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool ended = false;
    // A coroutine lambda reads its captures through the lambda object, so task and ended must live
    // as long as the spawned coroutine. The last loop ensures it by not leaving this frame before
    // ended is true.
    auto task = [&]() -> asio::awaitable<void> {
      co_await run_rules_comparison(asker(), other);
      ended = true;
    };
    transport::testing::spawn(executor, task());
    // The clock may move only once the question has arrived, so that the time passes while the
    // comparison waits for the answer. Each post lets the other coroutines run.
    while (asked_.empty()) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    clock_.advance(COMPARISON_LIMIT - std::chrono::seconds(1));
    // A timer that fired too early would need some turns of the executor to show, so a hundred are
    // given before checking that the comparison still waits one second short of the limit.
    for (int round = 0; round < 100; ++round) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    EXPECT_FALSE(ended);
    // This second reaches COMPARISON_LIMIT exactly, and that must be enough to end the wait.
    clock_.advance(std::chrono::seconds(1));
    while (!ended) {
      co_await asio::post(executor, asio::use_awaitable);
    }
  };
  transport::testing::run(io_, comparing());
  // Giving up counts as a failure: the offer has ended, so a new one is granted at once.
  EXPECT_TRUE(keeper_->offer_newest_to(other, clock_.now()));
  EXPECT_EQ(kept_newest(), 2u);
}

} // namespace
} // namespace quorvel::mesh
