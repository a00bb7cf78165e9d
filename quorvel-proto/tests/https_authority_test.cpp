/*
 * Checks which certificates pass as a network's own authority and what text each refusal gives.
 * One certificate comes from openssl, so the parser is not tested solely against the test
 * support's own encoder. The others start from authority_spec, which is acceptable as it stands;
 * small helpers change one part of it, self_signed turns the result into DER, and
 * check_network_authority judges the bytes. The refusal table pins exact texts and the acceptance
 * table the values just inside the limits. The last tests add the network's domains and the list
 * of admins.
 */
#include "quorvel/proto/https_authority.h"

#include "quorvel/proto/private_tld.h"

#include "message_test_support.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::any_ipv4;
using testing::any_ipv6;
using testing::authority_spec;
using testing::basic_constraints;
using testing::CertificateSpec;
using testing::dns_name;
using testing::Extension;
using testing::ExtensionKind;
using testing::hex;
using testing::name_constraints;
using testing::network_name_constraints;
using testing::self_signed;

using Subtrees = std::vector<base::Bytes>;

// An authority made with the openssl command line: Ed25519, O=Quorvel, basic constraints
// critical with cA and path length 0, key usage, name constraints permitting office.quorvel
// and lab.quorvel and excluding 0.0.0.0/0 and ::/0, a subject key identifier, and the serial
// 88 99 .. 77, whose DER content begins with a zero byte.
constexpr std::string_view OPENSSL_AUTHORITY_HEX =
    "308201d330820185a0030201020211008899aabbccddeeff0011223344556677300506032b657030353110300e"
    "060355040a0c0751756f7276656c3121301f06035504030c1851756f7276656c206f666669636520617574686f"
    "72697479301e170d3236313231383231313734375a170d3336313231353231313734375a30353110300e060355"
    "040a0c0751756f7276656c3121301f06035504030c1851756f7276656c206f666669636520617574686f726974"
    "79302a300506032b65700321001317eb7de4c8c6e8b611a33dda1e68df3b91f393b4434813aae8a9cd37ed2578"
    "a381a93081a630120603551d130101ff040830060101ff020100300e0603551d0f0101ff040403020106306106"
    "03551d1e0101ff04573055a0213010820e6f66666963652e71756f7276656c300d820b6c61622e71756f727665"
    "6ca130300a87080000000000000000302287200000000000000000000000000000000000000000000000000000"
    "000000000000301d0603551d0e041604148b6453f1ce74fec03d64f8e70350c38a0297d694300506032b657003"
    "410040b7e5303db19be8566bc2ecca15621e5b1032fbad2457702df63843a750ba570559989b99200d611aa05f"
    "d72cf97ec64479c52548b768562a24003cc97e3d02";

// Puts the label below the private top-level label: in_tld("a.b") gives a.b followed by a dot and
// PRIVATE_TLD.
std::string in_tld(std::string_view label) {
  return std::string(label) + "." + std::string(PRIVATE_TLD);
}

TEST(CheckNetworkAuthority, KeepsSerialThumbprintAndNamesOfAnAuthorityFromOpenssl) {
  // The thumbprint is what sha1sum gives for the DER file.
  auto authority = check_network_authority(hex(OPENSSL_AUTHORITY_HEX));
  ASSERT_TRUE(authority) << authority.error().chain_text();
  // The serial is lower-case hex without the zero byte that DER puts in front of 88 to keep the
  // number positive. The thumbprint is upper-case hex, so the two must not be compared or shown as
  // if they had one format.
  EXPECT_EQ(authority->serial, "8899aabbccddeeff0011223344556677");
  EXPECT_EQ(authority->thumbprint, "21279746DB57C15EB9A3BE037FCA1738E9B5C7F0");
  EXPECT_EQ(authority->names, (std::vector<std::string>{"office.quorvel", "lab.quorvel"}));

  // Listed in the opposite order to the certificate's names: the domains act as a set.
  const std::vector<std::string> domains = {"lab.quorvel", "office.quorvel"};
  EXPECT_TRUE(check_network_authority(hex(OPENSSL_AUTHORITY_HEX), domains));
}

// Replaces the extension of `kind` in the good authority's list.
CertificateSpec with_extension(ExtensionKind kind, bool critical, base::Bytes value) {
  // Starts from a spec that passes, so that the replaced extension is the one reason for a
  // refusal.
  CertificateSpec spec = authority_spec();
  for (auto& extension : spec.extensions) {
    // Replaces in place, which keeps the order of the extensions. The kind has to occur once in
    // the list: if it is missing the spec comes back unchanged, and a second match would get a
    // value that was already moved away.
    if (extension.kind == kind) {
      extension = {kind, critical, std::move(value)};
    }
  }
  return spec;
}

CertificateSpec without_extension(ExtensionKind kind) {
  CertificateSpec spec = authority_spec();
  std::erase_if(spec.extensions, [kind](const Extension& e) { return e.kind == kind; });
  return spec;
}

// Appends and leaves the extensions already there alone, which is how the tests get the same
// extension twice.
CertificateSpec with_added(CertificateSpec spec, Extension extension) {
  spec.extensions.push_back(std::move(extension));
  return spec;
}

// Keeps both IP exclusions in place, so a refusal can come just from the permitted names. An empty
// list gives permitted subtrees that are present but hold nothing, unlike leaving them out with
// nullopt.
CertificateSpec permitting(const std::vector<base::Bytes>& permitted) {
  return with_extension(ExtensionKind::NameConstraints, true,
                        name_constraints(permitted, Subtrees{any_ipv4(), any_ipv6()}));
}

// The counterpart of permitting: the permitted name stays good while the exclusions vary. nullopt
// leaves the excluded part out altogether.
CertificateSpec excluding(const std::optional<std::vector<base::Bytes>>& excluded) {
  return with_extension(ExtensionKind::NameConstraints, true,
                        name_constraints(Subtrees{dns_name("office.quorvel")}, excluded));
}

// Takes the bytes of the number itself. A leading zero byte that DER needs is added when the
// certificate is built, so fifteen bytes of 99 become sixteen bytes of content.
CertificateSpec with_serial(base::Bytes serial) {
  CertificateSpec spec = authority_spec();
  spec.serial = std::move(serial);
  return spec;
}

CertificateSpec with_organisation(std::string organisation) {
  CertificateSpec spec = authority_spec();
  spec.organisation = std::move(organisation);
  return spec;
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Puts one byte in front of the others, so the result is a byte longer than the input.
base::Bytes with_leading(base::Bytes bytes, std::uint8_t first) {
  bytes.insert(bytes.begin(), first);
  return bytes;
}

// A certificate can break several rules at once, yet the caller sees one text, so the order of the
// checks is part of the behaviour. Most rows break a single rule; the rows with a comment above
// them pin the order.
TEST(CheckNetworkAuthority, RefusesWithTheTextOfTheFirstFailingStep) {
  const auto only_network = only_network_names_refusal();
  const auto good_nc = network_name_constraints({"office.quorvel"});
  // der is a function, so each certificate is built when its row is reached and a problem while
  // building it is reported under the row's name.
  struct Case {
    std::string name;
    std::function<base::Bytes()> der;
    std::string want;
  };
  // Some rows capture good_nc by reference. They run in the loop at the end of this test, while it
  // still exists.
  const std::vector<Case> cases = {
      // Size comes before parsing: 4097 bytes that are no certificate at all.
      {"4097 bytes of anything", [] { return base::Bytes(4097, 0x30); },
       std::string(CERTIFICATE_TOO_LARGE)},
      {"a whole authority of 4097 bytes",
       [] { return testing::self_signed_of_size(authority_spec(), 4097); },
       std::string(CERTIFICATE_TOO_LARGE)},
      {"nothing", [] { return base::Bytes{}; }, std::string(NOT_A_CERTIFICATE)},
      {"text", [] { return hex("68656c6c6f"); }, std::string(NOT_A_CERTIFICATE)},
      {"a certificate cut short",
       [] {
         // The outer length now promises one byte more than there is, so parsing fails.
         auto der = self_signed(authority_spec());
         der.pop_back();
         return der;
       },
       std::string(NOT_A_CERTIFICATE)},
      {"a byte after the certificate",
       [] {
         // Here the certificate itself parses in full and one byte is left over, which has its own
         // text, apart from bytes that do not parse.
         auto der = self_signed(authority_spec());
         der.push_back(0);
         return der;
       },
       std::string(SOMETHING_FOLLOWS_CERTIFICATE)},
      {"no basic constraints",
       [] { return self_signed(without_extension(ExtensionKind::BasicConstraints)); },
       std::string(NOT_AN_AUTHORITY)},
      {"basic constraints twice",
       [] {
         // The added extension is valid on its own. The repeat is what gets refused, with the same
         // text as a missing extension.
         return self_signed(with_added(authority_spec(), {ExtensionKind::BasicConstraints, true,
                                                          basic_constraints(true, 0)}));
       },
       std::string(NOT_AN_AUTHORITY)},
      {"basic constraints that do not parse",
       [] { return self_signed(with_extension(ExtensionKind::BasicConstraints, true, hex("ff"))); },
       std::string(NOT_AN_AUTHORITY)},
      {"basic constraints with bytes after them",
       [] {
         // The value parses and then leaves a byte over. A value that is not used up in full
         // counts as no basic constraints.
         auto value = basic_constraints(true, 0);
         value.push_back(0);
         return self_signed(with_extension(ExtensionKind::BasicConstraints, true, value));
       },
       std::string(NOT_AN_AUTHORITY)},
      {"not an authority's basic constraints",
       [] {
         return self_signed(with_extension(ExtensionKind::BasicConstraints, true,
                                           basic_constraints(false, std::nullopt)));
       },
       std::string(NOT_AN_AUTHORITY)},
      // Nothing else is looked at before the basic constraints.
      {"neither basic nor name constraints",
       [] {
         auto spec = without_extension(ExtensionKind::BasicConstraints);
         // Also drops the name constraints, and the organisation is wrong as well. The text for
         // the basic constraints must still win.
         spec.extensions.clear();
         spec.organisation = "other";
         return self_signed(spec);
       },
       std::string(NOT_AN_AUTHORITY)},
      {"no path length limit",
       [] {
         // In X.509 a missing path length means no limit on the authorities below this one, so it
         // is refused just like a limit above 0.
         return self_signed(with_extension(ExtensionKind::BasicConstraints, true,
                                           basic_constraints(true, std::nullopt)));
       },
       std::string(MAY_SIGN_OTHER_AUTHORITIES)},
      {"path length limit 1",
       [] {
         // A limit of 1 would let this authority sign one more level of authorities, which would
         // then sign certificates of their own.
         return self_signed(
             with_extension(ExtensionKind::BasicConstraints, true, basic_constraints(true, 1)));
       },
       std::string(MAY_SIGN_OTHER_AUTHORITIES)},
      {"name constraints not critical",
       [&] { return self_signed(with_extension(ExtensionKind::NameConstraints, false, good_nc)); },
       std::string(NAME_CONSTRAINTS_NOT_CRITICAL)},
      {"name constraints twice",
       [&] {
         // Both extensions are critical and identical in form, so the repeat is the one thing
         // wrong.
         return self_signed(
             with_added(authority_spec(), {ExtensionKind::NameConstraints, true, good_nc}));
       },
       std::string(NAME_CONSTRAINTS_TWICE)},
      // The second extension is looked at for criticality before it counts as a repeat.
      {"a second name constraints extension that is not critical",
       [&] {
         return self_signed(
             with_added(authority_spec(), {ExtensionKind::NameConstraints, false, good_nc}));
       },
       std::string(NAME_CONSTRAINTS_NOT_CRITICAL)},
      {"name constraints that do not parse",
       [] {
         // The bytes announce a sequence of three bytes and then stop. Unlike broken basic
         // constraints, this gives the text for something that is not a certificate.
         return self_signed(with_extension(ExtensionKind::NameConstraints, true, hex("3003")));
       },
       std::string(NOT_A_CERTIFICATE)},
      {"no permitted subtrees",
       [] {
         // Leaves the permitted part out, while the next row has it present but empty. Both allow
         // no names and get the same text.
         return self_signed(
             with_extension(ExtensionKind::NameConstraints, true,
                            name_constraints(std::nullopt, Subtrees{any_ipv4(), any_ipv6()})));
       },
       std::string(ALLOWS_NO_NAMES)},
      {"empty permitted subtrees", [] { return self_signed(permitting({})); },
       std::string(ALLOWS_NO_NAMES)},
      {"a name two labels below the top-level label",
       [] { return self_signed(permitting({dns_name(in_tld("a.b"))})); }, only_network},
      {"an upper-case label", [] { return self_signed(permitting({dns_name(in_tld("Office"))})); },
       only_network},
      {"the bare top-level label", [] { return self_signed(permitting({dns_name(PRIVATE_TLD)})); },
       only_network},
      {"the top-level label after a lone dot",
       [] { return self_signed(permitting({dns_name("." + std::string(PRIVATE_TLD))})); },
       only_network},
      {"a foreign domain", [] { return self_signed(permitting({dns_name("office.example")})); },
       only_network},
      {"the top-level label glued to a label",
       [] { return self_signed(permitting({dns_name("office" + std::string(PRIVATE_TLD))})); },
       only_network},
      {"an underscore in the label",
       [] { return self_signed(permitting({dns_name(in_tld("of_fice"))})); }, only_network},
      {"a good name and then an IP address",
       [] { return self_signed(permitting({dns_name("office.quorvel"), any_ipv4()})); },
       only_network},
      {"no excluded subtrees", [] { return self_signed(excluding(std::nullopt)); },
       std::string(MUST_EXCLUDE_ALL_IP_ADDRESSES)},
      {"only 0.0.0.0/0 excluded", [] { return self_signed(excluding(Subtrees{any_ipv4()})); },
       std::string(MUST_EXCLUDE_ALL_IP_ADDRESSES)},
      {"only ::/0 excluded", [] { return self_signed(excluding(Subtrees{any_ipv6()})); },
       std::string(MUST_EXCLUDE_ALL_IP_ADDRESSES)},
      {"10.0.0.0/8 in place of 0.0.0.0/0",
       [] {
         return self_signed(
             excluding(Subtrees{testing::ip_subtree(hex("0a000000ff000000")), any_ipv6()}));
       },
       std::string(MUST_EXCLUDE_ALL_IP_ADDRESSES)},
      {"no name constraints",
       [] { return self_signed(without_extension(ExtensionKind::NameConstraints)); },
       std::string(NO_NAME_CONSTRAINTS)},
      {"lower-case organisation", [] { return self_signed(with_organisation("quorvel")); },
       std::string(NOT_ONE_OF_QUORVELS)},
      {"another organisation", [] { return self_signed(with_organisation("Example")); },
       std::string(NOT_ONE_OF_QUORVELS)},
      {"serial of 15 bytes", [] { return self_signed(with_serial(base::Bytes(15, 0x22))); },
       std::string(SERIAL_NUMBER_LENGTH)},
      {"serial of 21 bytes", [] { return self_signed(with_serial(base::Bytes(21, 0x22))); },
       std::string(SERIAL_NUMBER_LENGTH)},
      // 15 bytes whose first has the top bit set: 16 content bytes, the first of them zero.
      {"serial of 15 bytes behind a zero byte",
       [] { return self_signed(with_serial(base::Bytes(15, 0x99))); },
       std::string(SERIAL_NUMBER_LENGTH)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto der = c.der();
    auto checked = check_network_authority(der);
    ASSERT_FALSE(checked);
    // Compares the whole message rather than a part, so any change to a refusal's wording fails
    // here.
    EXPECT_EQ(checked.error().message(), c.want);
    EXPECT_TRUE(checked.error().is(base::ErrorKind::InvalidData));
  }
}

// The partner of the refusal table: the values here sit just inside a limit or show what a rule
// leaves open. Together they put the size limit at 4096 bytes and the serial at 16 to 20 bytes.
TEST(CheckNetworkAuthority, AcceptsTheEdgesOfEachRule) {
  struct Case {
    std::string name;
    std::function<base::Bytes()> der;
    std::vector<std::string> names;
    std::string serial;
  };
  // The serial of authority_spec as hex: sixteen bytes of 11, expected in the rows that do not set
  // their own.
  const std::string serial_16 = repeated("11", 16);
  const std::vector<Case> cases = {
      {"exactly 4096 bytes",
       [] { return testing::self_signed_of_size(authority_spec(), 4096); },
       {"office.quorvel"},
       serial_16},
      {"two network names",
       [] { return self_signed(authority_spec({"office.quorvel", "lab.quorvel"})); },
       {"office.quorvel", "lab.quorvel"},
       serial_16},
      {"dashes at either end of a label",
       [] { return self_signed(authority_spec({"-x-.quorvel"})); },
       {"-x-.quorvel"},
       serial_16},
      {"basic constraints not critical",
       [] {
         // Basic constraints may be marked not critical, whereas name constraints marked that way
         // are refused.
         return self_signed(
             with_extension(ExtensionKind::BasicConstraints, false, basic_constraints(true, 0)));
       },
       {"office.quorvel"},
       serial_16},
      {"more excluded subtrees than the two",
       [] {
         // The two full IP ranges may stand in any order and among other exclusions; the check
         // looks for them rather than comparing the list.
         return self_signed(excluding(Subtrees{dns_name("x.example"), any_ipv6(), any_ipv4()}));
       },
       {"office.quorvel"},
       serial_16},
      {"the word inside a longer organisation",
       [] { return self_signed(with_organisation("Quorvel network of office")); },
       {"office.quorvel"},
       serial_16},
      // The top bit makes DER put a zero byte in front, which does not count.
      {"serial of 16 bytes behind a zero byte",
       [] { return self_signed(with_serial(with_leading(base::Bytes(15, 0x11), 0x80))); },
       {"office.quorvel"},
       "80" + repeated("11", 15)},
      {"serial of 20 bytes",
       [] { return self_signed(with_serial(base::Bytes(20, 0x7f))); },
       {"office.quorvel"},
       repeated("7f", 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto der = c.der();
    auto checked = check_network_authority(der);
    ASSERT_TRUE(checked) << checked.error().chain_text();
    EXPECT_EQ(checked->names, c.names);
    EXPECT_EQ(checked->serial, c.serial);
    // SHA-1 gives 20 bytes, written as 40 hex digits.
    EXPECT_EQ(checked->thumbprint.size(), 40u);
  }
}

TEST(CheckNetworkAuthority, WithDomainsEveryPermittedNameMustBeOneOfThem) {
  // old.quorvel is a well-formed network name, so without a list of domains the certificate
  // passes. One permitted name outside the list is enough to refuse it, even though office.quorvel
  // matches.
  const auto der = self_signed(authority_spec({"office.quorvel", "old.quorvel"}));
  const std::vector<std::string> office = {"office.quorvel"};
  auto checked = check_network_authority(der, office);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "it allows old.quorvel, which is not this network's domain");
  // The line above fixes the literal text; this one ties the helper to it, so the later checks can
  // use the helper alone.
  EXPECT_EQ(checked.error().message(), foreign_domain_refusal("old.quorvel"));

  // Leaving the domains out skips the comparison. That is not the same as passing an empty list,
  // which the last check covers.
  EXPECT_TRUE(check_network_authority(der));
  const std::vector<std::string> both = {"old.quorvel", "office.quorvel"};
  EXPECT_TRUE(check_network_authority(der, both));
  // An empty list allows nothing; the first name is the one reported.
  auto none = check_network_authority(der, std::span<const std::string>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), foreign_domain_refusal("office.quorvel"));
}

TEST(CheckNetworkAuthority, NamesTheTopLevelLabelInItsRefusal) {
  EXPECT_EQ(only_network_names_refusal(),
            "it may only allow the network's names below ." + std::string(PRIVATE_TLD));
}

// The answer is a plain bool: an unknown admin, a foreign domain and bytes that are no certificate
// all come back as false, with no reason given.
TEST(IsCurrentAuthority, CountsAnAdminsAuthorityThatPassesWithTheDomains) {
  const auto der = self_signed(authority_spec({"office.quorvel"}));
  const EndpointId admin = testing::filled_id(1);
  const EndpointId other = testing::filled_id(2);
  const std::vector<std::string> office = {"office.quorvel"};
  const std::vector<std::string> lab = {"lab.quorvel"};
  const Authority authority{admin, der};

  // The admin may stand anywhere in the list; here another one comes first.
  EXPECT_TRUE(is_current_authority(authority, std::vector<EndpointId>{other, admin}, office));
  EXPECT_FALSE(is_current_authority(authority, {}, office));
  EXPECT_FALSE(is_current_authority(authority, std::vector<EndpointId>{other}, office));
  // The admin matches and the certificate is sound, but it permits office.quorvel while the
  // network's domain is lab.quorvel.
  EXPECT_FALSE(is_current_authority(authority, std::vector<EndpointId>{admin}, lab));
  // 3000 is an empty DER sequence, which is not a certificate. Being an admin does not make up for
  // that.
  EXPECT_FALSE(is_current_authority({admin, hex("3000")}, std::vector<EndpointId>{admin}, office));
}

} // namespace
} // namespace quorvel::proto
