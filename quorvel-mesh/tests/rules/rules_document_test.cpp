/*
 * Checks the byte form of a rules document and of the directory of people that goes with it. A
 * document is a base record followed by an optional list of numbered sections; the helpers spell
 * out a small record by hand, so that tests can append section lists the encoder would not
 * produce. Encoding also takes the previous version's bytes, because some sections stay once they
 * have been written, and several tests therefore chain two encodings. The directory tests encode
 * first and expect a refusal from decoding or from the comparison with a document.
 */
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/codec.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::bytes_of;
using testing::encoded;
using testing::expect_refusal;
using testing::hex;
using testing::id_of;
using testing::small_network;
using testing::x32;

// One admin's device "a" without an owner, and nothing else.
Document tiny_document() {
  Document document;
  // Written without section 2, so read back as settings of an older writer.
  document.dns.older = true;
  document.id = bytes_of(0x11);
  document.name = "o";
  document.devices = {{id_of(1), "a", proto::Place::App, proto::MemberRole::Admin}};
  document.ranges = testing::valid_ranges();
  return document;
}

// The base record of `tiny_document`, field by field.
std::string tiny_base_hex() {
  // The base record carries no field tags, so the order here is the format: a field added, dropped
  // or moved shifts the reading of what follows. A name has its length in front, `01 6f` being one
  // byte, "o". The spaces only group the digits and stand for no bytes.
  return x32(0x11) + "016f" +                          // id, name
         "01" + x32(1) + "0161 01 00 00 00 00 00" +    // one member
         "00" + x32(0) + "00 00 00" +                  // people, directory, access, ports, next
         "c6121000 fd010203040500000000000000000000" + // ranges
         "00 00 00 00 00 00 00" +                      // the first form of the DNS settings
         "00 00" +                                     // settings
         "00 00 00";                                   // invites, removed, recovered
}

// `sections` are (kind, bytes as hex).
base::Bytes with_sections(const std::string& base_hex,
                          const std::vector<std::pair<std::uint32_t, std::string>>& sections) {
  // The list is appended just as given, with its order, repeated kinds and unknown kinds. One
  // section {1, "0000"} becomes `01 01 02 0000`: a count of one, kind 1, a length of two, then the
  // two bytes.
  base::Bytes out = hex(base_hex);
  std::vector<DocumentSection> list;
  for (const auto& [kind, bytes] : sections) {
    list.push_back({kind, hex(bytes)});
  }
  // Not a fatal check, because GoogleTest's ASSERT macros compile only in functions that return
  // void.
  EXPECT_TRUE(proto::encode_into(list, out));
  return out;
}

TEST(RulesDocument, HasItsExactBytesAndReadsBack) {
  const Document document = tiny_document();
  // Only the subnets section, which is always written: empty approvals and rules.
  const base::Bytes bytes = encoded(document);
  // The fixed bytes are needed beside the round trip below, which would still pass if writer and
  // reader changed in the same way.
  EXPECT_EQ(base::to_hex(bytes), base::to_hex(hex(tiny_base_hex() + "01 01 02 0000")));
  auto back = decode_document(bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, document);
}

// A record that ends before the section list is a whole document, not a truncated one, and what
// the sections would hold takes its defaults. For reports that means both on, so a reader that
// starts them at false fails here.
TEST(RulesDocument, BaseRecordAloneReadsWithEmptySections) {
  auto read = decode_document(hex(tiny_base_hex()));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(*read, tiny_document());
  EXPECT_TRUE(read->reports.on && read->reports.log);
  EXPECT_TRUE(read->dns.older);
}

TEST(RulesDocument, FullDocumentRoundTrips) {
  Document document = small_network();
  document.subnets.approved = {{2, id_of(2), {proto::Ipv4Address{{10, 1, 0, 0}}, 16}}};
  document.exits.approved = {{3, id_of(2)}};
  document.https = {true, true, {{id_of(1), {0x30, 0x01}}}};
  document.run_as = {0x01, 0x02};
  document.fronts = {{id_of(2), {std::string("wiki"), "3100", std::nullopt}}};
  document.pq = PostQuantum{{{id_of(1), bytes_of(0x44)}}, bytes_of(0x45), true};
  // One of the two is off on purpose: with both on they equal the defaults and would survive even
  // if the section were never written.
  document.reports = {true, false};
  document.machines = {
      {4, {{proto::Selector::Tag{"store"}}, {proto::Selector::Device{"nas"}}, {{22, 22}}}}};
  document.spent_passes = {{bytes_of(0x55), 9}};
  document.dns.domain = "office";
  document.next = 5;
  // With no previous version the values alone decide which sections are written, so a value set
  // above that fails to bring its section is lost and shows in the comparison.
  auto bytes = encode_document(document, std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  auto back = decode_document(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, document);
  // Re-encoding what was read gives the same bytes.
  auto again = encode_document(*back, *bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);
}

// A value off its default brings its section in, and the section then stays when the value goes
// back. The result of `encode_document` thus depends on two inputs, and leaving out the previous
// version would silently drop such a section.
TEST(RulesDocument, SectionsAreWrittenWhenSetOrCarriedByThePreviousVersion) {
  struct Case {
    std::string name;
    SectionKind kind;
    std::function<void(Document&)> set;
  };
  const std::vector<Case> cases = {
      {"later DNS fields", SectionKind::Dns,
       [](Document& d) {
         d.dns.only_listed = true;
       }},
      {"exits", SectionKind::Exits,
       [](Document& d) {
         d.exits.rules = {{1, {}}};
       }},
      {"run-as policy", SectionKind::RunAs,
       [](Document& d) {
         d.run_as = {1};
       }},
      {"fronts", SectionKind::Fronts,
       [](Document& d) {
         d.fronts = {{id_of(2), {{}, "80", {}}}};
       }},
      {"reports", SectionKind::Reports,
       [](Document& d) {
         d.reports.log = false;
       }},
      {"machines", SectionKind::Machines,
       [](Document& d) {
         d.machines = {{1, {}}};
       }},
      {"spent passes", SectionKind::SpentPasses,
       [](Document& d) {
         d.spent_passes = {{}};
       }},
  };
  const Document plain = small_network();
  const base::Bytes plain_bytes = encoded(plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kind = static_cast<std::uint32_t>(c.kind);
    EXPECT_FALSE(document_has_section(plain_bytes, kind));
    Document set = plain;
    c.set(set);
    const base::Bytes set_bytes = encoded(set);
    EXPECT_TRUE(document_has_section(set_bytes, kind));
    // Back to the plain values, after a version that carried the section: still written.
    auto after = encode_document(plain, set_bytes);
    ASSERT_TRUE(after);
    EXPECT_TRUE(document_has_section(*after, kind));
    // Equal documents can therefore have different bytes, so comparing bytes does not tell whether
    // two documents mean the same.
    EXPECT_NE(*after, plain_bytes);
  }
}

TEST(RulesDocument, ReportsBothOnWriteTheirSectionOnlyAfterAVersionThatHadIt) {
  Document document = small_network();
  const auto reports = static_cast<std::uint32_t>(SectionKind::Reports);
  EXPECT_FALSE(document_has_section(encoded(document), reports));
  Document off = document;
  off.reports.on = false;
  auto after = encode_document(document, encoded(off));
  ASSERT_TRUE(after);
  auto read = read_document_sections(*after);
  ASSERT_TRUE(read);
  // Fatal, because the next check indexes the second section. The first one is the subnets
  // section; the second spells out both report values as on, `01 01`, although these are the
  // defaults.
  ASSERT_EQ(read->sections.size(), 2u);
  EXPECT_EQ(read->sections[1], (DocumentSection{reports, {1, 1}}));
}

// These two kinds do not stay: once their values are unset the section goes, even right after a
// version that had it. Moving either kind into the group that stays would change the bytes of
// later versions.
TEST(RulesDocument, HttpsAndPostQuantumSectionsFollowTheirOwnValuesOnly) {
  Document document = small_network();
  document.https.known = true;
  document.pq = PostQuantum{{{id_of(1), bytes_of(3)}}, std::nullopt, false};
  const base::Bytes with_both = encoded(document);
  EXPECT_TRUE(document_has_section(with_both, static_cast<std::uint32_t>(SectionKind::Https)));
  auto without = encode_document(small_network(), with_both);
  ASSERT_TRUE(without);
  EXPECT_FALSE(document_has_section(*without, static_cast<std::uint32_t>(SectionKind::Https)));
  EXPECT_FALSE(
      document_has_section(*without, static_cast<std::uint32_t>(SectionKind::PostQuantum)));
}

TEST(RulesDocument, SectionsOfLaterProgramsAreReadPastButTheirDropIsSeen) {
  const base::Bytes newer = with_sections(tiny_base_hex(), {{1, "0000"}, {11, "ffff"}});
  auto read = decode_document(newer);
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(*read, tiny_document());
  EXPECT_TRUE(document_has_section(newer, 11));

  const base::Bytes plain = encoded(tiny_document());
  // Compared with `true` rather than given to EXPECT_TRUE, because the result is an answer or an
  // error, and an answer of false would also count as a success there.
  EXPECT_EQ(document_drops_sections(newer, plain), true);
  EXPECT_EQ(document_drops_newer_sections(newer, plain), true);
  EXPECT_EQ(document_drops_sections(plain, newer), false);
  EXPECT_EQ(document_drops_newer_sections(newer, newer), false);
  // A known section that goes away is no newer section.
  Document with_pq = tiny_document();
  with_pq.pq = PostQuantum{{{id_of(1), bytes_of(3)}}, std::nullopt, false};
  EXPECT_EQ(document_drops_sections(encoded(with_pq), plain), true);
  EXPECT_EQ(document_drops_newer_sections(encoded(with_pq), plain), false);
  // Bytes that do not read are an error, not an answer.
  EXPECT_FALSE(document_drops_sections(hex("00"), plain));
  // Here there is no error to tell apart: bytes that do not read, and no previous version at all,
  // both count as not having the section.
  EXPECT_FALSE(document_has_section(hex("00"), 1));
  EXPECT_FALSE(document_has_section(std::nullopt, 1));
}

TEST(RulesDocument, TheNextVersionHoldsOnlyTheKindsThisProgramKnows) {
  // Kind 0 is no kind of this program either; the known section 3 is written from the document.
  const base::Bytes newer =
      with_sections(tiny_base_hex(), {{12, "ab"}, {1, "0000"}, {3, "0000"}, {0, ""}, {11, "ffff"}});
  Document changed = tiny_document();
  changed.name = "p";
  auto next = encode_document(changed, newer);
  ASSERT_TRUE(next);
  auto read = read_document_sections(*next);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->base.name, "p");
  // The order of the previous list, 12, 1, 3, 0, 11, is not kept: the known kinds come out
  // ascending. Section 3 is present only because the previous version had it, since `changed` sets
  // nothing that needs it.
  const std::vector<DocumentSection> want = {{1, hex("0000")}, {3, hex("0000")}};
  EXPECT_EQ(read->sections, want);
  // So the checks of the chain see that the version drops what it could not show.
  EXPECT_EQ(document_drops_newer_sections(newer, *next), true);
}

TEST(RulesDocument, RefusesWhatDoesNotBelong) {
  struct Case {
    std::string name;
    base::Bytes bytes;
    std::string_view want;
  };
  base::Bytes trailing = with_sections(tiny_base_hex(), {{1, "0000"}});
  trailing.push_back(0);
  // Repeated kinds get the same refusal as a stray byte at the end, also for kinds this program
  // does not know. In the list cut short, `02 01 00` announces two sections but holds one, of kind
  // 1 and length 0. The oversized input is all zeros, yet its size is what gets reported.
  const std::vector<Case> cases = {
      {"two sections of one kind", with_sections(tiny_base_hex(), {{3, "0000"}, {3, "0000"}}),
       DOCUMENT_HAS_TRAILING},
      {"two sections of a later kind", with_sections(tiny_base_hex(), {{12, ""}, {12, ""}}),
       DOCUMENT_HAS_TRAILING},
      {"a byte after the section list", trailing, DOCUMENT_HAS_TRAILING},
      {"reports that are not booleans", with_sections(tiny_base_hex(), {{8, "0200"}}),
       DOCUMENT_UNREADABLE},
      {"reports of one byte", with_sections(tiny_base_hex(), {{8, "01"}}), DOCUMENT_UNREADABLE},
      {"a subnets section cut short", with_sections(tiny_base_hex(), {{1, "01"}}),
       DOCUMENT_UNREADABLE},
      {"a section list cut short", hex(tiny_base_hex() + "02 01 00"), DOCUMENT_UNREADABLE},
      {"nothing", {}, DOCUMENT_UNREADABLE},
      {"more than 3 MiB", base::Bytes(MAX_DOCUMENT_BYTES + 1, 0), DOCUMENT_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(decode_document(c.bytes), c.want);
  }
  // Reports' first two bytes are all that is read of them.
  EXPECT_TRUE(decode_document(with_sections(tiny_base_hex(), {{8, "0100ff"}})));
}

TEST(RulesDocument, OnlyTheWholeBaseRecordReadsAmongItsPrefixes) {
  const base::Bytes bytes = encoded(small_network());
  std::size_t reading = 0;
  // The loop stops one byte short of the whole document, which would read too. Among the cuts only
  // the one right behind the base record may read, since the section list can be absent but not
  // partial; even the empty cut must end in an error.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    auto read = read_document_sections(base::ByteView(bytes).first(length));
    if (read) {
      // The base record without a section list.
      EXPECT_TRUE(read->sections.empty());
      ++reading;
      continue;
    }
    EXPECT_EQ(read.error().message(), DOCUMENT_UNREADABLE);
  }
  EXPECT_EQ(reading, 1u);
}

Directory small_directory() {
  return {{}, {{testing::ADMIN_PERSON, "ann@example.org", "Ann", 5}}};
}

TEST(PeopleDirectory, RoundTripsAndFitsItsDocument) {
  auto bytes = encode_directory(small_directory());
  ASSERT_TRUE(bytes);
  // Sixteen zero bytes come first, then one entry: person 1, an address of 0x0f = 15 bytes, a name
  // of 3 bytes and the closing 5.
  EXPECT_EQ(base::to_hex(*bytes),
            base::to_hex(hex(std::string(32, '0') + "01 01 0f" +
                             base::to_hex(base::as_bytes("ann@example.org")) + "03416e6e 05")));
  auto back = decode_directory(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, small_directory());
  EXPECT_TRUE(directory_fits_document(*back, small_network()));
}

// `encode_directory` writes improper entries without complaint; the refusal comes from
// `decode_directory`. Code that writes a directory gets no warning about upper case, blanks or an
// overlong name until somebody reads it.
TEST(PeopleDirectory, RefusesWhatIsNotInItsProperForm) {
  struct Case {
    std::string name;
    std::function<void(Directory&)> change;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"an upper-case address", [](Directory& d) { d.people[0].email = "Ann@example.org"; },
       DIRECTORY_NOT_PROPER},
      {"spaces around the address", [](Directory& d) { d.people[0].email = " ann@example.org"; },
       DIRECTORY_NOT_PROPER},
      {"no address at all", [](Directory& d) { d.people[0].email = "ann"; }, DIRECTORY_NOT_PROPER},
      {"a name of 129 bytes", [](Directory& d) { d.people[0].name = std::string(129, 'n'); },
       DIRECTORY_NOT_PROPER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Directory directory = small_directory();
    c.change(directory);
    auto bytes = encode_directory(directory);
    ASSERT_TRUE(bytes);
    expect_refusal(decode_directory(*bytes), c.want);
  }
  // 128 bytes is the longest name accepted, one below the refused case above.
  Directory named = small_directory();
  named.people[0].name = std::string(128, 'n');
  EXPECT_TRUE(decode_directory(*encode_directory(named)));
  expect_refusal(decode_directory(base::Bytes(MAX_DIRECTORY_BYTES + 1, 0)), DIRECTORY_TOO_LARGE);
  expect_refusal(decode_directory(hex("00")), DIRECTORY_UNREADABLE);
}

TEST(PeopleDirectory, FitsItsDocumentOnlyWithTheSameNumbersOnceAndDistinctAddresses) {
  struct Case {
    std::string name;
    std::function<void(Directory&, Document&)> change;
    bool fits;
  };
  const Entry second{2, "bo@example.org", "Bo", 0};
  const std::vector<Case> cases = {
      {"as made", [](Directory&, Document&) {}, true},
      {"a person without an entry",
       [](Directory&, Document& doc) { doc.people.push_back({2, proto::MemberRole::Member}); },
       false},
      {"an entry without a person",
       [&](Directory& dir, Document&) { dir.people.push_back(second); }, false},
      {"a number twice",
       [&](Directory& dir, Document&) {
         dir.people.push_back(second);
         // The address stays that of `second`, so only the number is repeated.
         dir.people.back().number = testing::ADMIN_PERSON;
       },
       false},
      {"an address twice",
       [&](Directory& dir, Document& doc) {
         // Person 2 is added to the document as well, so the numbers match one to one and the
         // shared address alone spoils the fit.
         doc.people.push_back({2, proto::MemberRole::Member});
         dir.people.push_back(second);
         dir.people.back().email = dir.people[0].email;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Directory directory = small_directory();
    Document document = small_network();
    c.change(directory, document);
    auto fits = directory_fits_document(directory, document);
    if (c.fits) {
      EXPECT_TRUE(fits);
    } else {
      expect_refusal(fits, DIRECTORY_DOES_NOT_FIT);
    }
  }
}

} // namespace
} // namespace quorvel::mesh
