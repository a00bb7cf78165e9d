/*
 * Fixes the text form of the change journal in both directions. Formatting is compared character
 * by character with the expected JSON; parsing is fed that form, looser forms of the same entries,
 * and damaged texts whose error message must name the trouble. One round trip ties the two
 * together, and the last test covers how entries with file paths compare, which the parsing cases
 * rely on.
 */
#include "quorvel/net/network/journal/journal_text.h"

#include "../../addresses.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::net {
namespace {

using testing::address;

// Two of the reading cases below parse other spellings into this same value. Each own network is a
// pair of address and prefix length, written as a two-element array.
const Change KILL_SWITCH{
    Change::KillSwitch{{true,
                        {address("192.0.2.1"), address("2001:db8::1")},
                        {{address("198.18.16.0"), 20}, {address("fd12::"), 48}}}}};

TEST(JournalText, WritesTheExactPrettyForm) {
  const std::vector<Change> changes = {
      {Change::Firewall{}},
      {Change::NameRule{}},
      KILL_SWITCH,
      {Change::ExitRoutes{{address("203.0.113.9")}}},
      {Change::ExitRoutes{{}}},
  };
  // Kinds without a payload are bare strings, the others are objects with one member named after
  // the kind, and the indent is two spaces. An empty list inside an entry stays on its line as [],
  // as does an empty journal.
  EXPECT_EQ(format_change_journal(changes).value(), R"([
  "Firewall",
  "NameRule",
  {
    "KillSwitch": {
      "lan": true,
      "allow": [
        "192.0.2.1",
        "2001:db8::1"
      ],
      "own": [
        [
          "198.18.16.0",
          20
        ],
        [
          "fd12::",
          48
        ]
      ]
    }
  },
  {
    "ExitRoutes": {
      "bypass": [
        "203.0.113.9"
      ]
    }
  },
  {
    "ExitRoutes": {
      "bypass": []
    }
  }
])");
  EXPECT_EQ(format_change_journal({}).value(), "[]");
}

TEST(JournalText, CarriesTheKindsItNeverWritesThroughUnchanged) {
  const std::string text = R"([
  {
    "File": {
      "path": "/etc/resolv.conf",
      "before": "nameserver 10.0.0.1\n",
      "after": "# Quorvel\nnameserver 198.18.31.254\n"
    }
  },
  {
    "File": {
      "path": "C:\\ProgramData\\x.txt",
      "before": null,
      "after": "é\u0001"
    }
  },
  "NameService",
  {
    "FilterToken": "4711"
  }
])";
  auto changes = parse_change_journal(text);
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->size(), 4u);
  // In the raw string the backslashes belong to the JSON, so each pair is read as one backslash
  // and the escape after é as a control character.
  const auto& file = std::get<Change::File>((*changes)[1].value);
  EXPECT_EQ(file.path, "C:\\ProgramData\\x.txt");
  // A null `before` is read as no value, not as an empty string.
  EXPECT_FALSE(file.before);
  EXPECT_EQ(file.after, "é\x01");
  EXPECT_EQ((*changes)[3], Change{Change::FilterToken{"4711"}});
  // The equality holds down to the escapes: é is written as itself, the control character as an
  // escape, and an absent `before` as null.
  EXPECT_EQ(format_change_journal(*changes).value(), text);
}

TEST(JournalText, ReadsTheOtherFormsOfAnEntry) {
  struct Case {
    const char* name;
    std::string text;
    Change want;
  } cases[] = {
      {"a payload-less kind as an object", R"([{"Firewall": null}])", {Change::Firewall{}}},
      {"members in another order, one unknown",
       R"([{"KillSwitch": {"own": [["198.18.16.0", 20], ["fd12::", 48]], "extra": [1, {}],
           "allow": ["192.0.2.1", "2001:db8::1"], "lan": true}}])",
       KILL_SWITCH},
      {"fields as an array",
       R"([{"KillSwitch": [true, ["192.0.2.1", "2001:db8::1"], [["198.18.16.0", 20], ["fd12::", 48]]]}])",
       KILL_SWITCH},
      {"a file without before",
       R"([{"File": {"after": "b", "path": "/a"}}])",
       {Change::File{"/a", std::nullopt, "b"}}},
      {"a file as an array", R"([{"File": ["/a", "x", "b"]}])", {Change::File{"/a", "x", "b"}}},
      {"white space everywhere", " \n[ \"NameRule\" ] \r\n\t", {Change::NameRule{}}},
      {"prefix lengths 0 and 255",
       R"([{"KillSwitch": {"lan": false, "allow": [], "own": [["::", 0], ["10.0.0.1", 255]]}}])",
       {Change::KillSwitch{{false, {}, {{address("::"), 0}, {address("10.0.0.1"), 255}}}}}},
  };
  // Each text holds one entry. The prefix length is not checked against the address family, so 255
  // on an IPv4 address is read as it stands.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = parse_change_journal(c.text);
    ASSERT_TRUE(changes) << changes.error().message();
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_EQ(changes->front(), c.want);
  }
}

// Arrays inside one another: a depth of 2 gives [[]].
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JournalText, RefusesADamagedJournal) {
  struct Case {
    const char* name;
    std::string text;
    // A piece the message must contain, not the whole of it; for a bad value it is often the value
    // itself, such as 256 or 8.5.
    std::string_view in_message;
  } cases[] = {
      {"cut short", R"([ "Firewall", {"KillSwitch": {"lan": tr)", "parse error"},
      {"nothing", "", "parse error"},
      {"something after the array", R"(["Firewall"] x)", "parse error"},
      {"a second array", R"([] [])", "parse error"},
      {"not an array", R"({"Firewall": null})", "expected an array"},
      {"an unknown kind", R"(["Router"])",
       "unknown variant `Router`, expected one of `File`, `Firewall`, `NameRule`, `NameService`, "
       "`KillSwitch`, `ExitRoutes`, `FilterToken`"},
      {"an unknown kind as an object", R"([{"Router": {}}])", "unknown variant `Router`"},
      {"a missing path", R"([{"File": {"after": "x"}}])", "missing field `path`"},
      {"a missing after", R"([{"File": {"path": "/a", "before": null}}])", "missing field `after`"},
      {"a missing lan", R"([{"KillSwitch": {"allow": [], "own": []}}])", "missing field `lan`"},
      {"a missing allow", R"([{"KillSwitch": {"lan": true, "own": []}}])", "missing field `allow`"},
      {"a missing own", R"([{"KillSwitch": [true, []]}])", "missing field `own`"},
      {"a missing bypass", R"([{"ExitRoutes": {}}])", "missing field `bypass`"},
      {"a member given twice", R"([{"ExitRoutes": {"bypass": [], "bypass": []}}])",
       "duplicate field `bypass`"},
      {"a kind given twice in one entry", R"([{"Firewall": null, "Firewall": null}])",
       "duplicate field `Firewall`"},
      {"not an address", R"([{"ExitRoutes": {"bypass": ["10.0.0.300"]}}])", "10.0.0.300"},
      {"a prefix of 256", R"([{"KillSwitch": {"lan": true, "allow": [], "own": [["::", 256]]}}])",
       "256"},
      {"a negative prefix", R"([{"KillSwitch": {"lan": true, "allow": [], "own": [["::", -1]]}}])",
       "-1"},
      {"a prefix that is no integer",
       R"([{"KillSwitch": {"lan": true, "allow": [], "own": [["::", 8.5]]}}])", "8.5"},
      {"a lan that is no boolean", R"([{"KillSwitch": {"lan": 1, "allow": [], "own": []}}])",
       "lan"},
      {"a payload on a payload-less kind", R"([{"NameRule": {}}])", "NameRule"},
      {"a bare kind that needs a payload", R"(["ExitRoutes"])", "ExitRoutes"},
      {"nesting of 129 levels", "[" + nested(128) + "]", "nesting deeper than 128 levels"},
      {"not UTF-8", "[\"\xff\"]", "parse error"},
  };
  // In the nesting case the outer brackets add a level: nested(128) inside them makes 129, one
  // over the limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = parse_change_journal(c.text);
    ASSERT_FALSE(changes);
    EXPECT_NE(changes.error().message().find(c.in_message), std::string::npos)
        << changes.error().message();
  }
  // 128 levels are read; what stands in them is judged as entries.
  auto deep = parse_change_journal("[" + nested(127) + "]");
  // Still an error, because an array is no entry, but a different one: nested(127) in brackets
  // makes 128 levels, which is within the limit.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message().find("nesting"), std::string::npos);
}

TEST(JournalText, RefusesToWriteAPathThatIsNotUtf8) {
  // The byte 0xff cannot occur in UTF-8, so no JSON string can hold this path; formatting returns
  // an error instead of altered text.
  const std::vector<Change> changes = {{Change::File{"/a\xff", std::nullopt, "x"}}};
  auto text = format_change_journal(changes);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(JournalText, FilePathsCompareByTheirNames) {
  EXPECT_EQ((Change::File{"C:\\a\\b", std::nullopt, "x"}),
            (Change::File{"C:/a/b", std::nullopt, "x"}));
  // Doubled slashes and single dots do not count: /a//b/./c has the same names as /a/b/c.
  EXPECT_EQ((Change::File{"/a//b/./c", "y", "x"}), (Change::File{"/a/b/c", "y", "x"}));
  // A leading slash does count, and so does the difference between no `before` and an empty one.
  EXPECT_NE((Change::File{"/a/b", std::nullopt, "x"}), (Change::File{"a/b", std::nullopt, "x"}));
  EXPECT_NE((Change::File{"/a/b", std::nullopt, "x"}), (Change::File{"/a/b", "", "x"}));
}

} // namespace
} // namespace quorvel::net
