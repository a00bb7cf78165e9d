/*
 * Checks how DER certificates, their extensions and their signatures are read, using certificates
 * that testing helpers build from a CertificateSpec. A test sets the fields it cares about, turns
 * the spec into bytes with self_signed or a TestAuthority, and reads them back through
 * Certificate. The extension parsers are also fed raw values directly, so malformed ones can be
 * tried without a certificate around them. Throughout, an absent value and an unreadable one are
 * expected to give different results.
 */
#include "quorvel/crypto/certificate.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto {
namespace {

using testing::basic_constraints;
using testing::CertificateSpec;
using testing::der;
using testing::dns_name;
using testing::name_constraints;
using testing::self_signed;

using base::testing::hex_bytes;

// For bytes that the test expects to parse; tests of refusals call Certificate::parse themselves.
Certificate parsed(const base::Bytes& der_bytes) {
  auto cert = Certificate::parse(der_bytes);
  EXPECT_TRUE(cert);
  return std::move(*cert);
}

TEST(Certificate, ParsesExactlyOneCertificate) {
  const auto good = self_signed(CertificateSpec{});
  EXPECT_TRUE(Certificate::parse(good));

  base::Bytes longer = good;
  longer.push_back(0);
  // Dropping the last byte leaves the outer length promising one byte more than the buffer holds.
  const base::Bytes cut(good.begin(), good.end() - 1);
  // `why` is the typed reason that code can branch on and `text` the complete message; both are
  // compared, so changing either one needs a change here.
  struct Case {
    const char* name;
    base::Bytes der;
    CertificateParse why;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"a byte after it", longer, CertificateParse::TrailingBytes, BYTES_AFTER_CERTIFICATE},
      {"cut short", cut, CertificateParse::NotACertificate, NOT_A_DER_CERTIFICATE},
      {"nothing", {}, CertificateParse::NotACertificate, NOT_A_DER_CERTIFICATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<Certificate> cert = Certificate::parse(c.der);
    // ASSERT, because the following lines read the error, which exists only when parsing failed.
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().message(), c.text);
    EXPECT_TRUE(cert.error().is(base::ErrorKind::InvalidData));
    // The reason comes back as a pointer, so it is checked for null before the next line
    // dereferences it.
    ASSERT_NE(cert.error().reason<CertificateParse>(), nullptr);
    EXPECT_EQ(*cert.error().reason<CertificateParse>(), c.why);
  }
}

TEST(Certificate, ReadsItsExtensionsInOrderWithTheirKinds) {
  CertificateSpec spec;
  // The order is deliberately not sorted by kind, so a reader that regroups extensions fails. The
  // value `3000` is an empty DER sequence, and `0400` an empty octet string for a kind that is not
  // told apart further.
  spec.extensions = {{ExtensionKind::NameConstraints, false, hex_bytes("3000")},
                     {ExtensionKind::Other, false, hex_bytes("0400")},
                     {ExtensionKind::BasicConstraints, true, basic_constraints(true, 0)}};
  // The builder adds a subject alternative name extension for these after the listed ones, which
  // is why four extensions are expected and the last has that kind.
  spec.dns_names = {"a.example"};
  const auto extensions = parsed(self_signed(spec)).extensions();
  ASSERT_EQ(extensions.size(), 4u);
  EXPECT_EQ(extensions[0].kind, ExtensionKind::NameConstraints);
  EXPECT_FALSE(extensions[0].critical);
  EXPECT_EQ(extensions[0].value, hex_bytes("3000"));
  EXPECT_EQ(extensions[1].kind, ExtensionKind::Other);
  EXPECT_EQ(extensions[2].kind, ExtensionKind::BasicConstraints);
  EXPECT_TRUE(extensions[2].critical);
  EXPECT_EQ(extensions[2].value, basic_constraints(true, 0));
  EXPECT_EQ(extensions[3].kind, ExtensionKind::SubjectAltName);
}

TEST(ParseBasicConstraints, ReadsAuthorityAndPathLength) {
  // An empty `authority` means that parsing must fail. When it is set, an empty `path_length`
  // means that the value carries no limit, which differs from a limit of 0.
  struct Case {
    std::string name;
    base::Bytes value;
    std::optional<bool> authority;
    std::optional<std::int64_t> path_length;
  };
  // The last row is a complete empty sequence, `3000`, followed by one stray byte: the value is
  // valid up to there and has to be refused for the remainder.
  const std::vector<Case> cases = {
      {"authority, limit 0", basic_constraints(true, 0), true, 0},
      {"authority, limit 3", basic_constraints(true, 3), true, 3},
      {"authority without a limit", basic_constraints(true, std::nullopt), true, std::nullopt},
      {"no authority", basic_constraints(false, std::nullopt), false, std::nullopt},
      {"not a sequence", hex_bytes("ff"), std::nullopt, std::nullopt},
      {"a byte after it", hex_bytes("3000ff"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_basic_constraints(c.value);
    // Once both sides agree, a parsed value implies that `c.authority` is set, so the dereference
    // below is valid.
    ASSERT_EQ(read.has_value(), c.authority.has_value());
    if (read) {
      EXPECT_EQ(read->authority, *c.authority);
      EXPECT_EQ(read->path_length, c.path_length);
    }
  }
}

TEST(ParseNameConstraints, ReadsPermittedAndExcludedSubtreesInOrder) {
  // The excluded list mixes an IPv4 range with a name under tag 0x81, so the test covers a kind
  // that is read and one that is only noted.
  const auto value = name_constraints(
      std::vector<base::Bytes>{dns_name("a.example"), dns_name("b.example")},
      std::vector<base::Bytes>{testing::any_ipv4(), der(0x81, base::to_bytes("mail"))});
  const auto read = parse_name_constraints(value);
  ASSERT_TRUE(read);
  using Kind = GeneralName::Kind;
  EXPECT_EQ(read->permitted, (std::vector<GeneralName>{{Kind::Dns, base::to_bytes("a.example")},
                                                       {Kind::Dns, base::to_bytes("b.example")}}));
  // An IP constraint holds an address followed by a mask, 4 + 4 bytes for IPv4, and all zeros
  // match any address. The other name keeps its place in the list as Kind::Other, but its bytes,
  // "mail", are dropped.
  EXPECT_EQ(read->excluded,
            (std::vector<GeneralName>{{Kind::IpAddress, base::Bytes(8, 0)}, {Kind::Other, {}}}));

  // With neither list present the value still parses, giving two empty lists rather than a
  // failure.
  const auto none = parse_name_constraints(name_constraints(std::nullopt, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->permitted.empty() && none->excluded.empty());

  base::Bytes longer = value;
  longer.push_back(0);
  EXPECT_FALSE(parse_name_constraints(longer));
  // The header announces three content bytes and none follow.
  EXPECT_FALSE(parse_name_constraints(hex_bytes("3003")));
}

TEST(Certificate, ReadsSubjectSerialEndAndAlternativeNames) {
  CertificateSpec spec;
  spec.organisation = "Example";
  spec.serial = hex_bytes("8001");
  spec.not_after = 2'000'000'000;
  spec.dns_names = {"a.example", "b.example"};
  const auto cert = parsed(self_signed(spec));

  // The fallback turns a missing subject into an ordinary mismatch. The CN part comes from the
  // builder, since the spec above sets only the organisation.
  EXPECT_EQ(cert.subject_text().value_or(""), "CN=test,O=Example");
  // A high first bit takes a leading zero byte in DER.
  EXPECT_EQ(base::to_hex(cert.serial_number().value_or(base::Bytes{})), "008001");
  EXPECT_EQ(cert.not_after(), std::chrono::sys_seconds(std::chrono::seconds(2'000'000'000)));
  // The test certificates add an IP address after the DNS names.
  using Kind = GeneralName::Kind;
  // The names are expected in certificate order and hold only their content, without the DER tag
  // and length.
  EXPECT_EQ(cert.subject_alt_names(), (std::vector<GeneralName>{
                                          {Kind::Dns, base::to_bytes("a.example")},
                                          {Kind::Dns, base::to_bytes("b.example")},
                                          {Kind::IpAddress, hex_bytes("c0000201")},
                                      }));
}

TEST(Certificate, AlternativeNamesAreNoneWithoutTheExtensionAndNothingWhenBroken) {
  // No extension gives an empty list, while the two cases below give nullopt, so a caller can tell
  // "has no names" from "names cannot be read".
  EXPECT_EQ(parsed(self_signed(CertificateSpec{})).subject_alt_names(), std::vector<GeneralName>{});

  CertificateSpec broken;
  broken.extensions = {{ExtensionKind::SubjectAltName, false, hex_bytes("3003")}};
  EXPECT_EQ(parsed(self_signed(broken)).subject_alt_names(), std::nullopt);

  CertificateSpec twice;
  const auto names = der(0x30, dns_name("a.example"));
  // Either copy would be readable alone; it is the repetition that makes the result nullopt,
  // instead of the first or the last one winning.
  twice.extensions = {{ExtensionKind::SubjectAltName, false, names},
                      {ExtensionKind::SubjectAltName, false, names}};
  EXPECT_EQ(parsed(self_signed(twice)).subject_alt_names(), std::nullopt);
}

TEST(Certificate, IsSignedByTheKeyOfItsIssuerOnly) {
  // Both authorities are made from equal specs, so a check that compared only those fields would
  // accept the wrong one. The signature has to be verified with the issuer's key to tell them
  // apart.
  const auto authority = testing::TestAuthority::make(CertificateSpec{});
  const auto other = testing::TestAuthority::make(CertificateSpec{});
  const auto machine = parsed(authority.sign_machine({"a.example"}, 2'000'000'000));
  EXPECT_TRUE(machine.is_signed_by(parsed(authority.der)));
  EXPECT_FALSE(machine.is_signed_by(parsed(other.der)));
}

TEST(CertificateThumbprint, IsSha1OfTheBytes) {
  // The SHA-1 example of FIPS 180.
  auto thumbprint = certificate_thumbprint(base::to_bytes("abc"));
  // The input is not a certificate, which shows that the function hashes the bytes as given
  // without parsing them first. The digest is 20 bytes, 40 hex digits.
  ASSERT_TRUE(thumbprint);
  EXPECT_EQ(base::to_hex(*thumbprint), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
} // namespace quorvel::crypto
