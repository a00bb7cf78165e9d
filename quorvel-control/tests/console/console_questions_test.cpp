/*
 * Checks how signed_rules_summary() reduces the newest signed header and a list of devices to a
 * number, a count of signers and two flags. The helpers build ids from a single byte, so a case
 * shows at a glance which signers are among the devices.
 */
#include "quorvel/control/console/console_questions.h"

#include "../network_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvel::control {
namespace {

using testing::id_starting_with;

// The id is all that is set, which is enough to match a device to a signer.
proto::Device device_of(std::uint8_t first) {
  proto::Device device;
  device.id = id_starting_with(first);
  return device;
}

mesh::Known known_with(std::vector<proto::EndpointId> signers,
                       std::optional<proto::EndpointId> recovery) {
  proto::SignedHeader newest;
  // The header's number is free to choose; the test looks for the same 7 in each summary.
  newest.header.number = 7;
  newest.header.signers = std::move(signers);
  newest.header.recovery = recovery;
  mesh::Known known;
  known.headers.push_back(std::move(newest));
  return known;
}

TEST(SignedRulesSummary, RulesAreFragileWithFewerThanTwoSignersAmongTheDevices) {
  struct Case {
    const char* name;
    std::vector<proto::EndpointId> signers;
    std::optional<proto::EndpointId> recovery;
    std::vector<proto::Device> devices;
    bool fragile;
  };
  // In the third case device 1 comes twice and device 3 signs nothing, so three entries hold one
  // signer. A recovery key makes up for a lone signer.
  const std::vector<Case> cases = {
      {"two signers present",
       {id_starting_with(1), id_starting_with(2)},
       std::nullopt,
       {device_of(1), device_of(2)},
       false},
      {"one of two signers present",
       {id_starting_with(1), id_starting_with(2)},
       std::nullopt,
       {device_of(1)},
       true},
      {"a device listed twice counts once",
       {id_starting_with(1), id_starting_with(2)},
       std::nullopt,
       {device_of(1), device_of(1), device_of(3)},
       true},
      {"a recovery key", {id_starting_with(1)}, id_starting_with(9), {device_of(1)}, false},
      {"no signer present", {id_starting_with(1), id_starting_with(2)}, std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::Signed summary =
        signed_rules_summary(known_with(c.signers, c.recovery), c.devices);
    EXPECT_EQ(summary.number, 7u);
    // This counts the signers the header names, present or not: two, even with no devices.
    EXPECT_EQ(summary.signers, c.signers.size());
    EXPECT_EQ(summary.recovery, c.recovery.has_value());
    EXPECT_EQ(summary.fragile, c.fragile);
  }
}

} // namespace
} // namespace quorvel::control
