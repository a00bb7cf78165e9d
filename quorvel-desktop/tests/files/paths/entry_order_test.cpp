// The entries a folder's list shows and their order: by name, size and time in both
// directions with folders first, the header clicks that change the order, hidden entries and
// the filter.

#include "quorvel/desktop/files/paths/entry_order.h"

#include "quorvel/base/code_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using proto::FileKind;
using Names = std::vector<std::string>;

// The shared builder for the tests' entries, which also stores the lower-cased name that goes with
// each one.
ListedEntry entry(std::string name, FileKind kind, std::uint64_t size = 0,
                  std::optional<std::uint64_t> modified = std::nullopt) {
  // Has to be computed before the name is moved into the entry below; afterwards the string would
  // have an unspecified value.
  std::string lower = base::lower_case(name);
  return ListedEntry{modified, std::move(name), std::move(lower), size, kind};
}

ListedEntry file(std::string name, std::uint64_t size = 0,
                 std::optional<std::uint64_t> modified = std::nullopt) {
  return entry(std::move(name), FileKind::File, size, modified);
}

// Folders take a size as well, so that a test can show that it plays no part in their order.
ListedEntry folder(std::string name, std::uint64_t size = 0,
                   std::optional<std::uint64_t> modified = std::nullopt) {
  return entry(std::move(name), FileKind::Dir, size, modified);
}

// The names in list order, from every starting order the entries can be given in: the order
// must not depend on where a sort algorithm starts.
Names ordered(std::vector<ListedEntry> entries, SortColumn column, bool descending) {
  // Turns the three-way comparison into the "comes before" test that the standard sort expects. It
  // must be a strict weak ordering, or the sort's behaviour is undefined.
  const auto before = [&](const ListedEntry& a, const ListedEntry& b) {
    return compare_entries(a, b, column, descending) < 0;
  };
  // next_permutation only visits every arrangement when it starts from the smallest one, so the
  // entries are first sorted by the same name comparison that the loop uses. The names must differ
  // for each arrangement to be a new one. Five entries give 120 rounds, seven give 5040, so the
  // lists should stay short.
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  Names first;
  do {
    // Sorts a copy, because the original holds the state from which the next permutation is made.
    std::vector<ListedEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(), before);
    Names names;
    for (const ListedEntry& each : sorted) {
      names.push_back(each.name);
    }
    // The first round sets the order that the later rounds are held to; an empty list means that
    // no round has finished yet.
    if (first.empty()) {
      first = names;
    }
    EXPECT_EQ(names, first);
  } while (std::next_permutation(
      entries.begin(), entries.end(),
      [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; }));
  return first;
}

TEST(EntryOrder, EachColumnOrdersBothWaysWithFoldersFirst) {
  // Case is ignored at first, so "A" comes before "b". Digit runs count as numbers, which puts
  // "file2" before "file10". "File2" and "file2" differ only in case and fall back to their bytes,
  // where the capital is smaller.
  const std::vector<ListedEntry> by_names = {folder("b"), folder("A"), file("file10"),
                                             file("File2"), file("file2")};
  // The folders' sizes, 900 and 5, would change places between the two directions if they counted.
  // "docs" stays before "src" both ways, so folders go by name in this column. The two files of 20
  // bytes check the tie.
  const std::vector<ListedEntry> by_sizes = {folder("src", 900), folder("docs", 5),
                                             file("big", 300),   file("b-same", 20),
                                             file("a-same", 20), file("small", 1)};
  // Unlike sizes, times do order folders. A file without a time is not the same as one with time
  // 0: the undated ones come before "oldest" when ascending and after it when descending, and stay
  // in name order among themselves both ways. The link at 300 sorts among the files, between 0 and
  // 500.
  const std::vector<ListedEntry> by_times = {
      folder("old", 0, 1),
      folder("new", 0, 900),
      file("undated"),
      file("also-undated"),
      file("newest", 0, 500),
      file("oldest", 0, 0),
      entry("link", FileKind::Symlink, 0, 300),
  };
  struct Case {
    const char* name;
    // A reference, so the lists above must outlive the cases; this saves a copy of a list for each
    // direction.
    const std::vector<ListedEntry>& entries;
    SortColumn column;
    bool descending;
    Names want;
  };
  const std::vector<Case> cases = {
      {"names from A", by_names, SortColumn::Name, false, {"A", "b", "File2", "file2", "file10"}},
      {"names to A, raw bytes turned too",
       by_names,
       SortColumn::Name,
       true,
       {"b", "A", "file10", "file2", "File2"}},
      {"smallest first",
       by_sizes,
       SortColumn::Size,
       false,
       {"docs", "src", "small", "a-same", "b-same", "big"}},
      {"largest first, ties from A",
       by_sizes,
       SortColumn::Size,
       true,
       {"docs", "src", "big", "a-same", "b-same", "small"}},
      {"undated before the oldest",
       by_times,
       SortColumn::Modified,
       false,
       {"old", "new", "also-undated", "undated", "oldest", "link", "newest"}},
      {"undated after the oldest",
       by_times,
       SortColumn::Modified,
       true,
       {"new", "old", "newest", "link", "oldest", "also-undated", "undated"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(ordered(each.entries, each.column, each.descending), each.want);
  }
}

// The ordering of large folders compares the names' first bytes in place; it must give the
// order of the comparison itself, here for names that part within, at and past those bytes,
// with digit runs and ends among them.
TEST(EntryOrder, SortingALargeFolderGivesTheOrderOfTheComparison) {
  // Groups of names that share a beginning and part late. In "abcdefg9" and "abcdefg10" the digit
  // run starts at the eighth byte, and 9 must come before 10 although the byte '1' is smaller than
  // '9'. "a1" and "a01" hold the same number in different spellings, and the accented names bring
  // in bytes beyond ASCII.
  const std::vector<std::string> stems = {"",
                                          "a",
                                          "a!",
                                          "a1",
                                          "a01",
                                          "a10",
                                          "ab",
                                          "ab1",
                                          "abcdefg",
                                          "abcdefgh",
                                          "abcdefgh1",
                                          "abcdefghi",
                                          "abcdefgz",
                                          "abcdefg9",
                                          "abcdefg10",
                                          "Abcdefgh",
                                          "report",
                                          "report 2",
                                          "report 10",
                                          "report10",
                                          "r\xc3\xa9sum\xc3\xa9",
                                          "r\xc3\xa9sum\xc3\xa9s",
                                          "z",
                                          "~x",
                                          ".hidden",
                                          "2024",
                                          "9",
                                          "10"};
  std::vector<ListedEntry> entries;
  std::uint64_t size = 0;
  for (const std::string& stem : stems) {
    for (const char* ending : {"", ".txt", "-copy"}) {
      const std::string name = stem + ending;
      // The empty stem with the empty ending would be a file without a name; with the other
      // endings it still gives ".txt" and "-copy".
      if (name.empty()) {
        continue;
      }
      // The small remainders make many entries tie on size, so the names have to decide. Every
      // fourth file has no time: counter 5 gives size 2 and time 5, while counter 8 gives size 2
      // and no time.
      entries.push_back(
          file(name, size % 3, size % 4 == 0 ? std::nullopt : std::optional<std::uint64_t>(size)));
      entries.push_back(folder(name + "-folder", size % 2));
      ++size;
    }
  }
  // The same name twice keeps the listing's order.
  entries.push_back(file("report.txt", 1));
  for (SortColumn column : {SortColumn::Name, SortColumn::Size, SortColumn::Modified}) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(column) << " " << descending);
      // The sort works on positions in the entries, not on the entries themselves, so one listing
      // serves all columns and directions. Each round starts again from the listing's own order.
      std::vector<std::size_t> fast(entries.size());
      for (std::size_t i = 0; i < fast.size(); ++i) {
        fast[i] = i;
      }
      std::vector<std::size_t> plain = fast;
      // A stable sort is needed for the reference order: the two "report.txt" files compare equal
      // by name, and both are undated. An unstable sort could swap them and make the two results
      // differ without a mistake in the order. By size they are told apart, 0 against 1.
      std::stable_sort(plain.begin(), plain.end(), [&](std::size_t a, std::size_t b) {
        return compare_entries(entries[a], entries[b], column, descending) < 0;
      });
      sort_entries(entries, fast, column, descending);
      EXPECT_EQ(fast, plain);
    }
  }
}

TEST(EntryOrder, OnlyTheSameNameComparesEqual) {
  const ListedEntry a = entry("report", FileKind::File, 10, 5);
  for (SortColumn column : {SortColumn::Name, SortColumn::Size, SortColumn::Modified}) {
    for (bool descending : {false, true}) {
      EXPECT_EQ(compare_entries(a, a, column, descending), std::strong_ordering::equal);
      // Size, time and kind are the same here and the names differ only in case. Were they equal,
      // their order would depend on how the listing arrived, in whichever column.
      EXPECT_NE(compare_entries(a, entry("Report", FileKind::File, 10, 5), column, descending),
                std::strong_ordering::equal);
    }
  }
}

TEST(EntryOrder, HeaderClicksTurnOrChangeTheOrder) {
  SortSetting setting;
  struct Step {
    SortColumn clicked;
    SortSetting want;
  };
  // The steps build on each other, each starting from the setting the last one left. A new column
  // starts in its own direction, descending for size and time and ascending for names; a second
  // click on it turns the order. Coming back to the name column starts ascending again, though it
  // was left descending.
  const Step steps[] = {
      {SortColumn::Size, {SortColumn::Size, true, false}},
      {SortColumn::Size, {SortColumn::Size, false, false}},
      {SortColumn::Name, {SortColumn::Name, false, false}},
      {SortColumn::Name, {SortColumn::Name, true, false}},
      {SortColumn::Modified, {SortColumn::Modified, true, false}},
      {SortColumn::Name, {SortColumn::Name, false, false}},
  };
  for (const Step& step : steps) {
    sort_by(setting, step.clicked);
    EXPECT_EQ(setting, step.want) << static_cast<int>(step.clicked);
  }
  // The last step left the names ascending. Only the column in use has an arrow.
  EXPECT_EQ(header_arrow(setting, SortColumn::Name), kit::SortArrow::Ascending);
  EXPECT_EQ(header_arrow(setting, SortColumn::Size), kit::SortArrow::None);
  sort_by(setting, SortColumn::Name);
  EXPECT_EQ(header_arrow(setting, SortColumn::Name), kit::SortArrow::Descending);
  // Turns the names back to ascending, which the full setting compared below relies on. Showing
  // hidden entries must leave column and direction as they are.
  sort_by(setting, SortColumn::Name);
  toggle_hidden(setting);
  EXPECT_EQ(setting, (SortSetting{SortColumn::Name, false, true}));
  toggle_hidden(setting);
  EXPECT_FALSE(setting.show_hidden);
}

TEST(EntryOrder, HiddenEntriesAndTheFilterDecideWhatIsListed) {
  // Two kinds of name count as hidden: those that begin with a dot and those that end in
  // ".qvpart". Plain "qvpart" has no dot before it and stays listed.
  const std::vector<ListedEntry> entries = {
      entry(".git", FileKind::Dir),
      file("report.pdf.qvpart"),
      file("x.qvpart"),
      file("qvpart"),
      file("MyDocs.txt"),
      file("doctor"),
      file("D o c"),
      file(".docker"),
      file("ÉDOC"),
  };
  struct Case {
    const char* name;
    bool show_hidden;
    std::string filter;
    Names want;
  };
  // "  Doc " becomes "doc" and is sought anywhere in the lower-cased name, so "MyDocs.txt" matches
  // while "D o c" does not, as its inner spaces count. The files here all have size 0, so the
  // filter "0" would list them if sizes were searched.
  const std::vector<Case> cases = {
      {"hidden left out", false, "", {"qvpart", "MyDocs.txt", "doctor", "D o c", "ÉDOC"}},
      {"hidden shown",
       true,
       "",
       {".git", "report.pdf.qvpart", "x.qvpart", "qvpart", "MyDocs.txt", "doctor", "D o c",
        ".docker", "ÉDOC"}},
      {"filter trimmed and lower-cased", false, "  Doc ", {"MyDocs.txt", "doctor", "ÉDOC"}},
      {"a hidden match stays hidden", true, "  Doc ", {"MyDocs.txt", "doctor", ".docker", "ÉDOC"}},
      {"spaces only filter nothing",
       false,
       " \t ",
       {"qvpart", "MyDocs.txt", "doctor", "D o c", "ÉDOC"}},
      {"lower case beyond ASCII", false, "éd", {"ÉDOC"}},
      {"names only, not sizes", false, "0", {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The filter is prepared once per case and then used for each entry; the visibility test gets
    // the trimmed, lower-cased text and not what was typed.
    const std::string filter = prepare_filter(each.filter);
    Names listed;
    for (const ListedEntry& one : entries) {
      if (entry_is_visible(one, each.show_hidden, filter)) {
        listed.push_back(one.name);
      }
    }
    EXPECT_EQ(listed, each.want);
  }
}

} // namespace
} // namespace quorvel::desktop::files
