/*
 * Checks how a machine's HTTPS certificate is read, tied to the authority that signed it, and
 * summed up as one line of text. Test authorities sign real certificates in memory, and the tests
 * pass those bytes to the parser, the signature check and the describing function. Time is always
 * passed in as a fixed value, so no result depends on the clock. Certificates are signed with end
 * times in seconds, while the checks compare in milliseconds, so the constants come in both units.
 */
#include "quorvel/proto/https_certificate.h"

#include "message_test_support.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::authority_spec;
using testing::hex;
using testing::TestAuthority;

// 2030-03-17 17:46:40 UTC.
constexpr std::time_t ENDS_AT = 1'900'000'000;
constexpr std::uint64_t ENDS_AT_MS = 1'900'000'000'000;
// 2027-01-15 08:00:00 UTC, well inside the certificates' lifetime.
constexpr std::uint64_t CHECKED_AT_MS = 1'800'000'000'000;
// In seconds, because it goes to the signing helper: exactly 24 hours before CHECKED_AT_MS, so a
// certificate ending here is over when it is checked.
constexpr std::time_t YESTERDAY = 1'800'000'000 - 24 * 3600;

// Order matters: the names are compared as a vector and are written into the "asked for" text in
// this order.
const std::vector<std::string> MACHINE_NAMES = {"nas.office.quorvel", "files.office.quorvel"};

TEST(ParseMachineCertificate, ReadsItsDnsNamesInOrderAndItsEndTime) {
  const auto authority = TestAuthority::make(authority_spec());
  auto read = parse_machine_certificate(authority.sign_machine(MACHINE_NAMES, ENDS_AT));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(read->names, MACHINE_NAMES);
  EXPECT_EQ(read->not_after_ms, ENDS_AT_MS);
}

TEST(ParseMachineCertificate, RefusesWhatIsNotOneWholeCertificate) {
  const auto authority = TestAuthority::make(authority_spec());
  auto trailing = authority.sign_machine(MACHINE_NAMES, ENDS_AT);
  // The certificate itself stays intact, so only a check that the parser used up its whole input
  // can refuse this.
  trailing.push_back(0);
  struct Case {
    std::string name;
    base::Bytes der;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, UNREADABLE_CERTIFICATE},
      {"not DER", hex("0102"), UNREADABLE_CERTIFICATE},
      {"a byte after it", trailing, CERTIFICATE_HAS_TRAILING_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_machine_certificate(c.der);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.want);
  }
}

TEST(CertificateSignedBy, OnlyTheSigningAuthoritysKeyVerifies) {
  const auto signer = TestAuthority::make(authority_spec());
  // Made from the same spec as the signer, so nothing in the spec tells the two apart and the
  // check has to rest on the key.
  const auto other = TestAuthority::make(authority_spec());
  const auto machine = signer.sign_machine(MACHINE_NAMES, ENDS_AT);
  EXPECT_TRUE(certificate_signed_by(machine, signer.der));
  EXPECT_FALSE(certificate_signed_by(machine, other.der));
  // An empty authority gives a plain false, not a crash or an error.
  EXPECT_FALSE(certificate_signed_by(machine, {}));
  auto changed = machine;
  // A DER certificate ends with its signature value, so this flips one signature bit and leaves
  // the names and dates as they were.
  changed[changed.size() - 1] ^= 1;
  EXPECT_FALSE(certificate_signed_by(changed, signer.der));
}

class DescribeHttpsAskTest : public ::testing::Test {
protected:
  // Leaves the ask unset, so the description falls through to the certificates unless a test sets
  // one.
  Entry entry_with(std::vector<base::Bytes> certs) const {
    Entry entry;
    entry.machine = testing::filled_id(7);
    entry.certs = std::move(certs);
    entry.given_ms = 1;
    return entry;
  }

  // Takes a pointer because having no entry at all is a valid input, which gives the same text as
  // an entry without certificates.
  std::string describe(const Entry* entry) const {
    return describe_https_ask_with_dates(current_, entry, MACHINE_NAMES, CHECKED_AT_MS);
  }

  TestAuthority counted_ = TestAuthority::make(authority_spec());
  TestAuthority dropped_ = TestAuthority::make(authority_spec({"old.quorvel"}));
  // Must stay below counted_: members are initialised in declaration order, and this one copies
  // its certificate. dropped_ is left out, so what it signs must not count.
  std::vector<base::Bytes> current_ = {counted_.der};
};

TEST_F(DescribeHttpsAskTest, PendingAskWinsOverAValidCertificate) {
  auto entry = entry_with({counted_.sign_machine({"x.office.quorvel"}, ENDS_AT)});
  // An empty ask with no signature is enough: its presence alone picks this text. The names come
  // from the MACHINE_NAMES argument, not from the ask or from the certificate for
  // x.office.quorvel.
  entry.ask = SignedAsk{};
  EXPECT_EQ(describe(&entry), "asked for nas.office.quorvel, files.office.quorvel; the next "
                              "admin's app signs it");
}

TEST_F(DescribeHttpsAskTest, NamesTheFirstLiveCertificateOfACurrentAuthority) {
  const auto valid = counted_.sign_machine({"a.office.quorvel", "b.office.quorvel"}, ENDS_AT);
  // Later only by its place in most of the lists; both certificates end at the same moment, so the
  // end time cannot explain which one is chosen.
  const auto later = counted_.sign_machine({"c.office.quorvel"}, ENDS_AT);
  struct Case {
    std::string name;
    std::vector<base::Bytes> certs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one valid certificate", {valid}, "a.office.quorvel, b.office.quorvel until 2030-03-17"},
      {"an unreadable one is skipped", {hex("00"), later}, "c.office.quorvel until 2030-03-17"},
      {"an ended one is skipped",
       {counted_.sign_machine({"gone.office.quorvel"}, YESTERDAY), later},
       "c.office.quorvel until 2030-03-17"},
      {"one of an authority no longer counted is skipped",
       {dropped_.sign_machine({"old.office.quorvel"}, ENDS_AT), valid},
       "a.office.quorvel, b.office.quorvel until 2030-03-17"},
      {"list order decides", {later, valid}, "c.office.quorvel until 2030-03-17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = entry_with(c.certs);
    EXPECT_EQ(describe(&entry), c.want);
  }
}

TEST_F(DescribeHttpsAskTest, SaysNoCertificateYetWhenNoneCounts) {
  struct Case {
    std::string name;
    std::vector<base::Bytes> certs;
  };
  // The reasons a certificate is passed over, each alone in its list, so no other certificate can
  // supply a text. The bytes 30 00 are an empty DER sequence: well formed, yet no certificate.
  const std::vector<Case> cases = {
      {"no certificates", {}},
      {"its only certificate ended yesterday", {counted_.sign_machine(MACHINE_NAMES, YESTERDAY)}},
      {"signed by an authority the rules no longer count",
       {dropped_.sign_machine(MACHINE_NAMES, ENDS_AT)}},
      {"unreadable", {hex("3000")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = entry_with(c.certs);
    EXPECT_EQ(describe(&entry), NO_CERTIFICATE_YET);
  }
  EXPECT_EQ(describe(nullptr), NO_CERTIFICATE_YET);
  const auto entry = entry_with({counted_.sign_machine(MACHINE_NAMES, ENDS_AT)});
  // The same entry would count under current_; with no authorities to match against, even an
  // unexpired certificate is ignored.
  EXPECT_EQ(describe_https_ask_with_dates({}, &entry, MACHINE_NAMES, CHECKED_AT_MS),
            NO_CERTIFICATE_YET);
}

// The end is exclusive: at 1'900'000'000'000 ms the certificate is over, and one millisecond
// earlier it still counts.
TEST_F(DescribeHttpsAskTest, CertificateEndingNowHasEnded) {
  const auto entry = entry_with({counted_.sign_machine(MACHINE_NAMES, ENDS_AT)});
  EXPECT_EQ(describe_https_ask_with_dates(current_, &entry, MACHINE_NAMES, ENDS_AT_MS),
            NO_CERTIFICATE_YET);
  EXPECT_NE(describe_https_ask_with_dates(current_, &entry, MACHINE_NAMES, ENDS_AT_MS - 1),
            NO_CERTIFICATE_YET);
}

TEST(CertifiedUntilText, WritesTheUtcDateOfTheEnd) {
  struct Case {
    std::uint64_t ms;
    std::string want;
  };
  // Only the date is written and the time of day is dropped: 951'868'800'000 ms is exactly 11017
  // days of 86'400'000 ms, so one millisecond less still belongs to the leap day. The last row is
  // the final second with a four-digit year.
  const std::vector<Case> cases = {
      {0, "a until 1970-01-01"},
      // The last millisecond of a day and the first of the next.
      {951'868'799'999, "a until 2000-02-29"},
      {951'868'800'000, "a until 2000-03-01"},
      {253'402'300'799'000, "a until 9999-12-31"},
  };
  const std::vector<std::string> names = {"a"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(certified_until_text(names, c.ms), c.want);
  }
}

} // namespace
} // namespace quorvel::proto
