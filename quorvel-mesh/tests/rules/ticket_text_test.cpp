/*
 * Checks the text form of join tickets in both directions, along with join key derivation and the
 * clean-up of typed codes. Two sample tickets, one plain and one with a trust part, are written to
 * text and read back. For malformed input the helpers go down to raw bytes, edit them and wrap
 * them as text again, which reaches states the encoder would not produce. Refusals are compared by
 * exact message, so the tests also pin which check answers first.
 */
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/codec.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace quorvel::mesh {
namespace {

// Derived from a fixed seed so that the id is a real Ed25519 public key: the decoder refuses an id
// that is not a curve point, so arbitrary filler would not do here.
proto::EndpointId control_id() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto key = crypto::Ed25519SecretKey::from_bytes(seed);
  EXPECT_TRUE(key);
  return proto::EndpointId{key->public_key().bytes()};
}

proto::Bytes32 filled(std::uint8_t byte) {
  proto::Bytes32 bytes;
  bytes.fill(byte);
  return bytes;
}

proto::JoinTicket plain_ticket() {
  return {control_id(),
          {{"https://relay.example/#access"}, {"192.0.2.7:4433", "[2001:db8::7]:4433"}},
          {"https://relay.example/"},
          "qvk-00112233445566778899aabbccddeeff0011223344556677",
          std::nullopt};
}

// Differs from the plain ticket in its key and in carrying a trust part with a pass, so the
// optional parts get encoded too.
proto::JoinTicket trusted_ticket() {
  proto::JoinTicket ticket = plain_ticket();
  ticket.key = EMAIL_SIGN_IN_KEY;
  ticket.trust = proto::TicketTrust{
      filled(1), 42, filled(2), filled(3),
      proto::Pass{filled(4), control_id(), 41, 1'700'000'000'000, base::Bytes(64, 5)}};
  return ticket;
}

// A failed encoding marks the test as failed and yields an empty string, so the caller carries on
// without reading a missing value.
std::string text_of(const proto::JoinTicket& ticket) {
  auto text = encode_join_ticket(ticket);
  EXPECT_TRUE(text) << text.error().chain_text();
  return text.value_or("");
}

// "qvj" and the base32 of raw ticket bytes, for texts a writer would never make.
std::string text_of_bytes(const base::Bytes& bytes) {
  return std::string(JOIN_TICKET_PREFIX) + base::to_base32(bytes);
}

// Gives the raw bytes of a ticket up to where its trust part would start. Trust is cleared on a
// copy, the prefix is cut off, and the lower-case body is raised to upper case before base32
// decoding. Tests append their own trust bytes to the result.
base::Bytes main_bytes(const proto::JoinTicket& ticket) {
  proto::JoinTicket without_trust = ticket;
  without_trust.trust.reset();
  auto text = encode_join_ticket(without_trust);
  EXPECT_TRUE(text);
  std::string body = text->substr(JOIN_TICKET_PREFIX.size());
  std::ranges::transform(body, body.begin(), [](unsigned char c) { return std::toupper(c); });
  return base::from_base32(body).value();
}

TEST(JoinTicketText, WrittenTicketsReadBackEqual) {
  for (const proto::JoinTicket& ticket : {plain_ticket(), trusted_ticket()}) {
    const std::string text = text_of(ticket);
    EXPECT_TRUE(text.starts_with("qvj"));
    EXPECT_TRUE(std::ranges::none_of(text, [](unsigned char c) {
      return std::isupper(c) || c == '=';
    })) << text;
    auto read = decode_join_ticket(text);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, ticket);
  }
}

TEST(JoinTicketText, TrustPartFollowsTheKeyWithoutAMarker) {
  const proto::JoinTicket ticket = trusted_ticket();
  base::Bytes bytes = main_bytes(ticket);
  // Appends to the bytes already there, so any marker or length between the key and the trust part
  // would make the comparison below fail.
  ASSERT_TRUE(proto::encode_into(*ticket.trust, bytes));
  EXPECT_EQ(text_of(ticket), text_of_bytes(bytes));
}

TEST(JoinTicketText, PastedFormsReadLikeTheBareTicket) {
  const proto::JoinTicket ticket = trusted_ticket();
  const std::string text = text_of(ticket);
  std::string upper_body = text;
  // Skips the three prefix letters: the body may be in either case, but an upper-case prefix is
  // refused.
  std::transform(upper_body.begin() + 3, upper_body.end(), upper_body.begin() + 3,
                 [](unsigned char c) { return std::toupper(c); });
  for (const std::string& pasted : {"  " + text + "\n", "\t\r\n" + text + " \u3000", upper_body}) {
    auto read = decode_join_ticket(pasted);
    ASSERT_TRUE(read) << pasted << ": " << read.error().chain_text();
    EXPECT_EQ(*read, ticket);
  }
}

TEST(JoinTicketText, BytesAfterACompleteTrustPartAreNotLookedAt) {
  const proto::JoinTicket ticket = trusted_ticket();
  base::Bytes bytes = main_bytes(ticket);
  ASSERT_TRUE(proto::encode_into(*ticket.trust, bytes));
  // Extra bytes are added before the base32 step, so the text itself is well formed and the
  // decoder has to stop by itself after the trust part.
  bytes.insert(bytes.end(), {0xff, 0x00, 0x13});
  auto read = decode_join_ticket(text_of_bytes(bytes));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(*read, ticket);
}

TEST(JoinTicketText, MalformedTextsGetTheirRefusal) {
  const std::string plain = text_of(plain_ticket());
  const std::string trusted = text_of(trusted_ticket());
  const base::Bytes with_trust =
      base::from_base32([&] {
        std::string body = trusted.substr(3);
        std::ranges::transform(body, body.begin(), [](unsigned char c) { return std::toupper(c); });
        return body;
      }())
          .value();

  // Ten bytes off the end reach only into the trust part, leaving the main fields whole.
  base::Bytes cut_trust(with_trust.begin(), with_trust.end() - 10);
  const base::Bytes plain_bytes = main_bytes(plain_ticket());
  base::Bytes cut_fields(plain_bytes.begin(), plain_bytes.end() - 3);
  // A pass whose presence byte is neither 0 nor 1.
  base::Bytes bad_presence = main_bytes(trusted_ticket());
  ASSERT_TRUE(
      proto::encode_into(proto::TicketTrust{filled(1), 42, filled(2), filled(3)}, bad_presence));
  // This trust part has no pass, so its presence byte is the last one written and back() reaches
  // it.
  bad_presence.back() = 2;
  // 32 bytes that are no curve point, in an otherwise whole ticket.
  base::Bytes not_a_point = main_bytes(plain_ticket());
  // The control plane id takes up the first 32 bytes of a ticket.
  std::fill_n(not_a_point.begin(), 32, 0xff);

  struct Case {
    std::string_view name;
    std::string text;
    std::string_view refusal;
  };
  // The prefix decides which refusal applies: text without a lower-case "qvj" at its start is not
  // a ticket at all, while anything wrong after it counts as damage. So "qv" is no ticket, but a
  // bare "qvj" is a damaged one. An id that is complete but not a curve point has a refusal of its
  // own.
  const Case cases[] = {
      {"empty", "", NOT_A_JOIN_TICKET},
      {"only spaces", "   ", NOT_A_JOIN_TICKET},
      {"shorter than the prefix", "qv", NOT_A_JOIN_TICKET},
      {"upper-case prefix", "QVJ" + plain.substr(3), NOT_A_JOIN_TICKET},
      {"first letter upper case", "Qvj" + plain.substr(3), NOT_A_JOIN_TICKET},
      {"another start", "qvk-" + plain.substr(3), NOT_A_JOIN_TICKET},
      {"prefix alone", "qvj", JOIN_TICKET_DAMAGED},
      {"too short for a control plane id", text_of_bytes(base::Bytes(10, 1)), JOIN_TICKET_DAMAGED},
      {"padding added", plain + "=", JOIN_TICKET_DAMAGED},
      {"a character outside base32", plain.substr(0, 20) + "1" + plain.substr(21),
       JOIN_TICKET_DAMAGED},
      {"a space inside", plain.substr(0, 20) + " " + plain.substr(20), JOIN_TICKET_DAMAGED},
      {"impossible length", plain + "a", JOIN_TICKET_DAMAGED},
      {"fields cut short", text_of_bytes(cut_fields), JOIN_TICKET_DAMAGED},
      {"trust part cut short", text_of_bytes(cut_trust), JOIN_TICKET_DAMAGED},
      {"pass presence byte 2", text_of_bytes(bad_presence), JOIN_TICKET_DAMAGED},
      {"control plane id not a point", text_of_bytes(not_a_point), JOIN_TICKET_INVALID_CONTROL},
  };
  for (const Case& c : cases) {
    auto read = decode_join_ticket(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.refusal) << c.name;
    // A single link in the chain means the refusal stands alone, with no lower-level decoding
    // error attached.
    EXPECT_EQ(read.error().chain().size(), 1u) << c.name;
    EXPECT_TRUE(read.error().is(base::ErrorKind::InvalidData)) << c.name;
  }
}

TEST(JoinTicketText, TheDamagedRefusalNeverEchoesTheTicket) {
  // The ticket carries a secret: a refusal must not repeat any of the text.
  const std::string trusted = text_of(trusted_ticket());
  // Eight base32 characters hold exactly five bytes, so the shortened text still has a possible
  // length and the failure comes from the missing ticket bytes.
  auto read = decode_join_ticket(trusted.substr(0, trusted.size() - 8));
  ASSERT_FALSE(read);
  // Looks for the first twelve characters after the prefix, which the shortened text still
  // contains.
  EXPECT_EQ(error_report(read.error()).find(trusted.substr(3, 12)), std::string::npos);
}

TEST(JoinKeyText, DerivedFromTheTicketSecret) {
  proto::Bytes32 secret;
  // The secret is the bytes 0 to 31 in order; the expected text is "qvk-" and 48 hex digits, which
  // is 24 bytes.
  for (std::size_t i = 0; i < secret.size(); ++i) {
    secret[i] = static_cast<std::uint8_t>(i);
  }
  // Cross-checked with `b3sum --derive-key` under the join-key context.
  EXPECT_EQ(ticket_join_key_text(secret), "qvk-0c5f50e764a57961bd618087fe694a47ae94a96330a2ff89");
  EXPECT_NE(ticket_join_key_text(filled(0)), ticket_join_key_text(filled(1)));
}

TEST(StripSpacesAndDashes, RemovesWhiteSpaceAndHyphensOnly) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Of the dashes, just the ASCII hyphen goes: U+2010, U+2013 and U+2212 stay. White space
  // includes the Unicode kinds, such as the no-break space U+00A0. In the last case, bytes that
  // are not valid UTF-8 are kept as they are while the hyphen between them is dropped.
  const Case cases[] = {
      {"AB-CD EF\u3000GH", "ABCDEFGH"},
      {" \t\n\v\f\r-", ""},
      {"A\u0085B\u00a0C\u1680D\u2000E\u200aF\u2028G\u2029H\u202fI\u205fJ", "ABCDEFGHIJ"},
      {"AB\u2013CD", "AB\u2013CD"},
      {"x\u2212y\u2010z", "x\u2212y\u2010z"},
      {"\xff-\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_spaces_and_dashes(c.text), c.want) << c.text;
  }
}

} // namespace
} // namespace quorvel::mesh
