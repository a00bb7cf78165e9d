/*
 * Checks the shortening of a string that is passed in as a path, without a scrubber or any text
 * around it. Separators come out as forward slashes, a home folder as a tilde and unknown names as
 * an ellipsis, while a known extension outlives its hidden stem.
 */
#include "quorvel/mesh/scrub/path.h"

#include "scrub_case.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

using testing::ScrubCase;

TEST(ScrubPath, KeepsKnownFoldersAndTheKindOfFile) {
  // Neighbouring unknown folders share one ellipsis: server, projects and secret give a single
  // one, and the stem of plan.docx gets its own. A known stem may carry two numbers, as in
  // report.2024.07.log, but a third hides it.
  const ScrubCase cases[] = {
      {"a Windows user's document", "C:\\Users\\ann\\Documents\\tax.pdf", "~/Documents/….pdf"},
      {"a home folder", "/home/ann/.config/x", "~/.config/…"},
      {"root's home", "/root/work", "~/…"},
      {"a home given with a tilde", "~ann/notes/today.txt", "~/…/….txt"},
      {"our own log, kept whole", "D:\\quorvel\\logs\\quorvel.old.log",
       "D:/quorvel/logs/quorvel.old.log"},
      {"a network share", "\\\\server\\projects\\secret\\plan.docx", "/…/….docx"},
      {"runs of unknown names are one", "a//b/", "…"},
      {"nothing", "", "…"},
      {"no extension is a folder", "/opt/README", "/opt/…"},
      {"a kept name last", "/var/tmp", "/var/tmp"},
      {"a piece that is no number", "/var/log/report.final.log", "/var/log/….log"},
      {"numbered pieces", "/var/log/report.2024.07.log", "/var/log/report.2024.07.log"},
      {"too many dots", "/var/log/report.2024.07.01.log", "/var/log/….log"},
      {"a random stem", "/tmp/x7Qz9Lp2Rt4Kw8Yb.log", "/tmp/….log"},
      {"the build's source folders", "/usr/include/c++/12/bits/stl_vector.h",
       "/usr/include/c++/…/bits/….h"},
      {"a label stays", "/srv/\uE000user-1\uE001/x.toml", "/…/\uE000user-1\uE001/x.toml"},
  };
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_path(c.input), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh::scrub
