#include "quorvel/control/trust/recover_request.h"

#include "trust_service_fixture.h"

#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using proto::ControlError;
using proto::ControlErrorCode;
using proto::TrustReply;
using proto::TrustRequest;
using testing::OFFICE;
using testing::refusal_of;
using testing::seeded_key;
using testing::state_of;
using testing::T0;

const ControlError NO_RECOVERY_CODE{ControlErrorCode::Invalid, std::string(NO_RECOVERY_CODE_TEXT)};
const ControlError ADMIN_FIRST{ControlErrorCode::Forbidden,
                               std::string(SIGN_IN_AS_ADMIN_FIRST_TEXT)};
const ControlError WRONG_CODE{ControlErrorCode::WrongCode, std::string(NOT_THE_RECOVERY_CODE_TEXT)};
const ControlError BUSY{ControlErrorCode::Busy, std::string(proto::TOO_MANY_REQUESTS)};

crypto::Ed25519SecretKey recovery_key_of(std::uint8_t fill) {
  std::array<std::uint8_t, mesh::RECOVERY_CODE_BYTES> bytes{};
  bytes.fill(fill);
  return mesh::recovery_key_from_code(mesh::format_recovery_code(bytes)).value();
}

proto::EndpointId public_id(const crypto::Ed25519SecretKey& key) {
  return proto::EndpointId(key.public_key().bytes());
}

// What `device` sends to prove the code of `key`.
base::Bytes proof_of(const crypto::Ed25519SecretKey& key, const proto::EndpointId& device) {
  const crypto::Ed25519Signature signature = key.sign(mesh::recovery_message(device)).value();
  return base::Bytes(signature.begin(), signature.end());
}

// The office's rules name a recovery key. Ada (person 1, an admin) lost her laptop and signs in
// on a new tablet, which waits for a yes that no admin's device is left to give; Ben (person
// 2) is a member with a laptop of his own.
class RecoverTest : public testing::SignedTrustServiceTest {
protected:
  RecoverTest() {
    people_.push_back({2, "ben@example.com", "Ben", 5});
    recovery_ = public_id(code_);
  }

  // Stores `count` versions; the tablet and Ben's laptop come after them, as devices that
  // wait.
  void store_office(std::size_t count) {
    mesh::Document document = office_with_box();
    document.people.push_back({2, proto::MemberRole::Member});
    document.next = 3;
    must_store_chain(document, count, T0);
    for (const auto& [id, name, email] : {std::tuple{tablet_id_, "ada-tablet", "ada@example.com"},
                                          std::tuple{ben_id_, "ben-laptop", "ben@example.com"}}) {
      add_device(id, OFFICE, name, "client");
      set(id, std::string("approved = 0, user_id = (SELECT id FROM users WHERE email = '") + email +
                  "')");
    }
    set(tablet_id_, "host = 7");
  }

  asio::awaitable<std::optional<TrustReply>> recover(transport::Endpoint& device, base::Bytes proof,
                                                     std::optional<std::uint64_t> after = {}) {
    TrustRequest request{TrustRequest::Recover{after, std::move(proof)}};
    co_return co_await answer(device, std::move(request));
  }

  // The recovery key the device proved, read where the service reads it.
  asio::awaitable<std::optional<crypto::EndpointId>> proved(const proto::EndpointId& device) {
    const ControlServer& control = *control_;
    auto lookup = [&control, device] {
      return control.store_jobs()->recovering.lookup(device);
    };
    co_return co_await base::run_blocking(control.store().strand, std::move(lookup));
  }

  static transport::SecretKey tablet_key() { return seeded_key(0x51); }
  static transport::SecretKey ben_key() { return seeded_key(0x52); }

  const crypto::Ed25519SecretKey code_ = recovery_key_of(0x77);
  const proto::EndpointId tablet_id_ = tablet_key().public_id();
  const proto::EndpointId ben_id_ = ben_key().public_id();
};

TEST_F(RecoverTest, TheCodeNotesTheDeviceAndAnswersWhatItNeedsToDraftTheNextVersion) {
  store_office(3);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint tablet = co_await client(tablet_key());
    EXPECT_EQ(co_await proved(tablet_id_), std::nullopt);
    std::optional<TrustReply> reply = co_await recover(tablet, proof_of(code_, tablet_id_));
    const proto::TrustState* state = state_of(reply);
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(state->headers, std::vector<proto::SignedHeader>{current_->newest()});
    EXPECT_FALSE(state->more);
    EXPECT_EQ(state->document, current_->document_bytes);
    // The people directory, which only signers get otherwise.
    EXPECT_EQ(state->directory, current_->directory_bytes);
    EXPECT_EQ(state->claims, current_->claims);
    // The tablet itself is the one waiting device: the version it drafts names it.
    const proto::Waiting itself{tablet_id_,
                                "ada-tablet",
                                proto::Place::App,
                                7,
                                {"host", "linux", "x86_64", "1.0"},
                                "ada@example.com",
                                clock_.unix_time_ms(),
                                false};
    EXPECT_EQ(state->waiting, std::vector<proto::Waiting>{itself});
    EXPECT_FALSE(state->sealing);
    EXPECT_TRUE(state->checked.empty());
    EXPECT_TRUE(state->bindings.empty());
    EXPECT_EQ(co_await proved(tablet_id_), public_id(code_));

    // Asking again from the newest version: its header alone, with the claims and itself.
    reply = co_await recover(tablet, proof_of(code_, tablet_id_), 3);
    state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(state->headers, std::vector<proto::SignedHeader>{current_->newest()});
    EXPECT_TRUE(state->document.empty());
    EXPECT_EQ(state->waiting, std::vector<proto::Waiting>{itself});
    // Holding more than the control plane has.
    reply = co_await recover(tablet, proof_of(code_, tablet_id_), 5);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, TrustReply(TrustReply::Behind{3}).value);
  });
}

TEST_F(RecoverTest, OnlyARulesAdminsDeviceWithTheRightSignatureRecovers) {
  store_office(1);
  // A device without a person whose own entry in the rules is that of a member.
  const transport::SecretKey kiosk_key = seeded_key(0x53);
  add_device(kiosk_key.public_id(), OFFICE, "kiosk", "client");
  set(kiosk_key.public_id(), "approved = 1");
  const crypto::Ed25519SecretKey other_code = recovery_key_of(0x78);
  // The test runner sets up logging once, at its first run: before the filter here.
  transport::testing::init_test_logging();
  base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
  base::log::set_filter(*base::log::Filter::parse("error,quorvel_control::trust=info"));
  ::testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint tablet = co_await client(tablet_key());
    transport::Endpoint box = co_await client(box_key());
    transport::Endpoint ben = co_await client(ben_key());
    transport::Endpoint kiosk = co_await client(seeded_key(0x53));
    base::Bytes right = proof_of(code_, tablet_id_);
    base::Bytes longer = right;
    longer.push_back(0);
    struct Case {
      const char* name;
      transport::Endpoint* device;
      base::Bytes proof;
      ControlError refusal;
    };
    const Case cases[] = {
        {"a machine with the right code", &box, proof_of(code_, box_id_), ADMIN_FIRST},
        {"a member person's device", &ben, proof_of(code_, ben_id_), ADMIN_FIRST},
        {"a device without a person, a member in the rules", &kiosk,
         proof_of(code_, kiosk_key.public_id()), ADMIN_FIRST},
        {"a signature one byte short", &tablet, base::Bytes(right.begin(), right.end() - 1),
         WRONG_CODE},
        {"a signature one byte long", &tablet, longer, WRONG_CODE},
        {"another network's code", &tablet, proof_of(other_code, tablet_id_), WRONG_CODE},
        {"the proof of another device", &tablet, proof_of(code_, ben_id_), WRONG_CODE},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::optional<TrustReply> reply = co_await recover(*c.device, c.proof);
      EXPECT_EQ(refusal_of(reply), c.refusal);
    }
    EXPECT_EQ(co_await proved(tablet_id_), std::nullopt);
    EXPECT_EQ(co_await proved(box_id_), std::nullopt);
  });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  // One line for each wrong signature, none for the devices that may not recover at all.
  std::size_t lines = 0;
  for (std::size_t at = logged.find(WRONG_RECOVERY_CODE); at != std::string::npos;
       at = logged.find(WRONG_RECOVERY_CODE, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << logged;
  EXPECT_NE(logged.find("device=ada-tablet"), std::string::npos) << logged;
}

TEST_F(RecoverTest, WithoutSignedRulesOrARecoveryKeyThereIsNothingToProve) {
  recovery_.reset();
  store_office(1);
  const transport::SecretKey home_key = seeded_key(0x54);
  add_device(home_key.public_id(), testing::HOME, "home-laptop", "client");
  set(home_key.public_id(), "approved = 1, role = 'admin'");
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint home = co_await client(seeded_key(0x54));
    std::optional<TrustReply> reply = co_await recover(home, proof_of(code_, home.id()));
    CO_ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<TrustReply::Unsigned>(reply->value));
    transport::Endpoint tablet = co_await client(tablet_key());
    reply = co_await recover(tablet, proof_of(code_, tablet_id_));
    EXPECT_EQ(refusal_of(reply), NO_RECOVERY_CODE);
  });
}

TEST_F(RecoverTest, EveryTryCostsATokenUntilTheDeviceProvedTheNewestKey) {
  store_office(1);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint tablet = co_await client(tablet_key());
    transport::Endpoint ben = co_await client(ben_key());
    const base::Bytes right = proof_of(code_, tablet_id_);
    const base::Bytes wrong = proof_of(recovery_key_of(0x78), tablet_id_);
    for (int i = 0; i < 10; ++i) {
      std::optional<TrustReply> reply = co_await recover(tablet, wrong);
      EXPECT_EQ(refusal_of(reply), WRONG_CODE) << i;
    }
    // The token goes before the signature is looked at, so the right code waits too.
    std::optional<TrustReply> reply = co_await recover(tablet, right);
    EXPECT_EQ(refusal_of(reply), BUSY);
    // Ben's bucket is his own.
    reply = co_await recover(ben, proof_of(code_, ben_id_));
    EXPECT_EQ(refusal_of(reply), ADMIN_FIRST);

    clock_.advance(std::chrono::seconds(5));
    reply = co_await recover(tablet, right);
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    EXPECT_TRUE(state_of(reply) != nullptr);
    // Proved: asking for pages again takes no token, well past what the bucket holds.
    for (int i = 0; i < 12; ++i) {
      reply = co_await recover(tablet, right, 1);
      EXPECT_TRUE(state_of(reply) != nullptr) << i;
    }

    // An admin's device gives the network a new recovery code: the old proof no longer counts.
    const crypto::Ed25519SecretKey new_code = recovery_key_of(0x79);
    recovery_ = public_id(new_code);
    std::shared_ptr<const mesh::Known> next = verified(current_->document, T0 + 10);
    const ControlServer& control = *control_;
    auto keep = [&control, next] {
      return store_signed_rules(*control.store().store, OFFICE, next->headers, next, T0 + 10);
    };
    base::Result<std::shared_ptr<const mesh::Known>> kept =
        co_await base::run_blocking(control.store().strand, std::move(keep));
    EXPECT_TRUE(kept) << kept.error().chain_text();
    CO_ASSERT_TRUE(kept);
    reply = co_await recover(tablet, right);
    EXPECT_EQ(refusal_of(reply), BUSY);
    clock_.advance(std::chrono::seconds(5));
    reply = co_await recover(tablet, right);
    EXPECT_EQ(refusal_of(reply), WRONG_CODE);
    clock_.advance(std::chrono::seconds(5));
    reply = co_await recover(tablet, proof_of(new_code, tablet_id_));
    EXPECT_TRUE(state_of(reply) != nullptr);
    EXPECT_EQ(co_await proved(tablet_id_), public_id(new_code));
  });
}

} // namespace
} // namespace quorvel::control
