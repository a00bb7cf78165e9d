/*
 * Builds the draft of version 1 of a network's rules from the state reported for that network.
 * People come first, because device owners and rule sides are looked up among them; then devices,
 * because a rule may name one; then the access and port rules whose two sides are both present.
 * One counter numbers people and rules alike, and its end value is stored in the document. A
 * person's email and name go to the directory, while the document holds only number and role.
 */
#include "quorvel/mesh/rules/draft/rules_first_version.h"

#include "quorvel/mesh/rules/people_lookup.h"
#include "quorvel/mesh/rules/rule_sides.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/saturating.h"
#include "rules/refusal.h"

#include <algorithm>
#include <optional>

namespace quorvel::mesh {
namespace {

// The host number of `address` in the network's IPv4 /20, when it has a possible one.
std::optional<std::uint16_t> host_in_range(const proto::Ipv4Address& range,
                                           const proto::Ipv4Address& address) {
  const auto value = [](const proto::Ipv4Address& a) {
    // Each octet is widened before its shift: as a plain int, an octet of 128 or more shifted by
    // 24 would reach the sign bit.
    return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) |
           (std::uint32_t{a.octets[2]} << 8) | std::uint32_t{a.octets[3]};
  };
  constexpr std::uint32_t HOST_BITS = 0xfff;
  if ((value(address) & ~HOST_BITS) != (value(range) & ~HOST_BITS)) {
    return std::nullopt;
  }
  const auto host = static_cast<std::uint16_t>(value(address) & HOST_BITS);
  // Host 0 is the range's own base address, so it is refused along with numbers above the limit.
  if (host < 1 || host > MAX_HOST_NUMBER) {
    return std::nullopt;
  }
  return host;
}

std::optional<std::uint16_t> host_of(const proto::PeerMap& map, const EndpointId& id) {
  const proto::Peer* peer = nullptr;
  // The map holds its own device apart from the peers, so a search of `peers` alone would leave
  // that one without a host number.
  if (map.me.id == id) {
    peer = &map.me;
  } else {
    const auto found = std::find_if(map.peers.begin(), map.peers.end(),
                                    [&](const proto::Peer& p) { return p.id == id; });
    peer = found == map.peers.end() ? nullptr : &*found;
  }
  if (peer == nullptr || !peer->v4) {
    return std::nullopt;
  }
  return host_in_range(map.ranges.v4, *peer->v4);
}

proto::Place place_of(const proto::Device& device, const EndpointId& self) {
  // Tested before the kind, so the device making the draft is an App even when it is reported as
  // an Agent.
  if (device.id == self) {
    return proto::Place::App;
  }
  if (device.kind == proto::DeviceKind::Agent) {
    return proto::Place::Machine;
  }
  return device.info.hostname.ends_with(NETWORK_SERVICE_HOST_SUFFIX) ? proto::Place::Service
                                                                     : proto::Place::App;
}

// When the device's membership counts as renewed: its end less the network's age limit.
std::uint64_t renewed_of(const proto::Device& device, std::uint64_t max_age_secs,
                         std::uint64_t now) {
  // A membership without an end has nothing to count back from, so it counts as renewed at this
  // moment.
  if (!device.expires_ms) {
    return now;
  }
  // The product in milliseconds would wrap here. So long an age is longer than any end time, which
  // gives 0 like the clamp below.
  if (max_age_secs > base::U64_MAX / 1000) {
    return 0;
  }
  const std::uint64_t age_ms = max_age_secs * 1000;
  // With an end at 100,000,000 ms and a limit of 86,400 s, the result is 100,000,000 - 86,400,000
  // = 13,600,000. An end earlier than the age gives 0 instead of wrapping.
  return *device.expires_ms > age_ms ? *device.expires_ms - age_ms : 0;
}

// A side the new version can keep: a person it lists, or a device that is a member.
bool side_is_here(const proto::Selector& side, const Document& document,
                  const Directory& directory) {
  if (const auto* user = std::get_if<proto::Selector::User>(&side.value)) {
    return find_person_by_email(directory.people, user->email).has_value();
  }
  if (const auto* device = std::get_if<proto::Selector::Device>(&side.value)) {
    return std::any_of(document.devices.begin(), document.devices.end(),
                       [&](const Member& member) { return member.name == device->name; });
  }
  // A side that names neither a person nor a device depends on no list, so it does not cause a
  // rule to be dropped.
  return true;
}

// `rules` with both sides here, their people by number, numbered from `next` on.
template <class RuleT>
std::vector<RuleT> carried_rules(const std::vector<RuleT>& rules, const Document& document,
                                 const Directory& directory, std::uint32_t& next) {
  std::vector<RuleT> kept;
  for (const RuleT& rule : rules) {
    // A rule with one side missing is left out without an error; it takes no number, so the kept
    // rules stay consecutive.
    if (!side_is_here(rule.spec.from, document, directory) ||
        !side_is_here(rule.spec.to, document, directory)) {
      continue;
    }
    RuleT signed_rule = rule;
    // Both sides are here, so they resolve.
    signed_rule.spec.from = *resolve_principal(directory, rule.spec.from);
    signed_rule.spec.to = *resolve_principal(directory, rule.spec.to);
    // `next` belongs to the caller and runs on across calls. After three people, two access rules
    // get 4 and 5, and the first port rule gets 6.
    signed_rule.id = next++;
    kept.push_back(std::move(signed_rule));
  }
  return kept;
}

} // namespace

base::Result<RulesDraft> build_first_rules_document(const NetworkState& network,
                                                    const EndpointId& device, std::uint64_t now) {
  RulesDraft draft;
  draft.number = 1;
  draft.time_ms = now;
  draft.by = device;
  Document& document = draft.document;
  Directory& directory = draft.directory;

  std::uint32_t next = 1;
  for (const proto::User& user : network.users) {
    // Both entries must carry the same number, as it is the only link between a person's role here
    // and their email in the directory.
    document.people.push_back({next, user.role});
    directory.people.push_back({next, user.email, user.name, user.created_ms});
    ++next;
  }
  crypto::random_bytes(directory.salt);

  const std::uint64_t max_age_secs = network.settings.settings.max_device_age_secs;
  for (const proto::Device& reported : network.devices) {
    // A pending device does not become a member, so a rule that names it is dropped later unless a
    // member has the same name.
    if (reported.status == proto::DeviceStatus::Pending) {
      continue;
    }
    Member member;
    member.id = reported.id;
    member.name = reported.name;
    member.tags = reported.tags;
    if (reported.user) {
      const std::optional<Entry> owner = find_person_by_email(directory.people, *reported.user);
      // An owner who is not among the people fails the whole draft; the device is not entered as
      // ownerless.
      if (!owner) {
        return detail::refusal(DEVICE_BELONGS_TO_NOBODY);
      }
      member.owner = owner->number;
    }
    // The reported role counts only for a device without an owner.
    member.role = member.owner ? proto::MemberRole::Admin : reported.role;
    member.place = place_of(reported, device);
    member.host = host_of(network.map, reported.id);
    member.renewed_ms = renewed_of(reported, max_age_secs, now);
    document.devices.push_back(std::move(member));
  }

  // Must follow the device loop: side_is_here looks for device names among the members entered so
  // far.
  document.access = carried_rules(network.access, document, directory, next);
  document.ports = carried_rules(network.ports, document, directory, next);

  crypto::random_bytes(document.id);
  document.name = network.name;
  document.dns = dns_settings_as_signed(network.dns, false);
  document.settings = network.settings.settings;
  if (network.settings.reports) {
    document.reports = *network.settings.reports;
  }
  document.ranges = {network.map.ranges.v4, network.map.ranges.v6};
  // The first number not given out: 6 after three people and two rules.
  document.next = next;
  return draft;
}

} // namespace quorvel::mesh
