/*
 * Works out which permissions one set of access rules gives that another doesn't, and shows the
 * result per person. access_difference_by_machine compares the sets device by device and groups
 * machines with an equal gain; people_access_differences runs it on each person's devices.
 * access_group_lines turns the groups into text, which show_access_difference_rows draws.
 */
#include "quorvel/desktop/rule_views/access_difference.h"

#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/mesh/rules/rule_text.h"

#include <imgui.h>

#include <algorithm>
#include <fmt/format.h>

namespace quorvel::desktop {
namespace {

// The union of what the rules allow from `device` to `machine`.
std::uint8_t allowed(std::span<const proto::RuleSpec> rules, const proto::Device& device,
                     const proto::Device& machine) {
  // Rules can only add: bits are ORed together, so the order of the rules has no effect, and a
  // pair that no rule matches gets 0.
  std::uint8_t bits = 0;
  for (const proto::RuleSpec& rule : rules) {
    if (mesh::principal_matches(rule.from, device) && mesh::principal_matches(rule.to, machine)) {
      bits |= rule.allow.bits;
    }
  }
  return bits;
}

} // namespace

// The direction matters: the result is what `first` gives beyond `second`, so swapping the two
// yields what is lost instead. Only agents count as machines and only active clients as devices.
std::vector<AccessGroup> access_difference_by_machine(std::span<const proto::RuleSpec> first,
                                                      std::span<const proto::RuleSpec> second,
                                                      std::span<const proto::Device> devices,
                                                      std::span<const proto::Device> machines) {
  std::vector<AccessGroup> groups;
  for (const proto::Device& machine : machines) {
    if (machine.kind != proto::DeviceKind::Agent) {
      continue;
    }
    std::uint8_t gained = 0;
    for (const proto::Device& device : devices) {
      if (device.kind != proto::DeviceKind::Client ||
          device.status != proto::DeviceStatus::Active) {
        continue;
      }
      // The comparison is made per device before the union. If a laptop goes from 001 to 011 and a
      // phone from 000 to 001, the gains 010 and 001 join to 011, although the laptop already had
      // 001.
      const std::uint8_t given = allowed(first, device, machine);
      // `~` widens to int, hence the cast back. With an empty `second` nothing needs taking away,
      // which saves a search.
      gained |= second.empty()
                    ? given
                    : static_cast<std::uint8_t>(given & ~allowed(second, device, machine));
    }
    // Only the seven permissions.
    gained &= 0x7F;
    if (gained == 0) {
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(),
                              [gained](const AccessGroup& g) { return g.allow.bits == gained; });
    if (group == groups.end()) {
      groups.push_back({proto::Permissions{gained}, {}});
      // push_back may move the vector's storage, so the iterator is taken afresh.
      group = groups.end() - 1;
    }
    group->machines.push_back(machine.name);
  }
  // Orders by the numeric value of the bits, smallest first. Within a group, the machines keep the
  // order of `machines`.
  std::stable_sort(groups.begin(), groups.end(), [](const AccessGroup& a, const AccessGroup& b) {
    return a.allow.bits < b.allow.bits;
  });
  return groups;
}

std::vector<PersonAccess> people_access_differences(std::span<const PersonDevices> people,
                                                    std::span<const proto::RuleSpec> first,
                                                    std::span<const proto::RuleSpec> second,
                                                    std::span<const proto::Device> machines,
                                                    std::span<const proto::EndpointId> left_out) {
  std::vector<PersonAccess> differences;
  for (const PersonDevices& person : people) {
    // One device in `left_out` drops the whole person, not just that device.
    const bool skipped =
        std::any_of(person.devices.begin(), person.devices.end(), [&](const proto::Device& device) {
          return std::find(left_out.begin(), left_out.end(), device.id) != left_out.end();
        });
    if (skipped) {
      continue;
    }
    auto groups = access_difference_by_machine(first, second, person.devices, machines);
    if (!groups.empty()) {
      differences.push_back({person.name, std::move(groups)});
    }
  }
  return differences;
}

std::vector<std::string> access_group_lines(std::span<const AccessGroup> groups) {
  std::vector<std::string> lines;
  for (const AccessGroup& group : groups) {
    lines.push_back(fmt::format("{} on {}", describe_permissions(group.allow),
                                kit::join_with_and_more(group.machines, MOST_MACHINES_NAMED)));
  }
  return lines;
}

void show_access_difference_rows(std::span<const PersonAccess> people) {
  // People past the limit aren't drawn; the closing line gives their number.
  const std::size_t shown = std::min(people.size(), MOST_PEOPLE_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    kit::add_colored_label(people[i].name, kit::TEXT);
    ImGui::Indent();
    for (const std::string& line : access_group_lines(people[i].groups)) {
      kit::add_muted_text(line);
    }
    ImGui::Unindent();
  }
  if (people.size() > shown) {
    kit::add_muted_text(fmt::format("and {} more", people.size() - shown));
  }
}

} // namespace quorvel::desktop
