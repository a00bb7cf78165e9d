/*
 * Checks that a machine id becomes its record's name, or a fixed phrase when no record has it.
 */
#include "quorvel/desktop/machine_views/machine_names.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(Labels, AMachineIdThatMatchesNoRecordIsAMachineThatIsGone) {
  const proto::EndpointId first{};
  const proto::EndpointId second(proto::EndpointId::Array{1});
  const proto::EndpointId unknown(proto::EndpointId::Array{2});
  // Two records share an id; the earlier one gives the name.
  const MachineRecord machines[] = {{first, "Laptop"}, {second, "Build server"}, {second, "Old"}};
  EXPECT_EQ(machine_name_or_gone(machines, second), "Build server");
  EXPECT_EQ(machine_name_or_gone(machines, unknown), "a machine that is gone");
}

} // namespace
} // namespace quorvel::desktop
