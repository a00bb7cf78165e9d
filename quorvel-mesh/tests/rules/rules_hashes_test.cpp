/*
 * Pins down the digests, check codes and signing messages of the rules, so that a change in any of
 * them shows up as a changed value. The digests are recomputed with the b3sum tool from the same
 * context and material, while the signing messages are compared with layouts written out by hand.
 * Further tests fix which inputs a digest depends on: the exact bytes of a document, or just the
 * signers and the recovery key for the fingerprint behind the check code.
 */
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/dns_revision.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/base/testing/command_output.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/crypto/blake3.h"
#include "quorvel/proto/codec.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using base::testing::command_output;
using testing::bytes_of;
using testing::hex;
using testing::id_of;
using testing::x32;

proto::Header sample_header() {
  return {3, bytes_of(0xbb), bytes_of(0xdd), {id_of(1), id_of(2)}, id_of(0xee), 1700000000000};
}

TEST(RulesHashes, AreKeyDerivationsThatB3sumReproduces) {
  // Without the tool the test is reported as skipped, not passed, so such a run says nothing about
  // the digests.
  if (!command_output("b3sum --version 2>/dev/null")) {
    GTEST_SKIP() << "b3sum is not installed";
  }
  const proto::Header header = sample_header();
  auto header_bytes = proto::encode(header);
  ASSERT_TRUE(header_bytes);
  const base::Bytes document = testing::encoded(testing::small_network());
  const base::Bytes directory = {1, 2, 3};
  const base::Bytes pq_key(1952, 0x5c);
  // The fingerprint's material: the count, the signers, the recovery key's marker and bytes.
  const base::Bytes signers = hex("02" + x32(1) + x32(2) + "01" + x32(0xee));
  struct Case {
    std::string name;
    std::string_view context;
    base::Bytes material;
    Bytes32 ours;
  };
  const std::vector<Case> cases = {
      {"header hash", HEADER_CONTEXT, *header_bytes, hash_rules_header(header)},
      {"document digest", DOCUMENT_CONTEXT, document, document_digest(document)},
      {"directory digest", DIRECTORY_CONTEXT, directory, directory_digest(directory)},
      {"key digest", PQ_KEY_DIGEST_CONTEXT, pq_key, pq_key_digest(pq_key)},
      {"fingerprint", SIGNERS_CONTEXT, signers, signers_fingerprint(header)},
  };
  const base::testing::TempFolder folder;
  const auto input = folder.path() / "material";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before b3sum opens it. A named stream would still hold unwritten bytes.
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.material.data()),
               static_cast<std::streamsize>(c.material.size()));
    // The contexts hold no single quote, so they pass through the shell unchanged.
    const std::string command =
        "b3sum --raw --derive-key '" + std::string(c.context) + "' '" + input.string() + "'";
    // `--raw` prints the digest as bytes instead of hex text, so the output compares directly with
    // our 32 bytes.
    EXPECT_EQ(command_output(command), base::Bytes(c.ours.begin(), c.ours.end())) << command;
  }
}

TEST(RulesHashes, ConstantsAreDistinctAscii) {
  // With the other derivation contexts of the rules, since a context shared by two uses would
  // make one digest stand for the other.
  const std::vector<std::string_view> constants = {
      HEADER_CONTEXT,        DOCUMENT_CONTEXT,     DIRECTORY_CONTEXT,     SIGNERS_CONTEXT,
      PQ_KEY_DIGEST_CONTEXT, DNS_SETTINGS_CONTEXT, RECOVERY_CODE_CONTEXT, DEVICE_PQ_KEY_CONTEXT,
      HEADER_PREFIX,         SEAL_PREFIX,          BINDING_PREFIX,        PASS_PREFIX,
      CLAIM_PREFIX,          RECOVERY_PREFIX};
  std::set<std::string_view> distinct;
  for (std::string_view constant : constants) {
    SCOPED_TRACE(constant);
    EXPECT_TRUE(distinct.insert(constant).second);
    // A prefix's last byte is its zero byte; no other byte is outside printable ASCII.
    const std::string_view text =
        constant.back() == '\0' ? constant.substr(0, constant.size() - 1) : constant;
    // With zero allowed only at the end, a prefix closed by it cannot be the beginning of a longer
    // one. Messages under two such prefixes therefore differ whatever follows them.
    for (const char c : text) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f);
    }
  }
}

TEST(RulesHashes, PqKeyDiffersFromEveryDigestButItsOwn) {
  const base::Bytes key(1952, 0x5c);
  EXPECT_FALSE(pq_key_differs(key, pq_key_digest(key)));
  base::Bytes other_key = key;
  // One bit in the last byte is changed, which shows that the key is hashed to its end.
  other_key.back() ^= 1;
  EXPECT_TRUE(pq_key_differs(key, pq_key_digest(other_key)));
  EXPECT_TRUE(pq_key_differs(key, bytes_of(0)));
  // The same key under the device key's seed context is not its digest.
  EXPECT_TRUE(pq_key_differs(key, crypto::blake3_derive_key(DEVICE_PQ_KEY_CONTEXT, key)));
}

TEST(RulesHashes, DocumentDigestIsOfTheBytesNotOfWhatTheyMean) {
  // An empty exits section, and none: both read to the same document.
  const Document document = testing::small_network();
  const base::Bytes without = testing::encoded(document);
  Document with_exits = document;
  with_exits.exits.rules = {{1, {}}};
  // The version with a rule serves only as the previous one: it makes the encoder keep an exits
  // section that is now empty. A digest has to be taken over the bytes as they came, since
  // encoding the document afresh can leave that section out.
  auto with_empty = encode_document(document, testing::encoded(with_exits));
  ASSERT_TRUE(with_empty);
  auto read_with = decode_document(*with_empty);
  auto read_without = decode_document(without);
  ASSERT_TRUE(read_with && read_without);
  ASSERT_EQ(*read_with, *read_without);
  EXPECT_NE(document_digest(*with_empty), document_digest(without));
}

TEST(RulesHashes, AnAbsentRecoveryKeyIsNotAZeroKey) {
  // A marker in front of the key tells none from one. Without it, dropping the recovery key could
  // go unnoticed in the hash and in the fingerprint.
  proto::Header absent = sample_header();
  absent.recovery.reset();
  proto::Header zero = sample_header();
  zero.recovery = id_of(0);
  EXPECT_NE(hash_rules_header(absent), hash_rules_header(zero));
  EXPECT_NE(signers_fingerprint(absent), signers_fingerprint(zero));
}

TEST(RulesHashes, FingerprintFollowsOnlyTheSignersAndTheRecoveryKey) {
  const proto::Header header = sample_header();
  proto::Header other = header;
  other.number = 99;
  other.before = bytes_of(1);
  other.document = bytes_of(2);
  other.time_ms = 5;
  // The check code that people see stays the same from version to version until the signers or the
  // recovery key change, while the header hash moves with every field altered here.
  EXPECT_EQ(hash_signers(other), hash_signers(header));
  EXPECT_NE(hash_rules_header(other), hash_rules_header(header));
  other.signers.pop_back();
  EXPECT_NE(hash_signers(other), hash_signers(header));
  EXPECT_EQ(hash_signers(header), format_check_code(signers_fingerprint(header)));
}

TEST(RulesHashes, SigningMessagesHaveTheirLayouts) {
  const proto::Header header = sample_header();
  const std::string head = base::to_hex(hash_rules_header(header));
  const auto prefix = [](std::string_view p) {
    return base::to_hex(base::as_bytes(p));
  };
  const proto::Pass pass{bytes_of(0x11), id_of(0x22), 300, 2, {0xff}};
  // The network's id comes first although the pass does not hold it, which ties the pass to one
  // network. Numbers are varints: 300 is `ac02`, its low seven bits 0x2c with the continuation
  // bit, then 2. The signature `ff` is left out.
  const std::string pass_hex =
      prefix(PASS_PREFIX) + x32(0x99) + x32(0x11) + x32(0x22) + "ac02" + "02";
  // A claim message holds the place, the network, the device, a tag for the kind of proof and the
  // proof without its signature. So the message can be built before signing and comes out the same
  // afterwards. A pass goes in as its whole message, prefix included, behind its length.
  const std::vector<std::pair<base::Bytes, std::string>> cases = {
      {header_signing_message(header), prefix(HEADER_PREFIX) + head},
      {seal_message(header, {{{id_of(1), bytes_of(0xd1)}}, std::nullopt}),
       prefix(SEAL_PREFIX) + head + "01" + x32(1) + x32(0xd1) + "00"},
      {binding_message(id_of(3), base::Bytes{7, 8}), prefix(BINDING_PREFIX) + x32(3) + "0708"},
      {pass_message(pass, bytes_of(0x99)), pass_hex},
      {claim_message(bytes_of(0x99), id_of(4), proto::Place::App,
                     {proto::ClaimProof::Ticket{bytes_of(0x55), {1}}}),
       prefix(CLAIM_PREFIX) + "00" + x32(0x99) + x32(4) + "01" + x32(0x55)},
      {claim_message(bytes_of(0x99), id_of(4), proto::Place::Service,
                     {proto::ClaimProof::Pass{pass, {1}}}),
       prefix(CLAIM_PREFIX) + "01" + x32(0x99) + x32(4) + "02" + "78" + pass_hex},
      {claim_message(bytes_of(0x99), id_of(4), proto::Place::Machine,
                     {proto::ClaimProof::Vouch{id_of(5), 7, 128, {}}}),
       prefix(CLAIM_PREFIX) + "02" + x32(0x99) + x32(4) + "00" + x32(5) + "07" + "8001"},
      {recovery_message(id_of(6)), prefix(RECOVERY_PREFIX) + x32(6)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base::to_hex(cases[i].first), cases[i].second);
  }
  EXPECT_EQ(recovery_message(id_of(6)).size(), 56u);
  // The pass message inside the claim message is 120 bytes, hence the length 0x78.
  EXPECT_EQ(pass_message(pass, bytes_of(0x99)).size(), 0x78u);
  // The same pass for another device is another message.
  EXPECT_NE(claim_message(bytes_of(0x99), id_of(4), proto::Place::App,
                          {proto::ClaimProof::Pass{pass, {}}}),
            claim_message(bytes_of(0x99), id_of(6), proto::Place::App,
                          {proto::ClaimProof::Pass{pass, {}}}));
}

TEST(CheckCode, ShowsTheFirstEightyBits) {
  // Sixteen characters of 5 bits show 80 bits, the first 10 bytes; a group of 0 is A and a group
  // of 31 is 9. Later bytes do not change the code.
  Bytes32 value{};
  EXPECT_EQ(format_check_code(value), "AAAA-AAAA-AAAA-AAAA");
  std::fill(value.begin(), value.begin() + 10, 0xff);
  EXPECT_EQ(format_check_code(value), "9999-9999-9999-9999");
  std::fill(value.begin() + 10, value.end(), 0x12);
  EXPECT_EQ(format_check_code(value), "9999-9999-9999-9999");
  // The 5-bit groups 1 to 15, then 0.
  const Bytes32 counting = {0x08, 0x86, 0x42, 0x98, 0xe8, 0x4a, 0x96, 0xc6, 0xb9, 0xe0};
  EXPECT_EQ(format_check_code(counting), "BCDE-FGHJ-KLMN-PQRA");
}

} // namespace
} // namespace quorvel::mesh
