/*
 * Checks two helpers that work on the sides of rules: a search through a document's rule lists for
 * a device's name, and the rewriting of a person side from an address to a directory number. The
 * first test runs a table of small edits, each applied to a fresh network; the second calls the
 * resolver with one hand-made directory.
 */
#include "quorvel/mesh/rules/rule_sides.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::Selector;
using testing::small_network;

TEST(RulesNameDevice, LooksAtEverySideThatNamesADevice) {
  const Selector nas{Selector::Device{"nas"}};
  const Selector any{Selector::Any{}};
  struct Case {
    std::string name;
    std::function<void(Document&)> add;
    bool names;
  };
  // The first case shows that the unedited network does not name nas, so a true result further
  // down comes from the one list that the case fills.
  const std::vector<Case> cases = {
      {"nothing", [](Document&) {}, false},
      {"an access rule's from", [&](Document& d) { d.access = {{1, {nas, any, {1}}}}; }, true},
      {"a port rule's to", [&](Document& d) { d.ports = {{1, {any, nas, {{1, 1}}}}}; }, true},
      {"a rule between machines", [&](Document& d) { d.machines = {{1, {any, nas, {}}}}; }, true},
      {"a subnet rule's from", [&](Document& d) { d.subnets.rules = {{1, {nas, {}, {}}}}; }, true},
      {"an exit rule's via", [&](Document& d) { d.exits.rules = {{1, {any, nas}}}; }, true},
      {"a tag of that name",
       [&](Document& d) { d.access = {{1, {{Selector::Tag{"nas"}}, any, {1}}}}; }, false},
      {"another name",
       [&](Document& d) { d.access = {{1, {{Selector::Device{"nas2"}}, any, {1}}}}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = small_network();
    c.add(document);
    EXPECT_EQ(rules_name_device(document, "nas"), c.names);
  }
}

TEST(ResolvePrincipal, NamesAPersonByNumberAndLeavesOtherSides) {
  const Directory directory{{}, {{3, "ann@example.org", "Ann", 0}, {4, "bo@example.org", "Bo", 0}}};
  auto signed_side = resolve_principal(directory, {Selector::User{"Bo@example.org"}});
  ASSERT_TRUE(signed_side);
  // Bo is person 4 in the directory, so the address becomes the text "#4"; the capital B in the
  // request shows that the lookup ignores case.
  EXPECT_EQ(*signed_side, (Selector{Selector::User{"#4"}}));
  testing::expect_refusal(resolve_principal(directory, {Selector::User{"Cy@example.org"}}),
                          "Cy@example.org is not in this network");
  // A device side stays as it is, whether or not a device has that name.
  auto device = resolve_principal(directory, {Selector::Device{"ghost"}});
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (Selector{Selector::Device{"ghost"}}));
}

} // namespace
} // namespace quorvel::mesh
