// The names transfers write under: the keep-both numbers, and the name a new transfer gets
// from what it moves.

#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers/transfer_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop {
namespace {

// Numbers 0 and 1 leave the name as it is, so the first numbered copy is (2). The two-part ending
// is matched without regard to case and needs a name before it: "backup.TAR.gz" keeps ".TAR.gz"
// whole, while ".tar.gz" is split at its last dot. A leading dot alone starts no extension, and a
// trailing dot counts as an empty one.
TEST(NumberedFileName, TheNumberGoesBeforeTheExtensionAndArchivesKeepTheirTwoParts) {
  struct Case {
    std::string_view name;
    std::uint32_t number;
    std::string_view expected;
  };
  const Case cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"backup.TAR.gz", 3, "backup (3).TAR.gz"},
      {"archive.tar.bak", 2, "archive (2).tar.bak"},
      {"archive.tar", 2, "archive (2).tar"},
      {".tar.gz", 2, ".tar (2).gz"},
      {"x.tar.gz", 2, "x (2).tar.gz"},
      {"README", 2, "README (2)"},
      {".profile", 2, ".profile (2)"},
      {"été.köln.txt", 4, "été.köln (4).txt"},
      {"a.", 2, "a (2)."},
      {"r.pdf", 4294967295u, "r (4294967295).pdf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numbered_file_name(c.name, c.number), c.expected) << c.name << " " << c.number;
  }
}

TEST(TransferName, WhatTheMachineCallsAFileBecomesOneNameInsideTheLocalFolder) {
  struct Case {
    TransferDirection direction;
    std::string_view expected;
  };
  using Download = TransferDirection::Download;
  using Upload = TransferDirection::Upload;
  // The byte \xff isn't valid UTF-8 and comes out as the three bytes of U+FFFD.
  const Case cases[] = {
      {{Download{"/srv/report.pdf", "/d", std::nullopt}}, "report.pdf"},
      {{Download{"/srv/..", "/d", std::nullopt}}, "_"},
      {{Download{"..", "/d", std::nullopt}}, "_"},
      {{Download{"/srv/", "/d", std::nullopt}}, "srv"},
      {{Download{"../../x", "/d", std::nullopt}}, "x"},
      {{Download{"C:\\Users\\a\\b.txt", "/d", std::nullopt}}, "b.txt"},
      {{Download{"/srv/line\nbreak", "/d", std::nullopt}}, "line_break"},
      // A name chosen in a Save-as dialog stays as chosen, but never as a path.
      {{Download{"/srv/a", "/d", "mine.txt"}}, "mine.txt"},
      {{Download{"/srv/a", "/d", "../../y"}}, ".._.._y"},
      {{Upload{"/home/me/notes.txt", "/srv"}}, "notes.txt"},
      {{Upload{"/home/me/\xff.txt", "/srv"}}, "\xef\xbf\xbd.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer_name(c.direction), c.expected) << c.expected;
  }
}

} // namespace
} // namespace quorvel::desktop
