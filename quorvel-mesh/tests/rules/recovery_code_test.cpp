#include "quorvel/mesh/rules/recovery_code.h"

#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace quorvel::mesh {
namespace {

// The symbols 0 to 31 in order.
constexpr std::string_view ALPHABET_CODE = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789";

std::array<std::uint8_t, 32> public_key_of(std::string_view code) {
  auto key = recovery_key_from_code(code);
  EXPECT_TRUE(key) << code << ": " << key.error().chain_text();
  return key ? key->public_key().bytes() : std::array<std::uint8_t, 32>{};
}

TEST(RecoveryCode, FormatsFiveBytesAsEightSymbols) {
  const base::Bytes bytes = base::from_hex("00443214c74254b635cf84653a56d7c675be77df").value();
  EXPECT_EQ(format_recovery_code(std::span<const std::uint8_t, 20>(bytes.data(), 20)),
            ALPHABET_CODE);
  const std::array<std::uint8_t, 20> zeros{};
  EXPECT_EQ(format_recovery_code(zeros), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
}

TEST(RecoveryCode, MadeCodesAreShownInGroupsAndAccepted) {
  const std::string first = make_recovery_code();
  const std::string second = make_recovery_code();
  EXPECT_NE(first, second);
  for (const std::string& code : {first, second}) {
    ASSERT_EQ(code.size(), 39u) << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i % 5 == 4) {
        EXPECT_EQ(code[i], '-') << code;
      } else {
        EXPECT_NE(CODE_ALPHABET.find(code[i]), std::string_view::npos) << code;
      }
    }
    EXPECT_TRUE(recovery_key_from_code(code)) << code;
  }
}

TEST(RecoveryKey, IsDerivedFromTheCleanedCode) {
  // The secret, cross-checked with `b3sum --derive-key` under the recovery-code context over
  // the 32 symbols.
  const base::Bytes secret =
      base::from_hex("eb1cd7f5a96bd8b551b78f73025ba57f26d310876234df378244e4e185d276a6").value();
  auto expected = crypto::Ed25519SecretKey::from_bytes(secret);
  ASSERT_TRUE(expected);
  EXPECT_EQ(public_key_of(ALPHABET_CODE), expected->public_key().bytes());
}

TEST(RecoveryKey, TypedFormsOfOneCodeGiveOneKey) {
  const auto key = public_key_of(ALPHABET_CODE);
  for (std::string_view typed : {
           "ABCDEFGHJKLMNPQRSTUVWXYZ23456789",
           "abcd-efgh-jklm-npqr-stuv-wxyz-2345-6789",
           "  ABCD EFGH JKLM NPQR\nSTUV WXYZ 2345 6789\n",
           "A-BCDE-FGHJ-KLMN-PQRS-TUVW-XYZ2-3456-789",
           "ABCD\u3000EFGH\tJKLM-npqr-STUV-WXYZ-2345-6789",
       }) {
    EXPECT_EQ(public_key_of(typed), key) << typed;
  }
}

TEST(RecoveryKey, OneSymbolMakesAnotherKey) {
  EXPECT_NE(public_key_of("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6788"), public_key_of(ALPHABET_CODE));
  EXPECT_NE(public_key_of("BACD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"), public_key_of(ALPHABET_CODE));
}

TEST(RecoveryKey, MalformedCodesAreRefused) {
  for (std::string_view typed : {
           "",
           "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-678",
           "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789A",
           "0BCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
           "1BCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
           "IBCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
           "OBCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
           "\u00c9BCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
           "\u00e9BCDEFGHJKLMNPQRSTUVWXYZ2345678",
           "ABCD_EFGH_JKLM_NPQR_STUV_WXYZ_2345_6789",
           "ABCD\u2013EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
       }) {
    auto key = recovery_key_from_code(typed);
    ASSERT_FALSE(key) << typed;
    EXPECT_EQ(key.error().message(), RECOVERY_CODE_REFUSAL) << typed;
    auto pq = recovery_pq_key_from_code(typed);
    ASSERT_FALSE(pq) << typed;
    EXPECT_EQ(pq.error().message(), RECOVERY_CODE_REFUSAL) << typed;
  }
}

TEST(RecoveryPqKey, FollowsTheRecoveryKeyAndTheCode) {
  auto shown = recovery_pq_key_from_code(ALPHABET_CODE);
  auto typed = recovery_pq_key_from_code("abcdefghjklmnpqrstuvwxyz23456789");
  auto other = recovery_pq_key_from_code("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6788");
  ASSERT_TRUE(shown && typed && other);
  EXPECT_EQ(shown->public_key, typed->public_key);
  EXPECT_NE(shown->public_key, other->public_key);
  // The same rule as a device key: the pair of the recovery key's secret.
  const base::Bytes secret =
      base::from_hex("eb1cd7f5a96bd8b551b78f73025ba57f26d310876234df378244e4e185d276a6").value();
  EXPECT_EQ(pq_key_pair_of_secret(std::span<const std::uint8_t, 32>(secret.data(), 32)).public_key,
            shown->public_key);
}

} // namespace
} // namespace quorvel::mesh
