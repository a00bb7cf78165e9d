#pragma once
// What changes for people when a rule is added or removed: per person, on which machines which
// permissions one set of rules gives their devices and the other does not. For an added rule
// the first set is the rules with it and the second the rules now; for a removed rule the
// first is the rules now and the second the rules without it.
//
//     ann@example.com    shell, read on web-1, web-2 and db
//                        screen on desk

#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/permissions.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::size_t MOST_PEOPLE_SHOWN = 5;
inline constexpr std::size_t MOST_MACHINES_NAMED = 4;

// The machines that get exactly `allow`, in the order of the machine list.
struct AccessGroup {
  proto::Permissions allow;
  std::vector<std::string> machines;
  friend bool operator==(const AccessGroup&, const AccessGroup&) = default;
};

struct PersonAccess {
  std::string name;
  // By the value of `allow`, smallest first.
  std::vector<AccessGroup> groups;
  friend bool operator==(const PersonAccess&, const PersonAccess&) = default;
};

// Only active client devices of the person count, and only machines with the agent receive.
// An empty second set gives the plain access of the first.
std::vector<AccessGroup> access_difference_by_machine(std::span<const proto::RuleSpec> first,
                                                      std::span<const proto::RuleSpec> second,
                                                      std::span<const proto::Device> devices,
                                                      std::span<const proto::Device> machines);

// Per person in their order, leaving out those who gain or lose nothing and those with a device
// in `left_out` (the device whose own rule is being looked at).
std::vector<PersonAccess> people_access_differences(
    std::span<const PersonDevices> people, std::span<const proto::RuleSpec> first,
    std::span<const proto::RuleSpec> second, std::span<const proto::Device> machines,
    std::span<const proto::EndpointId> left_out = {});

// "shell, read on web-1 and web-2", one per group.
std::vector<std::string> access_group_lines(std::span<const AccessGroup> groups);

// The first five people with their lines, then "and N more" for the others.
void show_access_difference_rows(std::span<const PersonAccess> people);

} // namespace quorvel::desktop
