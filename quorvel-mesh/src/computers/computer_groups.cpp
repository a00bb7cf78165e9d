/*
 * Folds the client devices of one user that look like one machine into a single entry, and words
 * how many machines can be used. Each device is compared with the first member of the groups built
 * so far, then the members of a group are ordered by role. A group in which two devices share a
 * role is taken apart again into single entries. The entries keep the caller's device pointers, so
 * the devices must outlive them.
 */
#include "quorvel/mesh/computers/computer_groups.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/ip_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quorvel::mesh {
namespace {

using proto::Device;

// Where a device ranks inside its computer: the app, the network service, then the rest (the
// command-line tool, or an app that was never seen).
int role_rank(const Device& device) {
  const std::string_view host = device.info.hostname;
  if (host.ends_with(NETWORK_SERVICE_HOST_SUFFIX)) {
    return 1;
  }
  const bool seen = device.last_seen_ms.has_value() || device.online;
  if (!host.ends_with(COMMAND_LINE_HOST_SUFFIX) && seen) {
    return 0;
  }
  return 2;
}

} // namespace

std::string computer_short_name(const Device& device) {
  std::string_view host = device.info.hostname;
  // Only a client loses a suffix; for another kind of device it is an ordinary part of the host
  // name.
  if (device.kind == proto::DeviceKind::Client) {
    if (host.ends_with(NETWORK_SERVICE_HOST_SUFFIX)) {
      host.remove_suffix(NETWORK_SERVICE_HOST_SUFFIX.size());
    } else if (host.ends_with(COMMAND_LINE_HOST_SUFFIX)) {
      host.remove_suffix(COMMAND_LINE_HOST_SUFFIX.size());
    }
  }
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0 || base::IpAddress::parse(host)) {
    return std::string(host);
  }
  return std::string(host.substr(0, dot));
}

bool is_same_computer(const Device& a, const Device& b) {
  const std::string left = computer_short_name(a);
  const std::string right = computer_short_name(b);
  return base::ascii_equal_ignoring_case(left, right) && a.info.os == b.info.os &&
         a.info.arch == b.info.arch;
}

std::vector<ComputerEntry> group_into_computers(std::span<const Device* const> devices) {
  std::vector<std::vector<const Device*>> groups;
  for (const Device* device : devices) {
    if (device->kind != proto::DeviceKind::Client) {
      continue;
    }
    std::vector<const Device*>* joined = nullptr;
    // A device without a user joins no group, so two of them with equal host names stay apart.
    if (device->user) {
      for (auto& group : groups) {
        const Device& first = *group.front();
        if (first.user == device->user && is_same_computer(first, *device)) {
          joined = &group;
          break;
        }
      }
    }
    if (joined != nullptr) {
      joined->push_back(device);
    } else {
      groups.push_back({device});
    }
  }

  std::vector<ComputerEntry> entries;
  for (auto& group : groups) {
    std::stable_sort(group.begin(), group.end(), [](const Device* a, const Device* b) {
      return role_rank(*a) < role_rank(*b);
    });
    // Equal ranks are neighbours after the sort, so one pass finds a clash: ranks 0, 1, 2 stay
    // together, while 0, 0, 1 are split.
    const bool clear =
        group.size() >= 2 &&
        std::adjacent_find(group.begin(), group.end(), [](const Device* a, const Device* b) {
          return role_rank(*a) == role_rank(*b);
        }) == group.end();
    if (clear) {
      // The name must be built before the group is moved into the entry.
      std::string name = computer_short_name(*group.front());
      entries.push_back({std::move(group), std::move(name)});
      continue;
    }
    for (const Device* device : group) {
      entries.push_back({{device}, device->name});
    }
  }
  return entries;
}

std::string usable_machines_text(std::size_t usable, std::size_t machines) {
  if (usable == 0) {
    return std::string(CAN_USE_NO_MACHINE);
  }
  // One usable machine of one falls through to the singular text; three of three take this branch.
  if (usable == machines && machines != 1) {
    return fmt::format(fmt::runtime(CAN_USE_ALL_MACHINES), machines);
  }
  return fmt::format(fmt::runtime(usable == 1 ? CAN_USE_ONE_MACHINE : CAN_USE_MACHINES), usable);
}

} // namespace quorvel::mesh
