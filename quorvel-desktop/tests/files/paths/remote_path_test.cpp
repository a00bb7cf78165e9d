// Paths and names of Windows and Unix machines as text: splitting and normalising, parents,
// trails, joining, typed paths, the checks of typed names, safe local names, the natural order
// of names and the date texts.

#include "quorvel/desktop/files/paths/remote_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using std::nullopt;
using Maybe = std::optional<std::string>;

// A letter and a colon, or two leading backslashes, make a path a Windows one, and these rows show
// that nothing after that start is looked at: "Z:anything" counts and so does a bare "\\". A digit
// before the colon, a single backslash or two forward slashes leave the path to Unix.
TEST(RemotePaths, WindowsPathsAreSharesAndDrives) {
  struct Case {
    std::string_view path;
    bool windows;
  };
  const Case cases[] = {
      {"C", false},     {"1:", false},
      {"\\x", false},   {"/c:", false},
      {"", false},      {"c:", true},
      {"\\\\", true},   {"Z:anything", true},
      {"//srv", false}, {"\\\\srv\\share", true},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(is_windows_path(each.path), each.windows) << each.path;
    // The naming rules must follow the same decision as is_windows_path, so one expected column
    // serves both functions.
    EXPECT_EQ(name_rules_of(each.path), each.windows ? NameRules::Windows : NameRules::Unix)
        << each.path;
  }
}

TEST(RemotePaths, ParsingFindsTheRootAndTheNamesOfEachForm) {
  struct Case {
    std::string_view path;
    std::string root;
    std::vector<std::string_view> parts;
    char separator;
  };
  // In "c:/data/./old/../new" the dot is dropped, old is pushed and then popped by "..", and data
  // and new remain. In "/home//u/../../.." the third ".." finds nothing left to pop and is
  // ignored, so a path cannot climb above its root. A server without a share keeps an empty share
  // between two backslashes.
  const std::vector<Case> cases = {
      {"C:", "C:\\", {}, '\\'},
      {"c:docs", "C:\\", {"docs"}, '\\'},
      {"c:/data/./old/../new", "C:\\", {"data", "new"}, '\\'},
      {"\\\\srv\\share\\\\a\\..\\b", "\\\\srv\\share\\", {"b"}, '\\'},
      {"\\\\/srv//share/a", "\\\\srv\\share\\", {"a"}, '\\'},
      {"\\\\srv", "\\\\srv\\\\", {}, '\\'},
      {"/home//u/../../..", "/", {}, '/'},
      {"a/b/../c", "", {"a", "c"}, '/'},
      {"/srv\\x", "/", {"srv\\x"}, '/'},
      {"", "", {}, '/'},
      {"..", "", {}, '/'},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    const RemotePath parsed = parse_remote_path(each.path);
    EXPECT_EQ(parsed.root, each.root);
    EXPECT_EQ(parsed.parts, each.parts);
    EXPECT_EQ(parsed.separator, each.separator);
  }
}

// A root has neither parent nor name. A lone relative name such as "docs" has a name but no
// parent, because what is left of it would be an empty path.
TEST(RemotePaths, NormalisingParentsAndLastNames) {
  struct Case {
    std::string_view path;
    std::string normal;
    Maybe parent;
    Maybe name;
  };
  // The parent of "C:\data\new" is "C:\data" without a closing backslash, but the parent of
  // "C:\data" is "C:\" with one, since the backslash belongs to the root. The same holds for a
  // share, whose root ends in a backslash.
  const std::vector<Case> cases = {
      {"c:/data/./old/../new", "C:\\data\\new", "C:\\data", "new"},
      {"\\\\srv\\share\\\\a\\..\\b", "\\\\srv\\share\\b", "\\\\srv\\share\\", "b"},
      {"/home//u/../../..", "/", nullopt, nullopt},
      {"a/b/../c", "a/c", "a", "c"},
      {"d:\\a\\..\\..", "D:\\", nullopt, nullopt},
      {"", "", nullopt, nullopt},
      {"//x", "/x", "/", "x"},
      {"docs", "docs", nullopt, "docs"},
      {"a/b", "a/b", "a", "b"},
      {"C:\\data", "C:\\data", "C:\\", "data"},
      {"/srv", "/srv", "/", "srv"},
      {"C:\\", "C:\\", nullopt, nullopt},
      {"\\\\srv\\share\\", "\\\\srv\\share\\", nullopt, nullopt},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    EXPECT_EQ(normalize_remote_path(each.path), each.normal);
    EXPECT_EQ(parent_remote_path(each.path), each.parent);
    EXPECT_EQ(remote_file_name(each.path), each.name);
  }
}

// The answer is the first name below the ancestor on the way down, not the last: from C:\a to
// C:\a\b\c it is b. Equal paths, and a descendant that lies above the ancestor, give nothing.
TEST(RemotePaths, TheChildTowardAFolderBelow) {
  struct Case {
    std::string_view ancestor;
    std::string_view descendant;
    Maybe child;
  };
  // The paths are compared after parsing, so "c:\a" matches "C:\a\b" and "C:/a/b" counts as below
  // "C:\a". "/a" and "a/b" share the name a but not the root, so they are unrelated, and Unix
  // names must match in case.
  const Case cases[] = {
      {"C:\\a", "C:\\a\\b\\c", "b"}, {"C:\\a", "C:\\a", nullopt}, {"c:\\a", "C:\\a\\b", "b"},
      {"/a", "a/b", nullopt},        {"C:\\a", "C:/a/b", "b"},    {"/a", "/A/b", nullopt},
      {"/", "/srv/x", "srv"},        {"/a/b", "/a", nullopt},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.ancestor) + " | " + std::string(each.descendant));
    EXPECT_EQ(child_toward(each.ancestor, each.descendant), each.child);
  }
}

// A crumb pairs the label to show with the full path it leads to. The label of a Windows root
// drops the closing backslash while its path keeps it, and a relative path starts with its first
// name because it has no root to show.
TEST(RemotePaths, TheTrailHasTheRootThenEveryFolder) {
  struct Case {
    std::string_view path;
    std::vector<Crumb> trail;
  };
  const std::vector<Case> cases = {
      {"/", {{"/", "/"}}},
      {"C:\\x", {{"C:", "C:\\"}, {"x", "C:\\x"}}},
      {"\\\\srv\\share\\a\\b",
       {{"\\\\srv\\share", "\\\\srv\\share\\"},
        {"a", "\\\\srv\\share\\a"},
        {"b", "\\\\srv\\share\\a\\b"}}},
      {"/home/u", {{"/", "/"}, {"home", "/home"}, {"u", "/home/u"}}},
      {"a/b", {{"a", "a"}, {"b", "a/b"}}},
      {"", {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    EXPECT_EQ(breadcrumb_trail(each.path), each.trail);
  }
}

// The folder's text is kept as written, not normalised: "C:/a/" stays with its forward slashes. In
// "/a\" the backslash is the last character of a Unix name and not a separator, so a slash is
// still added.
TEST(RemotePaths, JoiningUsesTheFoldersSeparatorOnce) {
  struct Case {
    std::string_view folder;
    std::string_view name;
    std::string joined;
  };
  const Case cases[] = {
      {"C:\\", "f", "C:\\f"},
      {"C:\\a", "f", "C:\\a\\f"},
      {"/a/", "f", "/a/f"},
      {"C:/a/", "f", "C:/a/f"},
      {"", "f", "f"},
      {"/a", "f", "/a/f"},
      {"\\\\srv\\s", "f", "\\\\srv\\s\\f"},
      {"/a\\", "f", "/a\\/f"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(join_remote_path(each.folder, each.name), each.joined) << each.folder;
  }
}

// The folder on show decides how the text is read. "\tmp" goes to the root of the current drive or
// share on Windows, but on Unix it is a plain name below /srv. A full Windows path is accepted
// even from a Unix folder, and a path starting with ~ is passed on unexpanded.
TEST(RemotePaths, ATypedPathIsResolvedAgainstTheFolderOnShow) {
  struct Case {
    std::string_view current;
    std::string_view typed;
    std::string folder;
  };
  // Spaces and then quotes are trimmed from the ends, and what is left blank means the current
  // folder. The quotes are not matched in pairs: in the last row one goes from the front and two
  // from the back, while the one inside the name stays.
  const Case cases[] = {
      {"C:\\work", "  \"D:\\x\"  ", "D:\\x"},
      {"C:\\work", "\\tmp", "C:\\tmp"},
      {"C:\\work", "/tmp", "C:\\tmp"},
      {"C:\\work", "..", "C:\\"},
      {"C:\\work", "~", "~"},
      {"C:\\work", "", "C:\\work"},
      {"C:\\work", " \t ", "C:\\work"},
      {"C:\\work", "\"\"", "C:\\work"},
      {"C:\\work", "sub/./deeper", "C:\\work\\sub\\deeper"},
      {"\\\\srv\\share\\a", "\\b", "\\\\srv\\share\\b"},
      {"/srv", "\\tmp", "/srv/\\tmp"},
      {"/srv", "/tmp/./a", "/tmp/a"},
      {"/srv", "~/notes", "~/notes"},
      {"/srv", "~\\notes", "~\\notes"},
      {"/srv", "c:\\x", "C:\\x"},
      {"/srv", "\\\\nas\\media", "\\\\nas\\media\\"},
      {"/srv", "../..", "/"},
      {"/srv", "\"my \"folder\"\"", "/srv/my \"folder"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.current) + " | " + std::string(each.typed));
    EXPECT_EQ(resolve_typed_path(each.current, each.typed), each.folder);
  }
}

// The first rule that fails gives the message, so the order matters where a name breaks several.
// Blank names, dots, separators and invisible characters are refused under both rule sets, and the
// rest only under the Windows ones. No value means that the name is accepted.
TEST(RemotePaths, ATypedNameIsCheckedInOrderWithTheMachinesRules) {
  using Why = std::optional<std::string_view>;
  const Why type_a_name = "Type a name";
  const Why has_a_meaning = "This name has a meaning of its own";
  const Why has_a_separator = "A name cannot contain / or \\";
  const Why invisible = "This name contains characters that cannot be seen";
  const Why windows_characters = "Windows does not allow : * ? \" < > | in names";
  const Why windows_name = "Windows does not allow this name";
  struct Case {
    std::string_view name;
    Why on_windows;
    Why on_unix;
  };
  // The bytes c2 85 are one control character in UTF-8, while 名 also holds bytes in the range 80
  // to 9f and must pass, so the check has to look at whole characters rather than bytes. Device
  // names are refused in any case and with an extension, but COM10 has two digits and is an
  // ordinary name.
  const Case cases[] = {
      {"   ", type_a_name, type_a_name},
      {"", type_a_name, type_a_name},
      {".", has_a_meaning, has_a_meaning},
      {"..", has_a_meaning, has_a_meaning},
      {"a/b", has_a_separator, has_a_separator},
      {"a\\b", has_a_separator, has_a_separator},
      {"tab\there", invisible, invisible},
      {"c1\xc2\x85", invisible, invisible},
      {"del\x7f", invisible, invisible},
      // The separator is found before the character Windows refuses.
      {"a:b/c", has_a_separator, has_a_separator},
      {"a:b", windows_characters, nullopt},
      {"why?", windows_characters, nullopt},
      {"say \"hi\"", windows_characters, nullopt},
      {"a|b<c>", windows_characters, nullopt},
      {"star*", windows_characters, nullopt},
      {"ends in a dot.", windows_name, nullopt},
      {"ends in a space ", windows_name, nullopt},
      {"aux.log", windows_name, nullopt},
      {"Com3", windows_name, nullopt},
      {"COM10", nullopt, nullopt},
      {" leading space", nullopt, nullopt},
      {"report.pdf", nullopt, nullopt},
      {"Ünïcödé 名前", nullopt, nullopt},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(check_file_name(each.name, NameRules::Windows), each.on_windows);
    EXPECT_EQ(check_file_name(each.name, NameRules::Unix), each.on_unix);
  }
}

// Unlike check_file_name this one repairs instead of refusing, and its result is not empty even
// for an empty name. Bad characters are replaced one for one, so ?" becomes two underscores, and
// "../../x" turns into a single name that no longer climbs.
TEST(RemotePaths, ANameIsMadeSafeAsAFileName) {
  struct Case {
    std::string_view name;
    std::string on_windows;
    std::string on_unix;
  };
  // Under the Windows rules closing dots and spaces are cut, which leaves nothing of "..." and so
  // gives "_". A device name gets an underscore in front. "aux .txt" is left alone, because the
  // part before the dot is "aux " with its space. A byte that is not valid UTF-8 passes through
  // unchanged.
  const Case cases[] = {
      {"...", "_", "..."},
      {"nul", "_nul", "nul"},
      {"con.txt", "_con.txt", "con.txt"},
      {"Lpt1", "_Lpt1", "Lpt1"},
      {"COM10", "COM10", "COM10"},
      {"a/b", "a_b", "a_b"},
      {"a\\b", "a_b", "a\\b"},
      {"a:b*c?\"d<e>f|g", "a_b_c__d_e_f_g", "a:b*c?\"d<e>f|g"},
      {"bell\a", "bell_", "bell_"},
      {"name. . ", "name", "name. . "},
      {"..", "_", "_"},
      {".", "_", "_"},
      {"", "_", "_"},
      {"../../x", ".._.._x", ".._.._x"},
      {"\xff raw byte", "\xff raw byte", "\xff raw byte"},
      {"aux .txt", "aux .txt", "aux .txt"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(safe_file_name(each.name, NameRules::Windows), each.on_windows);
    EXPECT_EQ(safe_file_name(each.name, NameRules::Unix), each.on_unix);
  }
}

// Runs of digits compare by value, so file7 comes before file10. Equal values are settled by the
// fewer leading zeros, as in file7, file07, file007. Other characters follow their codes, which
// puts capitals before small letters and é last.
TEST(RemotePaths, NamesFollowTheirNumbersInNaturalOrder) {
  // Each name before the next.
  const std::vector<std::string_view> ordered = {
      "",     "1",    "01",    "2",     "10",     "A",       "B",      "a",       "a9z",
      "a10b", "file", "file2", "file7", "file07", "file007", "file10", "file10a", "é",
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    SCOPED_TRACE(ordered[i]);
    EXPECT_EQ(natural_name_order(ordered[i], ordered[i]), std::strong_ordering::equal);
    // Checking all later names, and not just the next one, in both directions shows that the order
    // is consistent enough for sorting.
    for (std::size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_EQ(natural_name_order(ordered[i], ordered[j]), std::strong_ordering::less)
          << ordered[j];
      EXPECT_EQ(natural_name_order(ordered[j], ordered[i]), std::strong_ordering::greater)
          << ordered[j];
    }
  }
}

// The time is cut to the minute and not rounded, so 09:07:59.999 stays 09:07. The rows for 2000
// and 2100 cover the century rule: 2000 has a 29 February and 2100 has none, and counting one
// there would turn 31 December into the 30th.
TEST(RemotePaths, DatesAreWrittenInUtc) {
  struct Case {
    std::uint64_t ms;
    std::string day;
    std::string with_time;
  };
  const Case cases[] = {
      {0, "1 Jan 1970", "1 Jan 1970, 00:00 UTC"},
      // 2024-03-05 09:07:59.999, a leap year.
      {1'709'629'679'999, "5 Mar 2024", "5 Mar 2024, 09:07 UTC"},
      {951'782'400'000, "29 Feb 2000", "29 Feb 2000, 00:00 UTC"},
      {4'133'980'740'000, "31 Dec 2100", "31 Dec 2100, 23:59 UTC"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.ms);
    EXPECT_EQ(format_file_date(each.ms, DateStyle::Day), each.day);
    EXPECT_EQ(format_file_date(each.ms, DateStyle::DayAndTime), each.with_time);
  }
  // The largest time still has a date rather than a wrapped one.
  EXPECT_TRUE(format_file_date(UINT64_MAX, DateStyle::DayAndTime).ends_with(" UTC"));
}

} // namespace
} // namespace quorvel::desktop::files
