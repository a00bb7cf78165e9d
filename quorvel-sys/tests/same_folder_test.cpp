// Two spellings of one folder compare equal; a neighbour, a parent or a child does not.

#include "quorvel/sys/same_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::sys {
namespace {

// One pair of paths and whether they name the same folder.
struct Spellings {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameFolder, ComparesSpellingsWithoutTheDisk) {
  // Repeated and trailing slashes, "." and "x/.." make no difference, but letter case does, and a
  // relative path never equals an absolute one. "quorveld-helper" begins with the whole of
  // "quorveld", so comparing only a common prefix would fail here.
  const Spellings cases[] = {
      {"/var/lib/quorveld", "/var/lib/quorveld", true},
      {"/var/lib/quorveld", "/var/lib/quorveld/", true},
      {"/var/lib//quorveld", "/var/lib/quorveld", true},
      {"/var/lib/./quorveld", "/var/lib/quorveld/.", true},
      {"/var/lib/quorveld/../quorveld", "/var/lib/quorveld", true},
      {"state/agent/", "state/agent", true},
      {"/", "/", true},
      {"/", "//", true},
      {"/var/lib/quorveld", "/var/lib/quorveld-helper", false},
      {"/var/lib/quorveld", "/var/lib", false},
      {"/var/lib", "/var/lib/quorveld", false},
      {"/var/lib/Quorveld", "/var/lib/quorveld", false},
      {"state/agent", "/state/agent", false},
  };
  for (const Spellings& spellings : cases) {
    SCOPED_TRACE(std::string(spellings.a) + " | " + spellings.b);
    // Each pair is asked in both orders, since the answer must not depend on which path comes
    // first.
    EXPECT_EQ(is_same_folder(spellings.a, spellings.b), spellings.same);
    EXPECT_EQ(is_same_folder(spellings.b, spellings.a), spellings.same);
  }
}

} // namespace
} // namespace quorvel::sys
