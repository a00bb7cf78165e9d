/*
 * Drives EmailCodes with chosen numbers in place of randomness and a manual clock in place of real
 * time. The fixture's issue() and check() pass the clock's present time to the one code store of
 * the test, and outcome() flattens each answer to a string, so one comparison covers both the kind
 * of refusal and its text. Checking changes the store: a right code is used up and wrong guesses
 * are counted, so the order of calls within a test matters.
 */
#include "quorvel/control/sign_in/email/sign_in_codes.h"

#include "../../store_failure.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quorvel::control {
namespace {

using namespace std::chrono_literals;

crypto::EndpointId device_endpoint(std::uint8_t fill) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return crypto::EndpointId(bytes);
}

const crypto::EndpointId SIGNING_IN_LAPTOP = device_endpoint(1);
const crypto::EndpointId SIGNING_IN_PHONE = device_endpoint(2);

// A source that hands out `number` as the eight bytes the code is read from.
RandomSource gives(std::uint64_t number) {
  return [number](std::span<std::uint8_t> out) -> base::Result<void> {
    // Cleared first, so that bytes beyond the eight copied are zero when the caller asks for more;
    // the copy is cut to fit when it asks for fewer.
    std::memset(out.data(), 0, out.size());
    std::memcpy(out.data(), &number, std::min(out.size(), sizeof number));
    return base::ok();
  };
}

// The refusal's code and text, or "" for an address.
std::string outcome(const base::Result<std::string>& checked) {
  if (checked) {
    return "address " + *checked;
  }
  const auto* refusal = checked.error().reason<proto::ControlError>();
  if (refusal == nullptr) {
    return "no refusal: " + checked.error().chain_text();
  }
  return std::string(refusal->code == proto::ControlErrorCode::WrongCode    ? "WrongCode "
                     : refusal->code == proto::ControlErrorCode::InvalidKey ? "InvalidKey "
                                                                            : "other ") +
         refusal->message;
}

const std::string WRONG_REFUSAL =
    std::string("WrongCode that is not the code in the email; check it and try again");
const std::string SPENT_REFUSAL =
    std::string("InvalidKey this code no longer works; ask for a new one");
const std::string ADA_ADDRESS = "address ada@example.com";

class SignInCodesTest : public ::testing::Test {
protected:
  std::string issue(const crypto::EndpointId& device, std::uint64_t number) {
    auto code = codes_.issue(device, "ada@example.com", clock_.now(), gives(number));
    // EXPECT_TRUE, because ASSERT_TRUE returns void and will not compile in a function that
    // returns a string.
    EXPECT_TRUE(code) << code.error().chain_text();
    return code ? *code : "";
  }
  std::string check(const crypto::EndpointId& device, std::string_view typed) {
    return outcome(codes_.check(device, typed, clock_.now()));
  }

  base::ManualClock clock_;
  EmailCodes codes_;
};

TEST_F(SignInCodesTest, CodesAreEightDigitsWithLeadingZerosShownInTwoGroups) {
  struct Case {
    std::uint64_t random;
    const char* shown;
  };
  // The code is the number modulo 100,000,000, padded with zeros to eight digits: 100'000'042
  // leaves 42, shown as 0000 0042, and the largest 64-bit number, 18446744073709551615, leaves
  // 09551615.
  const Case cases[] = {
      {0, "0000 0000"},           {1'234'567, "0123 4567"},         {99'999'999, "9999 9999"},
      {100'000'042, "0000 0042"}, {~std::uint64_t{0}, "0955 1615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(issue(SIGNING_IN_LAPTOP, c.random), c.shown) << c.random;
  }
}

TEST_F(SignInCodesTest, OnlyTheDigitsOfWhatWasTypedCount) {
  for (const char* typed : {"01234567", "0123 4567", " 0123-4567\n", "code: 0123.4567!"}) {
    // Issued anew for each spelling, because the successful check uses the code up.
    issue(SIGNING_IN_LAPTOP, 1'234'567);
    EXPECT_EQ(check(SIGNING_IN_LAPTOP, typed), ADA_ADDRESS) << typed;
  }
  // Digits of other scripts are no digits here.
  issue(SIGNING_IN_LAPTOP, 1'234'567);
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "0123 456\xd9\xa7"), WRONG_REFUSAL);
}

TEST_F(SignInCodesTest, ACodeSignsInOnce) {
  issue(SIGNING_IN_LAPTOP, 1'234'567);
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "0123 4567"), ADA_ADDRESS);
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "0123 4567"), SPENT_REFUSAL);
  EXPECT_EQ(codes_.pending(), 0u);
}

TEST_F(SignInCodesTest, TheFifthWrongGuessSpendsTheCode) {
  issue(SIGNING_IN_LAPTOP, 1'234'567);
  for (int guess = 1; guess <= 4; ++guess) {
    EXPECT_EQ(check(SIGNING_IN_LAPTOP, "9999 9999"), WRONG_REFUSAL) << "guess " << guess;
  }
  // The fifth guess is itself answered as spent, not as wrong, so the person learns at once that a
  // new code is needed.
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "9999 9999"), SPENT_REFUSAL);
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "0123 4567"), SPENT_REFUSAL) << "the right code is gone too";
  EXPECT_EQ(codes_.pending(), 0u);
}

TEST_F(SignInCodesTest, ACodeWorksForTenMinutesOnly) {
  issue(SIGNING_IN_LAPTOP, 1'234'567);
  clock_.advance(599s);
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "0123 4567"), ADA_ADDRESS);

  issue(SIGNING_IN_LAPTOP, 1'234'567);
  // Counted from the second issue, the code is now exactly 600 s old. It is refused, so the
  // lifetime ends just before that moment, and the check that finds it too old also removes it.
  clock_.advance(600s);
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "0123 4567"), SPENT_REFUSAL);
  EXPECT_EQ(codes_.pending(), 0u);
}

TEST_F(SignInCodesTest, ANewCodeReplacesTheDevicesOldOneButNotAnotherDevices) {
  issue(SIGNING_IN_LAPTOP, 11'111'111);
  issue(SIGNING_IN_PHONE, 22'222'222);
  issue(SIGNING_IN_LAPTOP, 33'333'333);
  // Counts as one wrong guess against the new code, which still works on the next line.
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "1111 1111"), WRONG_REFUSAL);
  EXPECT_EQ(check(SIGNING_IN_LAPTOP, "3333 3333"), ADA_ADDRESS);
  EXPECT_EQ(check(SIGNING_IN_PHONE, "2222 2222"), ADA_ADDRESS);
}

TEST_F(SignInCodesTest, IssuingDropsCodesWhoseTimeIsUpAndForgettingDropsOne) {
  issue(SIGNING_IN_LAPTOP, 1);
  clock_.advance(600s);
  issue(SIGNING_IN_PHONE, 2);
  // The laptop's code was exactly 600 s old when the phone's was issued, so only the phone's is
  // left.
  EXPECT_EQ(codes_.pending(), 1u);
  codes_.forget(SIGNING_IN_PHONE);
  codes_.forget(SIGNING_IN_LAPTOP);
  EXPECT_EQ(codes_.pending(), 0u);
  EXPECT_EQ(check(SIGNING_IN_PHONE, "0000 0002"), SPENT_REFUSAL);
}

TEST_F(SignInCodesTest, NoRandomnessNoCode) {
  const RandomSource broken = [](std::span<std::uint8_t>) -> base::Result<void> {
    return base::Error("the generator is gone");
  };
  auto code = codes_.issue(SIGNING_IN_LAPTOP, "ada@example.com", clock_.now(), broken);
  ASSERT_FALSE(code);
  EXPECT_EQ(testing::store_error_of(code.error()).to_string(),
            "no randomness: the generator is gone");
  EXPECT_EQ(codes_.pending(), 0u);
}

} // namespace
} // namespace quorvel::control
