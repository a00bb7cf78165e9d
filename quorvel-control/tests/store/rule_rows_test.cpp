/*
 * Checks how an access document becomes flat table rows: the access rules come first, then the
 * port rules, and a person's number turns into the address the directory holds for it.
 */
#include "quorvel/control/store/rule_rows.h"

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

proto::Selector person(std::string text) {
  return proto::Selector{proto::Selector::User{std::move(text)}};
}

TEST(RuleRows, DocumentRulesAsTableRowsWithPeopleByAddress) {
  mesh::Directory directory;
  directory.people = {{3, "ada@example.com", "Ada", 1}};
  mesh::Document document;
  const proto::Selector any{proto::Selector::Any{}};
  document.access = {
      {1, {person("#3"), proto::Selector{proto::Selector::Tag{"web"}}, {127}}},
      {2, {proto::Selector{proto::Selector::Role{proto::MemberRole::Admin}}, any, {3}}},
  };
  // Person 9 is not in the directory, so the row keeps user:#9. The range 22 to 22 shrinks to 22,
  // and 1 to 65535 becomes all.
  document.ports = {
      {4, {person("#9"), proto::Selector{proto::Selector::Device{"build"}}, {{22, 22}}}},
      {5, {any, any, {{1, 65535}}}},
  };
  EXPECT_EQ(rule_rows_of_document(document, directory),
            (std::vector<RuleRow>{{"user:ada@example.com", "tag:web", "", 127},
                                  {"role:admin", "*", "", 3},
                                  {"user:#9", "build", "22", 0},
                                  {"*", "*", "all", 0}}));
}

} // namespace
} // namespace quorvel::control
