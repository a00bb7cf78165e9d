/*
 * Checks the DNS settings of a draft and refuses those that would break name lookups inside the
 * network. One check looks at the settings alone: DNS servers against the network's address
 * ranges, then domain and names against the private top-level word. The other compares new records
 * with the members of the network. Both stop at the first problem and return it as a typed
 * refusal, and neither changes its input.
 */
#include "quorvel/mesh/rules/draft/dns_draft_check.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/private_tld.h"

#include "rules/refusal.h"

#include <algorithm>
#include <string>

namespace quorvel::mesh {
namespace {

using detail::typed_refusal;

// Each kind of server keeps its address in `at.ip`, so one generic visitor serves them all. The
// result refers into `server` and lives no longer than it.
const proto::IpAddress& address_of(const proto::DnsServer& server) {
  return std::visit([](const auto& kind) -> const proto::IpAddress& { return kind.at.ip; },
                    server.value);
}

bool is_own_resolver(const proto::IpAddress& address, const Ranges& ranges) {
  if (const auto* v4 = address.v4()) {
    proto::Ipv4Address resolver = ranges.v4;
    resolver.octets[2] |= 0x0f;
    resolver.octets[3] |= 0xfe;
    return *v4 == resolver;
  }
  proto::Ipv6Address resolver = ranges.v6;
  resolver.octets[15] = 0x35;
  return *address.v6() == resolver;
}

bool is_inside_network(const proto::IpAddress& address, const Ranges& ranges) {
  if (const auto* v4 = address.v4()) {
    // The /20: the first two bytes and the high half of the third.
    return v4->octets[0] == ranges.v4.octets[0] && v4->octets[1] == ranges.v4.octets[1] &&
           (v4->octets[2] & 0xf0) == ranges.v4.octets[2];
  }
  const auto& v6 = *address.v6();
  // The first six bytes are compared, so the IPv6 network is a /48.
  return std::equal(v6.octets.begin(), v6.octets.begin() + 6, ranges.v6.octets.begin());
}

// Each of `items`' names that lies under the private top-level word lies under `suffix`.
template <class T, class NameOf>
base::Result<void> names_under_domain(const std::vector<T>& items, NameOf name_of,
                                      const std::string& suffix) {
  for (const T& item : items) {
    const std::string& name = name_of(item);
    // A name outside the private top-level word passes unchecked, since it belongs to public DNS.
    if (proto::is_private_name(name) && !proto::is_name_under(name, suffix)) {
      return typed_refusal(NOT_A_NAME_OF_NETWORK, name, suffix);
    }
  }
  return {};
}

} // namespace

// `label` is the domain used when the settings name none. The order of the checks decides which
// refusal is returned when several apply.
base::Result<void> check_dns_names_for_draft(const proto::DnsSettings& settings,
                                             const Ranges& ranges, std::string_view label) {
  const auto asks_itself = [&](const proto::DnsServer& server) -> base::Result<void> {
    // Unmapping turns an IPv4 address written in IPv6 form into plain IPv4, so that spelling is
    // compared with the IPv4 range too.
    const proto::IpAddress address = address_of(server).unmapped();
    if (is_own_resolver(address, ranges)) {
      return typed_refusal(SERVER_ASKS_ITSELF, address.to_string());
    }
    return {};
  };
  for (const proto::DnsServer& server : settings.servers) {
    if (auto checked = asks_itself(server); !checked) {
      return checked;
    }
  }
  // Servers for single domains must not be the resolver either, or it would send those questions
  // back to itself.
  for (const proto::DomainServers& domain : settings.domains) {
    for (const proto::DnsServer& server : domain.servers) {
      if (auto checked = asks_itself(server); !checked) {
        return checked;
      }
    }
  }
  if (settings.encrypted) {
    // Servers for one domain may sit inside: names of other domains still resolve without them.
    for (const proto::DnsServer& server : settings.servers) {
      if (is_inside_network(address_of(server).unmapped(), ranges)) {
        return typed_refusal(SERVER_INSIDE_NETWORK, proto::format_dns_server(server));
      }
    }
  }
  const std::string domain = settings.domain.value_or(std::string(label));
  const std::string suffix = domain + "." + std::string(proto::PRIVATE_TLD);
  // An earlier domain equal to the current one would make the same suffix both old and in use.
  for (const proto::OldDomain& old : settings.old_domains) {
    if (old.label == domain) {
      return typed_refusal(DOMAIN_IS_NOT_EARLIER, suffix);
    }
  }
  if (auto records = names_under_domain(
          settings.records, [](const proto::DnsRecord& r) -> const std::string& { return r.name; },
          suffix);
      !records) {
    return records;
  }
  return names_under_domain(
      settings.search, [](const std::string& name) -> const std::string& { return name; }, suffix);
}

// Compares with `previous` so that only new or altered records are checked. A record that was
// already there stays accepted even if its machine has since left or a device has taken its name.
base::Result<void> check_dns_name_target(const proto::DnsSettings& settings,
                                         const proto::DnsSettings& previous,
                                         std::span<const Member> members) {
  for (const proto::DnsRecord& record : settings.records) {
    const bool held = std::find(previous.records.begin(), previous.records.end(), record) !=
                      previous.records.end();
    if (held) {
      continue;
    }
    if (proto::is_private_name(record.name)) {
      // The first label is compared with the device names: for "nas.office" plus the private word
      // it is "nas". A name without a dot is taken whole.
      const std::string_view first = std::string_view(record.name).substr(0, record.name.find('.'));
      const bool taken = std::any_of(members.begin(), members.end(),
                                     [&](const Member& member) { return member.name == first; });
      if (taken) {
        return typed_refusal(NAME_OF_A_DEVICE, record.name);
      }
    }
    // Stays null for targets that name no machine, and these need no further check.
    const std::string* machine = nullptr;
    if (const auto* to = std::get_if<proto::DnsTarget::Machine>(&record.to.value)) {
      machine = &to->name;
    } else if (const auto* behind = std::get_if<proto::DnsTarget::Behind>(&record.to.value)) {
      machine = &behind->machine;
    }
    if (machine != nullptr) {
      // The name alone is not enough: a member that is not placed as a machine does not count as a
      // target.
      const bool here = std::any_of(members.begin(), members.end(), [&](const Member& member) {
        return member.name == *machine && member.place == proto::Place::Machine;
      });
      if (!here) {
        return typed_refusal(NO_MACHINE_CALLED, *machine);
      }
    }
  }
  return {};
}

} // namespace quorvel::mesh
