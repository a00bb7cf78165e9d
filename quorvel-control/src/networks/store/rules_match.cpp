/*
 * Decides whether a first version of the signed rules says the same as the store's tables. The
 * tables are loaded and brought into the document's shape, then compared part by part, and the
 * first difference ends the check. A difference gives false, while an error means that a table
 * could not be read. Order does not matter for devices, people, tags or rules, which are matched
 * by id, keyed by email, compared as sets or sorted.
 */
#include "quorvel/control/networks/store/signed_rules.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/signed_document_views.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/store/rule_rows.h"

#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/port_ranges.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace quorvel::control {
namespace {

// The member's address: the range's first address with the host number's low 12 bits.
proto::Ipv4Address member_address(const mesh::Ranges& ranges, std::uint16_t host) {
  proto::Ipv4Address address = ranges.v4;
  address.octets[2] |= static_cast<std::uint8_t>((host >> 8) & 0x0f);
  address.octets[3] |= static_cast<std::uint8_t>(host & 0xff);
  return address;
}

// Puts both rule lists into one order, so that they can be compared element by element. Repeated
// rules stay in, so their number counts too.
void sort_rule_rows(std::vector<RuleRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const RuleRow& a, const RuleRow& b) {
    return std::tie(a.from_sel, a.to_sel, a.allow, a.ports) <
           std::tie(b.from_sel, b.to_sel, b.allow, b.ports);
  });
}

// Returns a pointer into the directory, or null for an unknown number. The directory gives a
// person's email; person_of looks up the same number in the document for the role.
const mesh::Entry* entry_of(const mesh::Directory& directory, std::uint32_t number) {
  const auto entry = std::find_if(directory.people.begin(), directory.people.end(),
                                  [number](const mesh::Entry& e) { return e.number == number; });
  return entry == directory.people.end() ? nullptr : &*entry;
}

const mesh::Person* person_of(const mesh::Document& document, std::uint32_t number) {
  const auto person = std::find_if(document.people.begin(), document.people.end(),
                                   [number](const mesh::Person& p) { return p.number == number; });
  return person == document.people.end() ? nullptr : &*person;
}

// The role a member's device has in the tables: a person's device is an admin's only while
// both it and its person are.
proto::MemberRole effective_role(const mesh::Document& document, const mesh::Member& member) {
  // A device without an owner keeps its own role. With an owner both must be admins, and an owner
  // the document does not list makes the device a plain member.
  if (!member.owner) {
    return member.role;
  }
  const mesh::Person* person = person_of(document, *member.owner);
  if (member.role == proto::MemberRole::Member || person == nullptr ||
      person->role == proto::MemberRole::Member) {
    return proto::MemberRole::Member;
  }
  return proto::MemberRole::Admin;
}

bool device_matches_member(const mesh::Document& document, const mesh::Directory& directory,
                           const RangesAndHosts& hosts, const proto::Device& device,
                           const mesh::Member& member) {
  if (member.name != device.name) {
    return false;
  }
  // A client device must have a place other than Machine, and any other kind must have the place
  // Machine; a mismatch either way fails.
  if ((device.kind == proto::DeviceKind::Client) != (member.place != proto::Place::Machine)) {
    return false;
  }
  if (effective_role(document, member) != device.role) {
    return false;
  }
  // Stays empty without an owner, or when the directory has no entry for one. It then matches only
  // a device that has no user.
  std::optional<std::string> owner_email;
  if (member.owner) {
    if (const mesh::Entry* entry = entry_of(directory, *member.owner)) {
      owner_email = entry->email;
    }
  }
  if (owner_email != device.user) {
    return false;
  }
  const auto address = hosts.addresses.find(device.id);
  // Either both sides have an address and it is the same, or neither has one.
  if (member.host) {
    if (address == hosts.addresses.end() ||
        address->second != member_address(document.ranges, *member.host)) {
      return false;
    }
  } else if (address != hosts.addresses.end()) {
    return false;
  }
  // Sets ignore the order of the tags and any repetition.
  return std::set<std::string>(member.tags.begin(), member.tags.end()) ==
         std::set<std::string>(device.tags.begin(), device.tags.end());
}

using PeopleByEmail = std::map<std::string, proto::User>;

PeopleByEmail people_of_document(const mesh::Document& document, const mesh::Directory& directory) {
  PeopleByEmail people;
  for (const mesh::Entry& entry : directory.people) {
    // An entry that yields no user row is left out, so the tables must not have that person
    // either.
    if (std::optional<proto::User> user = user_row_of_entry(document, entry)) {
      people[entry.email] = std::move(*user);
    }
  }
  return people;
}

} // namespace

base::Result<bool> rules_match_tables(Store& store, std::string_view network,
                                      const mesh::Known& first) {
  // Without the directory there are no emails to compare people and owners by, so the answer is
  // no.
  if (!first.directory) {
    return false;
  }
  const mesh::Document& document = first.document;
  const mesh::Directory& directory = *first.directory;

  // Waiting devices are not the network's yet; expired ones are, whatever the time.
  base::Result<std::vector<proto::Device>> listed = list_devices(store, network, 0);
  if (!listed) {
    return std::move(listed.error());
  }
  std::vector<proto::Device> devices;
  for (proto::Device& device : *listed) {
    if (device.status != proto::DeviceStatus::Pending) {
      devices.push_back(std::move(device));
    }
  }
  base::Result<RangesAndHosts> hosts = load_network_ranges_and_hosts(store, network);
  if (!hosts) {
    return std::move(hosts.error());
  }
  base::Result<std::vector<proto::Rule>> access = list_rules(store, network);
  if (!access) {
    return std::move(access.error());
  }
  base::Result<std::vector<proto::PortRule>> ports = list_port_rules(store, network);
  if (!ports) {
    return std::move(ports.error());
  }
  // Access rules carry no ports and port rules carry 0 as their permissions, so both kinds fit one
  // list that can be held against the document's rows.
  std::vector<RuleRow> table_rules;
  for (const proto::Rule& rule : *access) {
    table_rules.push_back(make_rule_row(rule.spec.from, rule.spec.to, rule.spec.allow.bits, ""));
  }
  for (const proto::PortRule& rule : *ports) {
    table_rules.push_back(
        make_rule_row(rule.spec.from, rule.spec.to, 0, proto::format_port_ranges(rule.spec.ports)));
  }
  std::vector<RuleRow> document_rules = rule_rows_of_document(document, directory);
  sort_rule_rows(table_rules);
  sort_rule_rows(document_rules);

  base::Result<std::string> name = get_network_name(store, network);
  if (!name) {
    return std::move(name.error());
  }
  if (*name != document.name) {
    return false;
  }
  if (hosts->ranges != document.ranges) {
    return false;
  }
  // These parts are not compared with anything from the tables, so a document that has any of them
  // counts as different.
  if (!document.subnets.approved.empty() || !document.subnets.rules.empty() ||
      !document.machines.empty()) {
    return false;
  }
  base::Result<StoredDnsSettings> dns = get_dns_settings(store, network);
  if (!dns) {
    return std::move(dns.error());
  }
  // As a first version carries the settings, which is also how the first version is drafted.
  if (mesh::dns_settings_as_signed(dns->settings, false) != document.dns) {
    return false;
  }
  base::Result<NetworkSettings> settings = get_network_settings(store, network);
  if (!settings) {
    return std::move(settings.error());
  }
  // The sign is tested before the cast, because a negative age would turn into a huge unsigned
  // number.
  if (settings->approve_devices != document.settings.approve_devices ||
      settings->max_device_age_secs < 0 ||
      static_cast<std::uint64_t>(settings->max_device_age_secs) !=
          document.settings.max_device_age_secs) {
    return false;
  }

  // With equal counts and unique ids, finding a member for each device also proves that the
  // document has no member left over.
  if (devices.size() != document.devices.size()) {
    return false;
  }
  for (const proto::Device& device : devices) {
    const auto member = std::find_if(document.devices.begin(), document.devices.end(),
                                     [&](const mesh::Member& m) { return m.id == device.id; });
    if (member == document.devices.end() ||
        !device_matches_member(document, directory, *hosts, device, *member)) {
      return false;
    }
  }

  base::Result<std::vector<UserRow>> users = list_users(store, network);
  if (!users) {
    return std::move(users.error());
  }
  // Keyed by email like people_of_document, so the maps are equal only when both sides have the
  // same people with the same data.
  PeopleByEmail table_people;
  for (const UserRow& user : *users) {
    table_people[user.user.email] = user.user;
  }
  if (table_people != people_of_document(document, directory)) {
    return false;
  }
  return table_rules == document_rules;
}

} // namespace quorvel::control
