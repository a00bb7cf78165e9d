/*
 * Checks the order in which people are listed: by trimmed, lower-cased name, or by address where
 * the name is blank. The cases give the input order and the expected order of addresses.
 */
#include "quorvel/desktop/people/people_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

proto::User person(std::string name, std::string email) {
  proto::User user;
  user.name = std::move(name);
  user.email = std::move(email);
  return user;
}

// People are told apart by address, as two of them may have the same name once lower-cased.
std::vector<std::string> emails(const std::vector<proto::User>& people) {
  std::vector<std::string> out;
  for (const proto::User& user : people) {
    out.push_back(user.email);
  }
  return out;
}

TEST(PeopleOrder, SortsByLowerCaseLabelKeepingTheControlPlanesOrderAmongEquals) {
  struct Case {
    const char* name;
    std::vector<proto::User> people;
    std::vector<std::string> order;
  };
  // Trimming covers Unicode spaces such as U+3000 and U+00A0, but the address is not trimmed: "
  // c@x" comes before "b@x" because a space sorts below letters. Bytes decide the order, so "é",
  // which begins with 0xC3 in UTF-8, comes after "z" at 0x7A. "Sam" and "sam" count as equal, so
  // s2@x stays ahead of s1@x.
  const Case cases[] = {
      {"case does not count",
       {person("carol", "c@x"), person("Bob", "b@x"), person("alice", "a@x")},
       {"a@x", "b@x", "c@x"}},
      {"a blank name falls back to the address, a padded name is trimmed",
       {person("\t Zoe \u3000", "z@x"), person(" \u00a0 ", "mia@x"), person("", "kim@x")},
       {"kim@x", "mia@x", "z@x"}},
      {"the address is taken as stored", {person("", "b@x"), person("", " c@x")}, {" c@x", "b@x"}},
      {"equal names keep their order",
       {person("Sam", "s2@x"), person("sam", "s1@x"), person("Al", "a@x")},
       {"a@x", "s2@x", "s1@x"}},
      {"a prefix sorts first",
       {person("Anna", "anna@x"), person("Ann", "ann@x")},
       {"ann@x", "anna@x"}},
      {"letters outside ASCII sort by their lower-case bytes",
       {person("\u00c9mile", "e@x"), person("Zoe", "z@x"), person("eve", "v@x")},
       {"v@x", "z@x", "e@x"}},
      // "İ" lowers to "i" and a combining dot, whose bytes sort after "z"; the one-letter
      // mapping to "i" would put it first.
      {"the full lower-case mapping",
       {person("\u0130x", "dot@x"), person("Iz", "iz@x")},
       {"iz@x", "dot@x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emails(sort_people_for_list(c.people)), c.order);
  }
}

} // namespace
} // namespace quorvel::desktop
