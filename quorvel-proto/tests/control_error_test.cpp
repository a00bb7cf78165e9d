/*
 * Pins down a refusal, which is a code and a message, from its bytes to the text a person reads.
 * The first tests fix the wire form and the inputs that must not decode. The next turns a refusal
 * into a base::Error and checks that its kind, its text and the refusal itself can be got back
 * from it. The last checks the wording used when a request could not be read, which depends on the
 * chosen form and on whether the sender's version is known.
 */
#include "quorvel/proto/control_error.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::hex;

TEST(ControlError, IsItsCodeThenItsMessage) {
  testing::expect_wire_form(ControlError{ControlErrorCode::UnsupportedVersion, ""}, "00 00");
  // The code is one byte and the message is a length and its bytes: 0a is WrongCode, 02 the
  // length, 6e 6f the text.
  testing::expect_wire_form(ControlError{ControlErrorCode::WrongCode, "no"}, "0a 026e6f");
  testing::expect_every_prefix_fails<ControlError>(hex("0a 026e6f"));
}

// 0b is one past WrongCode (0a), and the 00 after it is a valid empty message, so the code alone
// causes the failure. A new code after WrongCode would take this byte and need a higher one here.
TEST(ControlError, CodeAboveWrongCodeFails) {
  auto decoded = decode<ControlError>(hex("0b 00"));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().is(base::ErrorKind::InvalidData));
}

TEST(ControlError, BecomesAnErrorThatCarriesItAndShowsItsMessage) {
  struct Case {
    ControlErrorCode code;
    base::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {ControlErrorCode::UnsupportedVersion, base::ErrorKind::Unsupported},
      {ControlErrorCode::Forbidden, base::ErrorKind::PermissionDenied},
      {ControlErrorCode::Invalid, base::ErrorKind::InvalidInput},
      {ControlErrorCode::NotFound, base::ErrorKind::NotFound},
      {ControlErrorCode::Expired, base::ErrorKind::TimedOut},
      {ControlErrorCode::Busy, base::ErrorKind::Busy},
      {ControlErrorCode::Internal, base::ErrorKind::Other},
  };
  for (const Case& c : cases) {
    const ControlError refusal{c.code, "no such device in this network"};
    SCOPED_TRACE(static_cast<int>(c.code));
    // A caller's context stays above the refusal and leaves its reason in place.
    const base::Error error = refusal.to_error().context("answering a watch");
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.chain_text(), "answering a watch: no such device in this network");
    // Ends the test on a missing reason, because the next line dereferences it.
    ASSERT_NE(error.reason<ControlError>(), nullptr);
    EXPECT_EQ(*error.reason<ControlError>(), refusal);
  }
}

TEST(ControlError, UnreadableRequestRefusalsNameBothVersionsAndTheRequest) {
  struct Case {
    std::string name;
    UnreadableRequestRefusal form;
    std::optional<std::string_view> sender;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a newer device", UnreadableRequestRefusal::SenderIsNewer, "0.9",
       "the control plane (Quorvel 0.8) is older than Quorvel 0.9 on this device and does not "
       "know its control request #35 (unknown to this version): the control plane needs an "
       "update"},
      {"a device of another version", UnreadableRequestRefusal::CannotRead, "0.7",
       "the control plane (Quorvel 0.8) cannot read the control request #35 (unknown to this "
       "version) from Quorvel 0.7 on this device: update Quorvel on this device (or the control "
       "plane, if it is the older one)"},
      {"a device the control plane does not know", UnreadableRequestRefusal::CannotRead,
       std::nullopt,
       "the control plane (Quorvel 0.8) cannot read the control request #35 (unknown to this "
       "version) from this device: update Quorvel on this device (or the control plane, if it "
       "is the older one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a sender version the text says "from this device" instead of "from Quorvel 0.7 on
    // this device". The request name is passed in ready-made and appears unchanged.
    const ControlError refusal = refuse_unreadable_request(c.form, "0.8", c.sender, "control",
                                                           "#35 (unknown to this version)");
    EXPECT_EQ(refusal.code, ControlErrorCode::UnsupportedVersion);
    EXPECT_EQ(refusal.message, c.want);
  }
}

} // namespace
} // namespace quorvel::proto
