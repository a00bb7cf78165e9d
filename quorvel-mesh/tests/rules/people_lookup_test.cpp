#include "quorvel/mesh/rules/people_lookup.h"

#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

TEST(People, AreFoundByTheirAddressTrimmedAndInLowerCase) {
  const Directory directory{{}, {{3, "ann@example.org", "Ann", 0}, {4, "bo@example.org", "Bo", 0}}};
  const auto found = find_person_by_email(directory.people, "  ANN@Example.org ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->number, 3u);
  EXPECT_FALSE(find_person_by_email(directory.people, "cy@example.org"));
}

} // namespace
} // namespace quorvel::mesh
