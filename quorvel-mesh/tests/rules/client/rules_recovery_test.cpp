/*
 * Checks recover_with_code, which proves knowledge of a recovery code and gets back the network's
 * rules and this device's waiting entry. The fixture builds a chain of three versions and answers
 * each request with the part of it that was asked for. The main rule tested is the order: the
 * fetched rules are stored first, and the code and the waiting entry are judged after that.
 */
#include "quorvel/mesh/rules/client/rules_recovery.h"

#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "../../scripted_trust_fixture.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;
using testing::T0;

class RulesRecoveryTest : public testing::ScriptedTrustFixture {
protected:
  // Three versions of another admin's device; the newest names `recovery` (none: no key).
  proto::TrustState versions_naming(std::optional<EndpointId> recovery) {
    // Static, so every call signs with the same admin keys and builds them once.
    static const testing::DeviceKeys admin = testing::device_keys(1);
    const std::vector<const testing::DeviceKeys*> admins = {&admin};
    const Document document = testing::network_of(admins, 1, true);
    testing::RulesChainBuilder chain;
    for (std::uint64_t i = 0; i < 3; ++i) {
      // Versions 1 and 2 name no recovery key; the third is the one that counts, so the code has
      // to be compared with the newest rules.
      chain.add(document, admin, T0 + i, {i == 2 ? recovery : std::nullopt, true});
    }
    return chain.state();
  }

  // Answers each Recover with the versions of `all_` after the number asked from, and lists
  // this device among the waiting ones when `listed_`.
  void serve_recovery() {
    serve([this](const TrustRequest& request) {
      const auto& recover = std::get<TrustRequest::Recover>(request.value);
      proto::TrustState page = all_;
      // A request without a number counts as 0 and gets all three versions; one with number 2 gets
      // version 3 alone.
      const std::uint64_t after = recover.number.value_or(0);
      std::erase_if(page.headers,
                    [&](const auto& header) { return header.header.number <= after; });
      std::erase_if(page.seals, [&](const auto& seal) { return seal.number <= after; });
      if (listed_) {
        page.waiting = {proto::Waiting{device_key_.id(), "laptop", proto::Place::App}};
      }
      return state_reply(page);
    });
  }

  base::Result<RecoveredRules> recover(const crypto::Ed25519SecretKey& key) {
    return finish(recover_with_code(asker(), key, std::chrono::seconds(5)));
  }

  proto::TrustState all_;
  bool listed_ = true;
  crypto::Ed25519SecretKey code_key_ = recovery_key_from_code(make_recovery_code()).value();
  // Declared after code_key_, because members are initialised in that order and this one reads the
  // key.
  EndpointId code_id_{code_key_.public_key()};
};

// The keeper starts empty, so the first request names no number and the whole chain comes back.
// The proof must be a signature of the code's key over the message for this device's id.
TEST_F(RulesRecoveryTest, ProvesTheCodeAndGivesTheRulesAndThisDevicesWaitingEntry) {
  all_ = versions_naming(code_id_);
  serve_recovery();
  auto recovered = recover(code_key_);
  ASSERT_TRUE(recovered) << recovered.error().chain_text();
  EXPECT_EQ(recovered->rules->newest_number(), 3u);
  EXPECT_EQ(recovered->own.id, device_key_.id());
  EXPECT_EQ(keeper_->known()->newest_number(), 3u);

  ASSERT_EQ(asked_.size(), 1u);
  const auto& asked = std::get<TrustRequest::Recover>(asked_[0].value);
  EXPECT_EQ(asked.number, std::nullopt);
  const base::Bytes message = recovery_message(device_key_.id());
  EXPECT_EQ(message.size(), 56u);
  EXPECT_TRUE(code_key_.public_key().verify(message, asked.proof));

  // With the rules kept, the newest version comes again.
  asked_.clear();
  ASSERT_TRUE(recover(code_key_));
  // One less than the kept version 3. Asking after 3 would bring an empty page, without the newest
  // header.
  EXPECT_EQ(std::get<TrustRequest::Recover>(asked_[0].value).number, 2u);
}

// Each case fails, yet version 3 must be in the keeper afterwards. The first two fail on the key
// that the rules name, the third has the right code but no waiting entry for this device.
TEST_F(RulesRecoveryTest, StoresTheNewestRulesBeforeItRefusesTheCodeOrTheDevice) {
  const crypto::Ed25519SecretKey other = recovery_key_from_code(make_recovery_code()).value();
  struct Case {
    std::string name;
    std::optional<EndpointId> named;
    bool listed;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"another code", EndpointId(other.public_key()), true, NOT_THE_RECOVERY_CODE},
      {"no recovery key in the rules", std::nullopt, true, NOT_THE_RECOVERY_CODE},
      {"this device does not wait", code_id_, false, SIGN_IN_FIRST},
  };
  serve_recovery();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the keeper, as the rules kept in the case before would otherwise satisfy the checks
    // at the end of the loop.
    keeper_->change_state([](KeeperState& state) { state = KeeperState{}; });
    all_ = versions_naming(c.named);
    listed_ = c.listed;
    auto recovered = recover(code_key_);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), c.error);
    ASSERT_NE(keeper_->known(), nullptr);
    EXPECT_EQ(keeper_->known()->newest_number(), 3u);
  }
}

// Replies without usable rules become errors of their own: Unsigned says that the rules are not
// signed, and Behind 1 puts the number 1 into the message.
TEST_F(RulesRecoveryTest, NamesWhatTheControlPlaneLacks) {
  std::optional<TrustReply> answer;
  serve([&](const TrustRequest&) { return *answer; });
  answer = TrustReply{TrustReply::Unsigned{}};
  auto not_signed = recover(code_key_);
  ASSERT_FALSE(not_signed);
  EXPECT_EQ(not_signed.error().message(), RULES_NOT_SIGNED);

  answer = TrustReply{TrustReply::Behind{1}};
  auto too_old = recover(code_key_);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().message(),
            "the control plane only has version 1 of the rules, which is too old");
}

} // namespace
} // namespace quorvel::mesh
