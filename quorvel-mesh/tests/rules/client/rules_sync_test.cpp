/*
 * Drives a device's rules sync against a scripted control plane. A test seeds the keeper with
 * keep(), installs an answering function with serve(), runs a sync, a watch pass or a
 * bring-current call, and then compares what the keeper holds with the requests recorded in
 * asked_. Answers on a watch come from watch_answers_, and the separate question whether the rules
 * are signed is answered from signed_answer_, so both are set before the call that needs them. The
 * last test needs no control plane and checks how a kept chain is cut into the parts that are
 * handed over.
 */
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../../scripted_trust_fixture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::TrustReply;
using proto::TrustRequest;
using testing::DeviceKeys;
using testing::expect_refusal;
using testing::RulesChainBuilder;

using testing::state_reply;
using testing::T0;

class RulesSyncTest : public testing::ScriptedTrustFixture {};

TEST_F(RulesSyncTest, FetchesNewerVersionsPageByPage) {
  keep(own_versions(1, 1));
  // The number named in each request is recorded, because the end result alone would not show how
  // the pages were asked for.
  std::vector<std::optional<std::uint64_t>> afters;
  serve([&](const TrustRequest& request) {
    const auto& after = std::get<TrustRequest::Versions>(request.value).after;
    afters.push_back(after);
    // One version a page, the last one with the document and directory.
    const std::size_t next = static_cast<std::size_t>(after.value_or(0)) + 1;
    // The kept version is 1, so the requests name 1, 2 and 3 and are answered with versions 2, 3
    // and 4. The pages with 2 and 3 announce more; the one with 4 does not, and that ends the
    // loop.
    proto::TrustState page = own_versions(next, next);
    page.more = next < 4;
    if (page.more) {
      page.document.clear();
      page.directory.clear();
    }
    return state_reply(page);
  });
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().chain_text();
  EXPECT_EQ((*synced)->newest_number(), 4u);
  // The number moves on by one a page, so a page has to count before the next one is asked for.
  // There is no request after 4, since its page was the last.
  EXPECT_EQ(afters, (std::vector<std::optional<std::uint64_t>>{1, 2, 3}));
  EXPECT_EQ(keeper_->problem_text(), std::nullopt);
}

// The answers differ in kind, but each must end the sync with its own text and leave the kept
// version 2 as it was.
TEST_F(RulesSyncTest, FailsOnAnswersItCannotUse) {
  struct Case {
    std::string name;
    TrustReply reply;
    std::string error;
  };
  // A page that promises more but brings no version gives the sync nothing to move on from: the
  // next request would name the same number again.
  proto::TrustState empty_page;
  empty_page.more = true;
  // The first of several pages, and not after the kept version.
  proto::TrustState foreign_page = other_chain().state(1, 3);
  // The other chain has its own version 2, while this device already keeps one. Two contents under
  // one number cannot both be right, so the error names that number.
  foreign_page.more = true;
  const TrustReply done{TrustReply::Done{}};
  const std::vector<Case> cases = {
      {"an empty part", state_reply(empty_page), std::string(EMPTY_RULES_PART)},
      {"done", done, fmt::format("unexpected answer: {}", proto::debug_text(done))},
      {"a refusal",
       TrustReply{TrustReply::Refused{{proto::ControlErrorCode::Forbidden, "not for you"}}},
       "not for you"},
      {"versions this device did not ask for", state_reply(foreign_page),
       "there are two different versions 2 of the rules"},
  };
  keep(own_versions(1, 2));
  // The serving function reads this index by reference, so the loop changes the answer just by
  // counting on. It stands at 4 after the loop, one past the last case, and has to be set back
  // before another sync may ask.
  std::size_t at = 0;
  serve([&](const TrustRequest&) { return cases[at].reply; });
  for (; at < cases.size(); ++at) {
    SCOPED_TRACE(cases[at].name);
    auto synced = sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(), cases[at].error);
  }
  // A refusal keeps the control plane's code for callers.
  at = 2;
  auto refused = sync();
  ASSERT_FALSE(refused);
  // Beside the text, callers can read the code itself from the error, so they need not compare
  // messages.
  EXPECT_EQ(control_refusal_code(refused.error()), proto::ControlErrorCode::Forbidden);
  // Five syncs have failed by now, the four cases and the repeated refusal, and the kept rules are
  // still the ones from the start.
  EXPECT_EQ(keeper_->known()->newest_number(), 2u);
}

TEST_F(RulesSyncTest, ARefusedStoreIsWrong) {
  // A first version that is not the ticket's.
  keeper_->change_state([&](KeeperState& state) {
    // The anchor pins number 2 with the hash of that version's header; index 1 is version 2, as
    // the list counts from zero. The keeper holds no rules yet, so the answer, which starts at
    // version 1, is measured against the anchor alone.
    state.ticket_anchor =
        TicketAnchor{2, hash_rules_header(own_chain().versions()[1].header.header)};
  });
  serve([&](const TrustRequest&) { return state_reply(own_versions(1, 3)); });
  auto synced = sync();
  ASSERT_FALSE(synced);
  EXPECT_TRUE(is_wrong_rules(synced.error()));
  EXPECT_EQ(synced.error().message(), NOT_THE_TICKETS_RULES);
}

TEST_F(RulesSyncTest, GivesTheControlPlaneWhatItLacks) {
  keep(own_versions(1, 3));
  std::optional<proto::RulesVersions> given;
  serve([&](const TrustRequest& request) {
    // The sync asks for newer versions first and hears that the control plane stands at 1. Only
    // then does it send a Give, which is kept here for the checks below.
    if (const auto* give = std::get_if<TrustRequest::Give>(&request.value)) {
      given = give->versions;
      return TrustReply{TrustReply::Done{}};
    }
    return TrustReply{TrustReply::Behind{1}};
  });
  // The problem is planted before the sync, so that finding none afterwards proves that a
  // successful sync clears it.
  keeper_->report_problem("an old problem");
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().chain_text();
  ASSERT_TRUE(given);
  // The control plane has 1 and the device has 3, so versions 2 and 3 are given, with a seal for
  // each. The document sent along is that of version 3, the newest.
  ASSERT_EQ(given->headers.size(), 2u);
  EXPECT_EQ(given->headers.front().header.number, 2u);
  EXPECT_EQ(given->document, own_versions(3, 3).document);
  EXPECT_EQ(given->seals.size(), 2u);
  EXPECT_EQ(keeper_->problem_text(), std::nullopt);
  EXPECT_EQ(asked_kinds(), (std::vector<std::string>{"Versions", "Give"}));
}

TEST_F(RulesSyncTest, NamesTheProblemWhenTheControlPlaneStaysBehind) {
  keep(own_versions(1, 2));
  // Behind a version newer than the kept one: there is nothing to give.
  std::uint64_t behind = 5;
  // A question for versions gets the current value of `behind`, which the second half of the test
  // changes. A Give is answered with Behind again, which means that the versions were not taken.
  serve([&](const TrustRequest& request) {
    if (std::holds_alternative<TrustRequest::Give>(request.value)) {
      return TrustReply{TrustReply::Behind{1}};
    }
    return TrustReply{TrustReply::Behind{behind}};
  });
  auto synced = sync();
  // A control plane that stays behind does not fail the sync. The device goes on with its own
  // rules, and the trouble shows only as the keeper's problem text.
  ASSERT_TRUE(synced) << synced.error().chain_text();
  EXPECT_EQ(keeper_->problem_text(),
            "the control plane only has version 5 of the rules, and this device knows version 2");
  EXPECT_EQ(asked_kinds(), (std::vector<std::string>{"Versions"}));

  // Behind an older one, and the versions are not taken.
  behind = 1;
  // The record is emptied so that the list of kinds below covers the second sync alone.
  asked_.clear();
  ASSERT_TRUE(sync());
  EXPECT_EQ(keeper_->problem_text(),
            "the control plane only has version 1 of the rules, and this device knows version 2");
  // One Give that is not taken ends the matter for this sync; it is not sent a second time.
  EXPECT_EQ(asked_kinds(), (std::vector<std::string>{"Versions", "Give"}));
}

TEST_F(RulesSyncTest, OnlyAnAdminsDeviceGivesLostRulesBack) {
  std::optional<proto::RulesVersions> restored;
  serve([&](const TrustRequest& request) {
    if (const auto* restore = std::get_if<TrustRequest::Restore>(&request.value)) {
      restored = restore->versions;
      return TrustReply{TrustReply::Done{}};
    }
    return TrustReply{TrustReply::Unsigned{}};
  });
  // With the other chain's rules kept, hearing Unsigned ends the sync with an error after a single
  // request: no Restore goes out.
  keep(other_chain().state());
  auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), NOT_SIGNED_ANY_MORE);
  EXPECT_EQ(asked_kinds(), (std::vector<std::string>{"Versions"}));

  // With this device's own chain kept, the same answer leads to a Restore. The control plane holds
  // nothing to build on, so the whole chain from version 1 is handed over, not just the newest
  // version.
  keep(own_versions(1, 4));
  auto given_back = sync();
  ASSERT_TRUE(given_back) << given_back.error().chain_text();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->headers.front().header.number, 1u);
  EXPECT_EQ(restored->headers.size(), 4u);
  EXPECT_EQ(restored->directory, directory_bytes());
}

TEST_F(RulesSyncTest, ShowsItsTicketUntilTheRulesCountTheDevice) {
  // The rules served here are the other chain's throughout, so what changes between the two syncs
  // is the claim in the keeper's state.
  serve([&](const TrustRequest& request) {
    if (std::holds_alternative<TrustRequest::Claim>(request.value)) {
      return TrustReply{TrustReply::Done{}};
    }
    return state_reply(other_chain().state());
  });
  // Without the proof it joined with there is nothing to show.
  ASSERT_TRUE(sync());
  EXPECT_EQ(asked_kinds(), (std::vector<std::string>{"Versions"}));

  asked_.clear();
  keeper_->change_state([](KeeperState& state) {
    state.own_claim = OwnClaim{proto::Place::App, proto::ClaimProof{}};
  });
  ASSERT_TRUE(sync());
  // The claim goes out before the question for versions, and the check below relies on that order
  // when it reads the first request.
  EXPECT_EQ(asked_kinds(), (std::vector<std::string>{"Claim", "Versions"}));
  const auto& claim = std::get<TrustRequest::Claim>(asked_.front().value);
  EXPECT_EQ(claim.device, device_key_.id());
  EXPECT_EQ(claim.place, proto::Place::App);
}

TEST_F(RulesSyncTest, BringsRulesCurrentOnlyWhenThereIsSomethingToBring) {
  serve([&](const TrustRequest&) { return state_reply(own_versions(1, 2)); });
  // The star takes the call's own Result out of what run() hands back, so that a test can look at
  // success, at the pointer and at the error separately.
  const auto current = [&]() {
    return *transport::testing::run(io_, ensure_rules_current(asker(), std::chrono::seconds(5)));
  };
  // An empty keeper of a network whose rules are not signed asks nothing more.
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, true}};
  auto unsigned_rules = current();
  ASSERT_TRUE(unsigned_rules) << unsigned_rules.error().chain_text();
  // Having no rules is a success with a null pointer, not an error. A caller therefore has to look
  // at the pointer as well as at the Result.
  EXPECT_EQ(*unsigned_rules, nullptr);
  EXPECT_TRUE(asked_.empty());
  // Nor when the control plane cannot tell.
  signed_answer_.reset();
  EXPECT_EQ(current().value(), nullptr);
  EXPECT_TRUE(asked_.empty());

  // The keeper is still empty, but now the answer names a signed version 2, so the call goes on to
  // fetch the rules.
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{2, true}};
  auto signed_rules = current();
  ASSERT_TRUE(signed_rules && *signed_rules);
  EXPECT_EQ((*signed_rules)->newest_number(), 2u);
  // One question for each of the three calls so far: not signed, unanswered, and signed at version
  // 2.
  EXPECT_EQ(control_questions_, 3u);

  // Kept rules skip the question; in step, nothing is asked at all.
  keeper_->set_in_step(true);
  asked_.clear();
  // The keeper now holds rules and counts as in step, so this call is served from what is kept.
  // The number of questions stays at 3.
  EXPECT_EQ(current().value()->newest_number(), 2u);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(control_questions_, 3u);
}

TEST_F(RulesSyncTest, GoesOnWithTheKeptRulesWhenTheSyncFails) {
  serve([&](const TrustRequest&) {
    return TrustReply{TrustReply::Refused{{proto::ControlErrorCode::Busy, "busy"}}};
  });
  keep(own_versions(1, 2));
  auto kept = *transport::testing::run(io_, ensure_rules_current(asker(), std::chrono::seconds(5)));
  // The failed sync shows neither in the Result nor as a null pointer: the caller gets the kept
  // version 2, and the refusal is found in the keeper's problem text.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->newest_number(), 2u);
  EXPECT_EQ(keeper_->problem_text(), "busy");
  // A refusal is no failure for callers that only bring the rules current.
  EXPECT_TRUE(
      *transport::testing::run(io_, try_ensure_rules_current(asker(), std::chrono::seconds(5))));
}

TEST_F(RulesSyncTest, AWatchPassStoresWhatComesAndEndsWhenTheDeviceIsNoLongerKnown) {
  keep(own_versions(1, 2));
  // Version 3 comes as an unfinished part, without document and directory, and the answer with
  // version 4 brings both. The keeper reaches 4 only if the pass joins the two answers of the
  // watch.
  proto::TrustState third = own_versions(3, 3);
  third.more = true;
  third.document.clear();
  third.directory.clear();
  // The answers are played in this order. The refusal with NotEnrolled stands last because it ends
  // the pass, and it does so with an outcome, not an error: membership has to be checked.
  watch_answers_ = {
      state_reply(third),
      state_reply(own_versions(4, 4)),
      TrustReply{TrustReply::Refused{{proto::ControlErrorCode::NotEnrolled, "who are you"}}},
  };
  serve([&](const TrustRequest&) { return TrustReply{TrustReply::Done{}}; });
  // The count starts at something other than zero, so that the reset by a pass that got through
  // can be seen.
  std::uint32_t retry_count = 7;
  auto outcome = *transport::testing::run(io_, rules_sync_pass(asker(), retry_count));
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_EQ(*outcome, SyncPassOutcome::CheckMembership);
  EXPECT_EQ(keeper_->known()->newest_number(), 4u);
  EXPECT_EQ(retry_count, 0u);
  ASSERT_FALSE(asked_.empty());
  // The watch is opened with the number of the newest kept version, so the control plane sends
  // what follows 2.
  EXPECT_EQ(std::get<TrustRequest::Watch>(asked_.front().value).after, 2u);

  // An answer that has no place on a watch fails the pass.
  watch_answers_ = {TrustReply{TrustReply::Done{}}};
  // Done is a fitting answer to a Give or a Claim, but a watch has to bring versions or say where
  // the control plane stands.
  auto unexpected = *transport::testing::run(io_, rules_sync_pass(asker(), retry_count));
  ASSERT_FALSE(unexpected);
  EXPECT_TRUE(unexpected.error().message().starts_with("unexpected answer: "))
      << unexpected.error().message();
}

TEST_F(RulesSyncTest, AWatchPassGivesTheControlPlaneWhatItLacksAlsoWhenItComesFromElsewhere) {
  keep(own_versions(1, 2));
  // The control plane has version 1 only, and once it took version 2, that one.
  watch_answers_ = {TrustReply{TrustReply::Behind{1}}};
  // A Give is taken. A question for versions is answered with Behind{2}, which is where the
  // control plane stands after the first Give and what makes the pass hand on version 3.
  serve([&](const TrustRequest& request) {
    if (std::holds_alternative<TrustRequest::Give>(request.value)) {
      return TrustReply{TrustReply::Done{}};
    }
    return TrustReply{TrustReply::Behind{2}};
  });
  // Notes the newest number in each Give, in the order in which they were sent. It reads the last
  // header, so a Give without headers must not occur.
  const auto given_numbers = [this] {
    std::vector<std::uint64_t> numbers;
    for (const TrustRequest& request : asked_) {
      if (const auto* give = std::get_if<TrustRequest::Give>(&request.value)) {
        numbers.push_back(give->versions.headers.back().header.number);
      }
    }
    return numbers;
  };
  std::uint32_t retry_count = 7;
  // Runs beside the pass and polls on the system clock, because clock_ belongs to the pass and its
  // pending waits are counted here. Each loop tries at most 2000 times with 5 ms between, about
  // ten seconds, so a pass that gets stuck ends in a failed check and not in a hanging test.
  auto from_elsewhere = [&]() -> asio::awaitable<base::Result<void>> {
    // Level with the control plane once it took version 2; then version 3 comes from another
    // device, and the pass hands it on.
    for (int attempt = 0; attempt < 2000 && !keeper_->in_step(); ++attempt) {
      (void)co_await base::SystemClock::instance().wait_for(std::chrono::milliseconds(5));
    }
    // Only version 3 is stored, which fits onto the kept version 2. It goes straight into the
    // keeper, so the pass has to notice the change there, not on its watch.
    auto storing = store_fetched_rules(*keeper_, rules_versions_of(own_versions(3, 3)));
    if (base::Result<bool> stored = co_await std::move(storing); !stored) {
      co_return std::move(stored.error());
    }
    // Until the control plane took it and the pass waits on nothing but its tick again.
    for (int attempt = 0;
         attempt < 2000 && (given_numbers().size() < 2 || clock_.pending_waits() > 1); ++attempt) {
      (void)co_await base::SystemClock::instance().wait_for(std::chrono::milliseconds(5));
    }
    co_return base::ok();
  };
  auto until_given =
      [&]() -> asio::awaitable<std::variant<base::Result<SyncPassOutcome>, base::Result<void>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pass = rules_sync_pass(asker(), retry_count);
    auto elsewhere = from_elsewhere();
    // The operator ends with whichever side finishes first and cancels the other, and the
    // variant's index tells which one it was. A side that returns an error in its Result has
    // finished too, so the Result is checked separately.
    co_return co_await (std::move(pass) || std::move(elsewhere));
  };
  auto outcome = *transport::testing::run(io_, until_given());
  // The pass still follows when the test has seen enough.
  ASSERT_EQ(outcome.index(), 1u);
  ASSERT_TRUE(std::get<1>(outcome)) << std::get<1>(outcome).error().chain_text();
  // The watch reports Behind{1}, and version 2 is given. Then version 3 turns up in the keeper,
  // the pass asks for what follows 3, hears Behind{2}, and gives version 3.
  EXPECT_EQ(asked_kinds(), (std::vector<std::string>{"Watch", "Give", "Versions", "Give"}));
  EXPECT_EQ(given_numbers(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(std::get<TrustRequest::Versions>(asked_[2].value).after, 3u);
  EXPECT_EQ(retry_count, 0u);
  EXPECT_FALSE(keeper_->state()->problem);
}

// A keeper that holds nothing asks first whether the rules are signed. A control plane that
// ends that question's stream unanswered does not know it: the pass is in step, and the next
// one comes after the long wait. One whose connection ends with the question unanswered (a
// control plane that stops does so) was not asked at all: the pass fails, so that the next one
// comes after a short pause and follows the rules a restarted control plane hands out.
TEST_F(RulesSyncTest, AQuestionLostWithItsConnectionFailsThePassInsteadOfLeavingItInStep) {
  struct Case {
    const char* name;
    bool connection_ends;
  };
  const std::vector<Case> cases = {
      {"the stream ends unanswered", false},
      {"the connection ends unanswered", true},
  };
  // These rules would be fetched if a pass went on after its question, so the empty record at the
  // end of each round says something.
  serve([&](const TrustRequest&) { return state_reply(own_versions(1, 1)); });
  signed_answer_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rounds leave the question unanswered; this switch only decides whether the connection
    // ends with it.
    close_control_connections_ = c.connection_ends;
    std::uint32_t retries = 0;
    const base::Result<SyncPassOutcome> passed = finish(rules_sync_pass(asker(), retries));
    if (c.connection_ends) {
      ASSERT_FALSE(passed);
      // The failure has to come from noticing the lost connection. Running into the time limit
      // would also fail the pass, but for the wrong reason.
      EXPECT_FALSE(passed.error().is(base::ErrorKind::TimedOut)) << passed.error().chain_text();
    } else {
      ASSERT_TRUE(passed) << passed.error().chain_text();
      EXPECT_EQ(*passed, SyncPassOutcome::InStep);
    }
    // Neither pass went on to follow the rules.
    EXPECT_TRUE(asked_.empty());
  }
}

TEST_F(RulesSyncTest, AWatchPassThatHearsTheRulesAreNotSignedGivesThemBackIfItKeepsAny) {
  struct Case {
    const char* name;
    bool kept;
    // The control plane's answer to this device's rules given back.
    TrustReply to_restore;
    // The outer text of the pass's failure; none: it follows on to the end of the watch.
    std::optional<std::string_view> failure;
  };
  const std::vector<Case> cases = {
      {"nothing kept", false, TrustReply{TrustReply::Done{}}, std::nullopt},
      {"given back", true, TrustReply{TrustReply::Done{}}, std::nullopt},
      {"not taken back", true, TrustReply{TrustReply::Ticket{}}, NOT_SIGNED_ANY_MORE},
  };
  // An empty keeper asks this question before it watches. It gets an answer here, so its pass
  // reaches the watch and hears there that the rules are not signed.
  signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
  // Set once for the three passes: each new watch is answered from the start of this list again.
  // The refusal at the end gives a pass that survives the first answer a defined end.
  watch_answers_ = {
      TrustReply{TrustReply::Unsigned{}},
      TrustReply{TrustReply::Refused{{proto::ControlErrorCode::NotEnrolled, "who are you"}}},
  };
  // The serving function is installed once and reads the case through this pointer, which
  // therefore has to be set before a pass runs.
  const Case* current = nullptr;
  serve([&](const TrustRequest&) { return current->to_restore; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    asked_.clear();
    // A new keeper for each case, so that neither rules nor a problem text is left from the one
    // before. It is put in place before asker() is called for the pass.
    keeper_ = std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
    if (c.kept) {
      keep(own_versions(1, 2));
    }
    std::uint32_t retry_count = 7;
    auto outcome = *transport::testing::run(io_, rules_sync_pass(asker(), retry_count));
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), *c.failure);
      // The failure is told twice, to the caller and in the keeper's state, and the rules that the
      // control plane would not take back are still kept.
      EXPECT_EQ(keeper_->state()->problem, std::optional<std::string>(*c.failure));
      EXPECT_EQ(keeper_->known()->newest_number(), 2u);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    EXPECT_EQ(*outcome, SyncPassOutcome::CheckMembership);
    // Without rules, the control plane and this device agree: level.
    EXPECT_EQ(keeper_->in_step(), !c.kept);
    // The count is reset only where the pass came to be in step. With nothing kept that is at
    // once, so 7 becomes 0; after a Restore the watch ends before the device is level, and 7
    // stays.
    EXPECT_EQ(retry_count, c.kept ? 7u : 0u);
    const std::vector<std::string> asked =
        c.kept ? std::vector<std::string>{"Watch", "Restore"} : std::vector<std::string>{"Watch"};
    EXPECT_EQ(asked_kinds(), asked);
  }
}

TEST_F(RulesSyncTest, AWatchPassStartsAgainWhenTheSavedRulesAreRemoved) {
  const base::testing::TempFolder folder;
  keep(own_versions(1, 2));
  keeper_->set_folder(folder.path());
  // The log has to be on disk before the pass starts, since its removal is what the pass is to
  // notice.
  ASSERT_TRUE(*transport::testing::run(io_, keeper_->save_log()));
  serve([&](const TrustRequest&) { return TrustReply{TrustReply::Done{}}; });
  std::uint32_t retry_count = 0;
  auto removing = [&]() -> asio::awaitable<base::Result<void>> {
    // Once the pass follows the watch (and had its first tick), the file goes.
    while (asked_.empty() || clock_.pending_waits() == 0) {
      (void)co_await base::SystemClock::instance().wait_for(std::chrono::milliseconds(5));
    }
    std::filesystem::remove(folder.path() / RULES_LOG_FILE_NAME);
    // The clock moves after the file is gone, so that the tick finds it missing. Waiting for a
    // pending wait first matters too: an advance before the tick's wait began would not wake it.
    clock_.advance(SYNC_TICK);
    co_return base::ok();
  };
  auto both = [&]() -> asio::awaitable<base::Result<SyncPassOutcome>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pass = rules_sync_pass(asker(), retry_count);
    auto removed = removing();
    // Both sides have to finish here, unlike with the || above, and the first element of the tuple
    // is the outcome of the pass.
    auto outcomes = co_await (std::move(pass) && std::move(removed));
    co_return std::move(std::get<0>(outcomes));
  };
  auto outcome = *transport::testing::run(io_, both());
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_EQ(*outcome, SyncPassOutcome::RunAgain);
  // The rules in memory go with the file, so the next pass starts from an empty keeper.
  EXPECT_FALSE(keeper_->state()->holds_anything());
}

TEST(RulesSyncRecords, VersionsAfterANumber) {
  static const DeviceKeys admin = testing::device_keys(1);
  const std::vector<const DeviceKeys*> admins = {&admin};
  const Document document = testing::network_of(admins, 1, true);
  RulesChainBuilder builder;
  // Four versions with the same document, numbered 1 to 4 and one millisecond step of T0 apart, so
  // only the place in the chain tells them apart.
  for (std::uint64_t i = 0; i < 4; ++i) {
    builder.add(document, admin, T0 + i);
  }
  const Known known = check_first_rules_version(builder.state()).value();
  // Reads the value without looking whether there is one, so a result that may be empty is
  // compared directly, as in the first check below.
  const auto numbers = [](const std::optional<proto::RulesVersions>& versions) {
    std::vector<std::uint64_t> got;
    for (const auto& header : versions->headers) {
      got.push_back(header.header.number);
    }
    return got;
  };
  EXPECT_EQ(versions_after(known, 5, std::nullopt), std::nullopt);
  // Asked for what follows the newest number, it gives the newest version itself, not an empty
  // list. Only a number beyond the chain, such as 5, yields nothing.
  EXPECT_EQ(numbers(versions_after(known, 4, std::nullopt)), (std::vector<std::uint64_t>{4}));
  const auto after_one = versions_after(known, 1, std::nullopt);
  EXPECT_EQ(numbers(after_one), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(after_one->seals.size(), 3u);
  EXPECT_EQ(after_one->document, known.document_bytes);
  // A budget that holds one version gives that one, without the newest document.
  const auto cut = versions_after(known, 1, 1);
  EXPECT_EQ(numbers(cut), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(cut->document.empty());
  // The full chain from version 1, where versions_after with 1 starts at version 2.
  EXPECT_EQ(numbers(rules_for_control(known)), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

} // namespace
} // namespace quorvel::mesh
