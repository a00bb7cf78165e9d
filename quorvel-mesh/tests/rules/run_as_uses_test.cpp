/*
 * Checks how run-as entries are pruned when machines leave, and how a machine id is turned into a
 * name to show.
 */
#include "quorvel/mesh/rules/run_as_uses.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::id_of;

TEST(RunAsEntries, OfMachinesThatGoAreDroppedInOrder) {
  const auto use = [](proto::RunAsScope scope, std::string program) {
    return proto::RunAsUse{std::move(scope), {std::move(program)}, std::nullopt};
  };
  std::vector<proto::RunAsUse> uses = {
      use({proto::RunAsScope::Machine{id_of(1)}}, "a"), use({proto::RunAsScope::All{}}, "b"),
      use({proto::RunAsScope::Machine{id_of(2)}}, "c"), use({proto::RunAsScope::Tag{"x"}}, "d"),
      use({proto::RunAsScope::Machine{id_of(3)}}, "e")};
  // Machines 1 and 3 go, which removes "a" and "e". Entry "c" stays because machine 2 is still
  // there, and "b" and "d" stay because their scopes name no machine.
  const std::vector<EndpointId> gone = {id_of(1), id_of(3)};
  drop_run_as_entries_of_machines(uses, gone);
  std::vector<std::string> left;
  for (const auto& u : uses) {
    left.push_back(u.programs[0]);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"b", "c", "d"}));
}

TEST(RunAsEntries, AMachineIsNamedByTheFirstMemberWithItsId) {
  std::vector<Member> members(3);
  members[0] = {id_of(1), "nas"};
  members[1] = {id_of(2), "printer"};
  // Repeats the id of the entry before it, so a lookup that let the last match win would fail
  // here.
  members[2] = {id_of(2), "printer again"};
  EXPECT_EQ(machine_name_or_gone(members, id_of(2)), "printer");
  EXPECT_EQ(machine_name_or_gone(members, id_of(3)), MACHINE_THAT_IS_GONE);
}

} // namespace
} // namespace quorvel::mesh
