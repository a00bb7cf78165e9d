/*
 * Turns the people, devices and access rules of a network into the texts, lists and open or closed
 * states that a people page needs, without drawing or keeping state. Devices are first split into
 * clients and usable machines; the clients then feed the counts, the search and, with the
 * machines, the access summary. The resulting lists hold pointers into the caller's people and
 * device arrays, so those arrays must outlive them and stay in place. Search keys are expected in
 * the form people_search_key gives them.
 */
#include "quorvel/desktop/people/people_texts.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/computers/computer_groups.h"
#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr std::uint64_t SECONDS_PER_DAY = 86'400;
constexpr std::uint64_t SECONDS_PER_HOUR = 3'600;

// "1 {one}" for exactly one, else "{n} {many}".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return count == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", count, many);
}

bool contains(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

bool is_listed(std::span<const proto::User> people, std::string_view email) {
  return std::ranges::any_of(people,
                             [&](const proto::User& person) { return person.email == email; });
}

bool owned_by(const proto::Device& device, std::string_view email) {
  return device.user && *device.user == email;
}

} // namespace

std::string people_count_line(std::size_t people, std::size_t computers) {
  if (people == 0) {
    return std::string(WHO_CAN_USE_THIS_NETWORK);
  }
  return fmt::format(fmt::runtime(PEOPLE_WITH_DEVICES), counted(people, "person", "people"),
                     counted(computers, "device", "devices"));
}

std::string invite_lifetime_text(std::uint64_t seconds) {
  if (seconds >= SECONDS_PER_DAY) {
    // Up to the last second before two full days, the invite still reads "1 day".
    return seconds < 2 * SECONDS_PER_DAY ? std::string("1 day")
                                         : fmt::format("{} days", seconds / SECONDS_PER_DAY);
  }
  // Whole hours, rounded down: 86'399 seconds reads "23 hours", and 7'199 still reads "1 hour".
  const std::uint64_t hours = seconds / SECONDS_PER_HOUR;
  return hours == 1 ? std::string("1 hour") : fmt::format("{} hours", hours);
}

std::string invite_message(const std::optional<std::string>& network_name,
                           std::string_view download_page, std::string_view code,
                           std::uint64_t validity_secs) {
  // The arguments go in as name, page, code and lifetime. With fmt::runtime the template isn't
  // checked while compiling, so a placeholder that doesn't fit them fails only at run time.
  return fmt::format(fmt::runtime(INVITE_MESSAGE),
                     network_name ? std::string_view(*network_name) : PRODUCT_NAME, download_page,
                     code, invite_lifetime_text(validity_secs));
}

std::vector<const proto::Device*> client_devices_of(std::span<const proto::Device> devices) {
  std::vector<const proto::Device*> clients;
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Client) {
      clients.push_back(&device);
    }
  }
  return clients;
}

std::vector<const proto::Device*> usable_machines_of(std::span<const proto::Device> devices) {
  std::vector<const proto::Device*> machines;
  for (const proto::Device& device : devices) {
    // An agent is left out while it is pending, or when its id cannot be read as an Ed25519 public
    // key.
    if (device.kind == proto::DeviceKind::Agent && device.status != proto::DeviceStatus::Pending &&
        crypto::Ed25519PublicKey::from_bytes(device.id.view())) {
      machines.push_back(&device);
    }
  }
  return machines;
}

std::size_t people_computer_count(std::span<const proto::User> people,
                                  std::span<const proto::Device* const> clients) {
  std::vector<const proto::Device*> listed;
  for (const proto::Device* device : clients) {
    if (device->user && is_listed(people, *device->user)) {
      listed.push_back(device);
    }
  }
  // Counts groups rather than devices: clients that group_into_computers puts together add one in
  // total, and clients whose owner isn't listed add none.
  return mesh::group_into_computers(listed).size();
}

std::string people_search_key(std::string_view search) {
  return base::lower_case(base::trim_white_space(search));
}

std::vector<PersonMatch> match_people(std::span<const proto::User> people,
                                      std::span<const proto::Device* const> clients,
                                      std::string_view key) {
  std::vector<PersonMatch> matches;
  for (const proto::User& person : people) {
    // The person's devices are gathered before the test because device names are searched too. A
    // hit on any field keeps the whole list, so one matching device brings the others along.
    PersonMatch match{&person, {}};
    for (const proto::Device* device : clients) {
      if (owned_by(*device, person.email)) {
        match.devices.push_back(device);
      }
    }
    // The name is lower-cased to meet a key that already is: a name "Office" is found by "off" but
    // not by "OFF". An empty key keeps everybody.
    const bool found = key.empty() || contains(base::lower_case(person.name), key) ||
                       contains(person.email, key) ||
                       std::ranges::any_of(match.devices, [&](const proto::Device* device) {
                         return contains(device->name, key);
                       });
    if (found) {
      matches.push_back(std::move(match));
    }
  }
  return matches;
}

std::vector<const proto::Device*> devices_of_nobody(std::span<const proto::User> people,
                                                    std::span<const proto::Device* const> clients,
                                                    std::string_view key) {
  std::vector<const proto::Device*> nobodys;
  for (const proto::Device* device : clients) {
    // A device whose user isn't in the list counts as nobody's, just like one without a user. An
    // empty key is found in every name, so it lets all of these through.
    const bool owned = device->user && is_listed(people, *device->user);
    if (!owned && contains(device->name, key)) {
      nobodys.push_back(device);
    }
  }
  return nobodys;
}

bool cards_open_by_default(std::size_t people, std::string_view key) {
  return people < PEOPLE_WITH_CARDS_CLOSED || !key.empty();
}

bool person_card_open(bool open_by_default, const std::set<std::string>& turned,
                      std::string_view email) {
  // The set holds the emails whose cards differ from the default, so this acts as an exclusive or:
  // an email in the set closes a card that is open by default and opens one that is closed. When a
  // search flips the default, the same entries mean the opposite.
  return open_by_default != turned.contains(std::string(email));
}

AccessByPerson summarize_access_by_person(const PeopleAccess& access,
                                          std::span<const proto::User> people,
                                          std::span<const proto::Device* const> clients,
                                          std::span<const proto::Device* const> machines) {
  AccessByPerson usable;
  for (const proto::User& person : people) {
    std::vector<const proto::Device*> reached;
    for (const proto::Device* machine : machines) {
      // One of the person's clients is enough, and the search stops at the first with an allow bit
      // or a port entry for this machine.
      const bool reaches = std::ranges::any_of(clients, [&](const proto::Device* device) {
        if (!owned_by(*device, person.email)) {
          return false;
        }
        const mesh::EffectiveAccess effective =
            mesh::access_between(access.rules, access.port_rules, *device, *machine);
        return effective.allow.bits != 0 || !effective.ports.empty();
      });
      if (reaches) {
        reached.push_back(machine);
      }
    }
    // Someone who reaches nothing still gets an entry; its empty list becomes an empty note in
    // access_note_text.
    usable.emplace(person.email, std::move(reached));
  }
  return usable;
}

std::string access_note_text(std::span<const proto::Device* const> usable, std::size_t machines) {
  if (usable.empty()) {
    return {};
  }
  // Two of two gives "Can use all 2 machines", while two of three, or a single machine, are named.
  // Only sizes are compared, so usable must be a subset of the machines counted, without
  // duplicates.
  if (machines > 1 && usable.size() == machines) {
    return fmt::format("Can use all {} machines", machines);
  }
  std::vector<std::string> names;
  names.reserve(usable.size());
  for (const proto::Device* machine : usable) {
    names.push_back(machine->name);
  }
  return "Can use " + kit::join_with_and(names);
}

std::optional<std::string_view> invite_form_problem(std::string_view typed_email,
                                                    bool for_existing_person,
                                                    std::span<const proto::User> people) {
  // An existing person is already in the list, so without this early exit the last check would
  // refuse a new invite to their own address.
  if (for_existing_person) {
    return std::nullopt;
  }
  if (base::trim_white_space(typed_email).empty()) {
    return ENTER_AN_EMAIL;
  }
  base::Result<std::string> email = mesh::parse_email_address(typed_email);
  if (!email) {
    return NOT_A_COMPLETE_EMAIL;
  }
  if (is_listed(people, *email)) {
    return PERSON_ALREADY_HERE;
  }
  return std::nullopt;
}

std::string invite_sent_line(std::string_view person, const std::optional<std::string>& network,
                             std::uint64_t validity_secs) {
  return fmt::format(
      "Send it to {} privately: whoever uses it first joins {} as them. It works once, within {}.",
      person, network ? std::string_view(*network) : std::string_view("the network"),
      invite_lifetime_text(validity_secs));
}

} // namespace quorvel::desktop
