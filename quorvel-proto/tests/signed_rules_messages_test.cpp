#include "quorvel/proto/signed_rules_messages.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::hex;

EndpointId id_of(std::uint8_t fill) {
  EndpointId::Array bytes{};
  bytes.fill(fill);
  return EndpointId(bytes);
}
Bytes32 bytes_of(std::uint8_t fill) {
  Bytes32 bytes;
  bytes.fill(fill);
  return bytes;
}
// 32 bytes of `fill`, as hex.
std::string x32(std::uint8_t fill) {
  return base::to_hex(bytes_of(fill));
}

// The common wire checks, and encoding appends after what the buffer holds.
template <class T> void check_appended_wire_cases(const std::vector<testing::WireCase<T>>& cases) {
  testing::check_wire_cases(cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes out = {0x66, 0x6f, 0x6f};
    ASSERT_TRUE(encode_into(c.message, out));
    EXPECT_EQ(base::to_hex(out), "666f6f" + base::to_hex(hex(c.want)));
  }
}

Header two_signer_header() {
  return {7, bytes_of(0xbb), bytes_of(0xdd), {id_of(1), id_of(2)}, id_of(0xee), 1000};
}
const std::string TWO_SIGNER_HEADER_HEX =
    "07" + x32(0xbb) + x32(0xdd) + "02" + x32(1) + x32(2) + "01" + x32(0xee) + "e807";

Pass small_pass() {
  return {bytes_of(0x11), id_of(0x22), 3, 300, {0x5a}};
}
const std::string SMALL_PASS_HEX = x32(0x11) + x32(0x22) + "03 ac02 015a";

TEST(SignedRulesRecords, HaveTheirWireForms) {
  check_appended_wire_cases<Header>({
      {"two signers and a recovery key", two_signer_header(), TWO_SIGNER_HEADER_HEX},
      // The first version: no signer list entries, no recovery key.
      {"bare", {1, {}, bytes_of(3), {}, std::nullopt, 0}, "01" + x32(0) + x32(3) + "00 00 00"},
  });
  check_appended_wire_cases<SignedHeader>({
      {"by and sig follow the header's six fields",
       {two_signer_header(), id_of(0xcc), {1, 2}},
       TWO_SIGNER_HEADER_HEX + x32(0xcc) + "02 0102"},
  });
  check_appended_wire_cases<Seal>({
      {"seal",
       {9, {0xaa}, {{{id_of(1), bytes_of(0xd1)}}, bytes_of(0xd2)}, {0xbb, 0xcc}},
       "09 01aa 01" + x32(1) + x32(0xd1) + "01" + x32(0xd2) + "02bbcc"},
  });
  check_appended_wire_cases<Binding>({
      {"binding", {id_of(4), {1}, {2, 3}, {}}, x32(4) + "0101 020203 00"},
  });
  check_appended_wire_cases<Claim>({
      {"ticket proof",
       {id_of(5), Place::App, {ClaimProof::Ticket{bytes_of(6), {7}}}, "pc", 12, 99},
       x32(5) + "01 00" + x32(6) + "0107 02 7063 01 0c 63"},
      {"pass proof",
       {id_of(5), Place::Machine, {ClaimProof::Pass{small_pass(), {8}}}, "", std::nullopt, 0},
       x32(5) + "00 01" + SMALL_PASS_HEX + "0108 00 00 00"},
      {"vouch proof",
       {id_of(5), Place::Service, {ClaimProof::Vouch{id_of(9), 4, 128, {}}}, "", 4093, 1},
       x32(5) + "02 02" + x32(9) + "04 8001 00 00 01 fd1f 01"},
  });
  check_appended_wire_cases<TicketTrust>({
      {"without a pass",
       {bytes_of(1), 2, bytes_of(3), bytes_of(4), std::nullopt},
       x32(1) + "02" + x32(3) + x32(4) + "00"},
      {"with a pass",
       {bytes_of(1), 2, bytes_of(3), bytes_of(4), small_pass()},
       x32(1) + "02" + x32(3) + x32(4) + "01" + SMALL_PASS_HEX},
  });
  check_appended_wire_cases<JoinTicket>({
      {"ticket",
       {id_of(0x0c), {{"r"}, {"d"}}, {"x"}, "qvm-email", std::nullopt},
       x32(0x0c) + "01 0172 01 0164 01 0178 09 71766d2d656d61696c 00"},
  });
  check_appended_wire_cases<TrustState>({
      {"empty", {}, "00 00 00 00 00 00 00 00 00 00"},
      {"checked devices and a header",
       {{{two_signer_header(), id_of(0xcc), {}}},
        true,
        {1},
        {},
        {},
        {},
        {{id_of(3), 40}},
        {},
        true,
        {}},
       "01" + TWO_SIGNER_HEADER_HEX + x32(0xcc) + "00 01 0101 00 00 00 01" + x32(3) +
           "28 00 01 00"},
  });
}

TEST(SignedRulesRecords, RefuseMarkersThatAreNotZeroOrOne) {
  // A trust part's pass marker of 2, a claim's host marker of 2, and a TrustState's `more` of 2.
  const std::string trust = x32(1) + "02" + x32(3) + x32(4) + "02";
  EXPECT_FALSE(decode<TicketTrust>(hex(trust)));
  const std::string claim = x32(5) + "01 00" + x32(6) + "0107 00 02 0c 63";
  EXPECT_FALSE(decode<Claim>(hex(claim)));
  EXPECT_FALSE(decode<TrustState>(hex("00 02 00 00 00 00 00 00 00 00")));
  // A proof index beyond Vouch.
  EXPECT_FALSE(decode<ClaimProof>(hex("03")));
}

TEST(TrustRequest, KindsHaveTheirWireForms) {
  const RulesVersions versions{{}, {0xd0}, {}, {{2, {}, {}, {}}}};
  const std::string versions_hex = "00 01d0 00 01 02 00 00 00 00";
  check_appended_wire_cases<TrustRequest>({
      {"versions after nothing", {TrustRequest::Versions{}}, "00 00"},
      {"versions after 5", {TrustRequest::Versions{5}}, "00 0105"},
      {"watch", {TrustRequest::Watch{300}}, "01 01ac02"},
      {"give", {TrustRequest::Give{versions}}, "02 " + versions_hex},
      {"claim",
       {TrustRequest::Claim{id_of(1), Place::App, {ClaimProof::Ticket{bytes_of(2), {}}}}},
       "03" + x32(1) + "01 00" + x32(2) + "00"},
      {"refuse", {TrustRequest::Refuse{id_of(3)}}, "04" + x32(3)},
      {"offer", {TrustRequest::Offer{versions}}, "05 " + versions_hex},
      {"ticket", {TrustRequest::Ticket{}}, "06"},
      {"recover", {TrustRequest::Recover{std::nullopt, {9, 9}}}, "07 00 020909"},
      {"restore", {TrustRequest::Restore{versions}}, "08 " + versions_hex},
      {"binding", {TrustRequest::Binding{{id_of(4), {}, {1}, {}}}}, "09" + x32(4) + "00 0101 00"},
  });
}

TEST(TrustRequest, IndexTenDoesNotDecodeAndIsNamedAsUnknown) {
  EXPECT_FALSE(decode<TrustRequest>(hex("0a")));
  EXPECT_EQ(name_unreadable_trust_request(hex("0a")), "#10 (unknown to this version)");
  EXPECT_EQ(name_unreadable_trust_request(hex("07 02")), "Recover");
}

TEST(TrustReply, KindsHaveTheirWireForms) {
  check_appended_wire_cases<TrustReply>({
      {"unsigned", {TrustReply::Unsigned{}}, "00"},
      {"state", {TrustReply::State{}}, "01 00 00 00 00 00 00 00 00 00 00"},
      {"done", {TrustReply::Done{}}, "02"},
      {"behind", {TrustReply::Behind{129}}, "03 8101"},
      {"refused",
       {TrustReply::Refused{{ControlErrorCode::Forbidden, std::string(ONLY_ADMIN_DEVICES)}}},
       "04 02 1e" + base::to_hex(base::as_bytes(ONLY_ADMIN_DEVICES))},
      {"ticket",
       {TrustReply::Ticket{{id_of(1), {}, {}, "k", std::nullopt}}},
       "05" + x32(1) + "00 00 00 016b 00"},
  });
  EXPECT_FALSE(decode<TrustReply>(hex("06")));
}

} // namespace
} // namespace quorvel::proto
