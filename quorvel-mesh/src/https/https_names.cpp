/*
 * Works out from the rules document which DNS names lead to a machine itself and which lead to
 * something behind it. Both lists rest on the domains in force at `now_ms`, and hold each name
 * once in the order found. The machine is found by its id, but DNS records refer to it by name. An
 * unknown id or a device that is not a machine gives an empty list.
 */
#include "quorvel/mesh/https/https_names.h"

#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/private_tld.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace quorvel::mesh {
namespace {

// The pointer leads into `document.devices`, so it is valid only while that list stays unchanged.
const Member* machine_member(const Document& document, const proto::EndpointId& machine) {
  const auto member = std::ranges::find(document.devices, machine, &Member::id);
  if (member == document.devices.end() || member->place != proto::Place::Machine) {
    return nullptr;
  }
  return &*member;
}

bool under_one_of(const std::vector<std::string>& domains, const std::string& name) {
  return std::ranges::any_of(
      domains, [&name](const std::string& domain) { return proto::is_name_under(name, domain); });
}

void add_once(std::vector<std::string>& names, const std::string& name) {
  if (std::ranges::find(names, name) == names.end()) {
    names.push_back(name);
  }
}

} // namespace

std::vector<std::string> network_domains(const Document& document, std::uint64_t now_ms) {
  // The current domain always comes first in the list of every domain the network had.
  std::vector<std::string> domains{collect_network_https_domains(document).front()};
  for (const proto::OldDomain& old : document.dns.old_domains) {
    // The end is exclusive: an old domain whose `until_ms` equals `now_ms` is already gone.
    if (old.until_ms > now_ms) {
      add_once(domains, fmt::format("{}.{}", old.label, proto::PRIVATE_TLD));
    }
  }
  return domains;
}

std::vector<std::string> machine_own_names(const Document& document,
                                           const proto::EndpointId& machine, std::uint64_t now_ms) {
  const Member* member = machine_member(document, machine);
  if (member == nullptr) {
    return {};
  }
  const std::vector<std::string> domains = network_domains(document, now_ms);
  std::vector<std::string> names;
  // The machine's name under the current domain comes first, then under old domains, then the
  // records. This order decides what survives the cut below.
  for (const std::string& domain : domains) {
    add_once(names, member->name + "." + domain);
  }
  for (const proto::DnsRecord& record : document.dns.records) {
    const auto* to = std::get_if<proto::DnsTarget::Machine>(&record.to.value);
    if (to != nullptr && to->name == member->name && under_one_of(domains, record.name)) {
      add_once(names, record.name);
    }
  }
  // Cuts from the end. With a limit of 4, two domains and three further records, both domain names
  // and the first two records stay.
  if (names.size() > MAX_MACHINE_OWN_NAMES) {
    names.resize(MAX_MACHINE_OWN_NAMES);
  }
  return names;
}

// Unlike the machine's own names, this list is not cut to a limit.
std::vector<std::string> machine_behind_names(const Document& document,
                                              const proto::EndpointId& machine,
                                              std::uint64_t now_ms) {
  const Member* member = machine_member(document, machine);
  if (member == nullptr) {
    return {};
  }
  const std::vector<std::string> domains = network_domains(document, now_ms);
  std::vector<std::string> names;
  for (const proto::DnsRecord& record : document.dns.records) {
    const auto* behind = std::get_if<proto::DnsTarget::Behind>(&record.to.value);
    if (behind != nullptr && behind->machine == member->name &&
        under_one_of(domains, record.name)) {
      add_once(names, record.name);
    }
  }
  return names;
}

} // namespace quorvel::mesh
