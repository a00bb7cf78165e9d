/*
 * Computes the peer map for one member from the shared document: label, old domains, ranges, its
 * own entry and the peers it should know. compute_peer_map sorts the claims into members, pairs
 * each with its device entry, and lists another member when the access rules, the admin role or
 * route_peers gives a reason. The document does not supply the service marks, so they are carried
 * over from the previous map. The entries point into the member list, which therefore has to stay
 * alive and unchanged until the map is done.
 */
#include "quorvel/mesh/rules/access/peer_map_from_rules.h"

#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_label.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace quorvel::mesh {
namespace {

// The network's own ranges: an IPv4 /20 and an IPv6 /48.
constexpr unsigned OWN_V4_BITS = 20;
constexpr unsigned OWN_V6_BITS = 48;
// The twelve bits a /20 leaves for the host, 0 to 4095.
constexpr std::uint16_t HOST_BITS = 0x0fff;

// `member` points into a vector held elsewhere; growing that vector would leave it dangling.
struct MemberEntry {
  const Member* member;
  proto::Device device;
};

bool belongs_to_person(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Client;
}

bool has_expired(const proto::Device& device) {
  return device.status == proto::DeviceStatus::Expired;
}

// Equal subnets count as within. A /24 can lie in a /16 but not the reverse, which the length test
// rules out before the outer prefix is compared.
bool lies_within(const proto::Subnet& inner, const proto::Subnet& outer) {
  return inner.address.family() == outer.address.family() && inner.length >= outer.length &&
         proto::same_prefix(inner.address.octets(), outer.address.octets(), outer.length);
}

// Subnets inside the private network's own ranges are reached directly, not through a machine.
bool lies_in_own_ranges(const Ranges& ranges, const proto::Subnet& subnet) {
  return lies_within(subnet, {base::IpAddress(ranges.v4), OWN_V4_BITS}) ||
         lies_within(subnet, {base::IpAddress(ranges.v6), OWN_V6_BITS});
}

const MemberEntry* find_entry(const std::vector<MemberEntry>& entries, const EndpointId& id) {
  const auto found =
      std::ranges::find_if(entries, [&](const MemberEntry& e) { return e.member->id == id; });
  return found == entries.end() ? nullptr : &*found;
}

// The peers this device's routes need whatever the rules for ports say: as a client (not
// expired), the machines carrying the subnets its subnet rules reach and the exits its exit
// rules let it use; as a machine, the devices whose subnet rules reach a subnet approved
// behind it, and those whose exit rules let them use it while it is an approved exit.
std::unordered_set<EndpointId> route_peers(const Document& document,
                                           const std::vector<MemberEntry>& entries,
                                           const MemberEntry& self) {
  // A set, because several rules or approvals can lead to the same member.
  std::unordered_set<EndpointId> needed;
  const EndpointId& me = self.member->id;
  if (belongs_to_person(self.device)) {
    if (has_expired(self.device)) {
      return needed;
    }
    for (const SubnetRule& rule : document.subnets.rules) {
      if (!principal_matches(rule.spec.from, self.device)) {
        continue;
      }
      for (const Approval& approval : document.subnets.approved) {
        // The rule's whole target must lie inside the approved subnet; a rule for a /16 does not
        // reach the carrier of a /24 within it.
        if (lies_within(rule.spec.to, approval.subnet) &&
            !lies_in_own_ranges(document.ranges, approval.subnet)) {
          // No check that the machine is still a member: compute_peer_map only looks up ids of
          // entries it has, so a stale one changes nothing.
          needed.insert(approval.machine);
        }
      }
    }
    for (const ExitApproval& exit : document.exits.approved) {
      // Here the device entry is needed, since the rule's `via` is matched against it; an approval
      // for a machine that is gone is skipped.
      const MemberEntry* machine = find_entry(entries, exit.machine);
      if (machine == nullptr) {
        continue;
      }
      if (std::ranges::any_of(document.exits.rules, [&](const ExitRule& rule) {
            return principal_matches(rule.spec.from, self.device) &&
                   principal_matches(rule.spec.via, machine->device);
          })) {
        needed.insert(exit.machine);
      }
    }
  } else {
    // From the machine's side the walk runs backwards: the approvals naming it, the rules whose
    // target lies inside them, then the members those rules start from.
    for (const Approval& approval : document.subnets.approved) {
      if (approval.machine != me) {
        continue;
      }
      for (const SubnetRule& rule : document.subnets.rules) {
        if (!lies_within(rule.spec.to, approval.subnet)) {
          continue;
        }
        for (const MemberEntry& other : entries) {
          if (other.member->id != me && principal_matches(rule.spec.from, other.device)) {
            needed.insert(other.member->id);
          }
        }
      }
    }
    // Settled once before the loop; when false, the loop below passes over each rule.
    const bool is_exit = std::ranges::any_of(
        document.exits.approved, [&](const ExitApproval& exit) { return exit.machine == me; });
    for (const ExitRule& rule : document.exits.rules) {
      if (!is_exit || !principal_matches(rule.spec.via, self.device)) {
        continue;
      }
      for (const MemberEntry& other : entries) {
        if (other.member->id != me && principal_matches(rule.spec.from, other.device)) {
          needed.insert(other.member->id);
        }
      }
    }
  }
  return needed;
}

// Fills in identity and address only. A member without a host number keeps the default v4, and
// ports and service are left to the caller.
proto::Peer peer_of(const Document& document, const Member& member) {
  proto::Peer peer;
  peer.id = member.id;
  peer.name = member.name;
  if (member.host) {
    peer.v4 = host_address_in_range(document.ranges.v4, *member.host);
  }
  return peer;
}

} // namespace

// Puts the low twelve bits of `host` into the range. Host 0x1123 is cut to 0x123: 1 is or-ed into
// the third octet and the fourth becomes 0x23, that is 35. The low four bits of the range's third
// octet must be zero, or they would mix with the host's; its fourth octet is ignored.
proto::Ipv4Address host_address_in_range(const proto::Ipv4Address& range, std::uint16_t host) {
  const std::uint16_t number = host & HOST_BITS;
  proto::Ipv4Address address = range;
  address.octets[2] = static_cast<std::uint8_t>(range.octets[2] | (number >> 8));
  address.octets[3] = static_cast<std::uint8_t>(number & 0xff);
  return address;
}

proto::PeerMap compute_peer_map(const Known& known, const proto::PeerMap& previous,
                                const EndpointId& me, std::uint64_t now) {
  const Document& document = known.document;
  // Collected up front by id, so the marks survive even when the order of the peers changes.
  std::unordered_set<EndpointId> serving;
  for (const proto::Peer& peer : previous.peers) {
    if (peer.service) {
      serving.insert(peer.id);
    }
  }
  proto::PeerMap map;
  // A domain set in the document wins; otherwise the label is derived from the network's name.
  map.label = document.dns.domain ? *document.dns.domain : proto::dns_label_of_name(document.name);
  for (const proto::OldDomain& old : document.dns.old_domains) {
    // An old domain ends at its time: one with until_ms equal to `now` is already left out.
    if (old.until_ms > now) {
      map.old.push_back(old);
    }
  }
  map.ranges = {document.ranges.v4, document.ranges.v6};
  // Stands as the answer when this member is not found below; otherwise it is replaced by a fresh
  // entry.
  map.me = previous.me;

  const std::vector<Member> members = sort_claims_into_members(known, now);
  std::vector<MemberEntry> entries;
  entries.reserve(members.size());
  for (const Member& member : members) {
    entries.push_back({&member, make_device_entry(document, member, now)});
  }
  // Points into `entries`, so nothing may be added to that vector from here on.
  const MemberEntry* self = find_entry(entries, me);
  if (self == nullptr) {
    return map;
  }
  map.me = peer_of(document, *self->member);
  map.me.service = previous.me.service;
  // An expired device still gets its own entry, the label and the ranges, but no peers.
  if (has_expired(self->device)) {
    return map;
  }
  const std::unordered_set<EndpointId> needed = route_peers(document, entries, *self);
  const bool client = belongs_to_person(self->device);
  // The role counts only on a client; a machine's role does not make it see everyone.
  const bool admin = client && self->device.role == proto::MemberRole::Admin;
  for (const MemberEntry& other : entries) {
    // Members without a name are left out, even for an admin.
    if (other.member->id == me || other.member->name.empty()) {
      continue;
    }
    EffectiveAccess access;
    // access_between expects the client first, so a machine asks with the pair swapped. It keeps
    // only the ports, so a client's permissions alone do not list that client on the machine. Two
    // clients or two machines get nothing from this step.
    if (client) {
      access = access_between(document.access, document.ports, self->device, other.device);
    } else {
      access.ports =
          access_between(document.access, document.ports, other.device, self->device).ports;
    }
    // Being listed opens no ports: a peer present only for the admin role, a permission or a route
    // carries an empty port list.
    const bool listed = admin || !access.ports.empty() || access.allow.bits != 0 ||
                        needed.contains(other.member->id);
    if (!listed) {
      continue;
    }
    proto::Peer peer = peer_of(document, *other.member);
    peer.ports = std::move(access.ports);
    // A peer absent from the previous map starts without the service mark.
    peer.service = serving.contains(peer.id);
    map.peers.push_back(std::move(peer));
  }
  return map;
}

} // namespace quorvel::mesh
