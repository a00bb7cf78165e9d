/*
 * Builds the device entry for a member of the rules, with its role, owner and expiry, and decides
 * from it whether a peer is an admin device at a given time. For that the peer must be among the
 * signers of the newest header and also be a member whose entry has not expired.
 */
#include "quorvel/mesh/rules/member_devices.h"

#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/base/saturating.h"

#include <algorithm>
#include <string>

namespace quorvel::mesh {

proto::Device make_device_entry(const Document& document, const Member& member, std::uint64_t now) {
  proto::Device device;
  device.id = member.id;
  device.name = member.name;
  device.kind =
      member.place == proto::Place::Machine ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  device.role = member.role;
  // The owner's present role limits the device's: if the owner is gone from the document or is a
  // plain member, so is the device, whatever its own record says. Owner 7 is written as "#7", the
  // form that `resolve_principal` gives to user sides.
  if (member.owner) {
    const auto owner = std::find_if(document.people.begin(), document.people.end(),
                                    [&](const Person& p) { return p.number == *member.owner; });
    if (owner == document.people.end() || owner->role == proto::MemberRole::Member) {
      device.role = proto::MemberRole::Member;
    }
    device.user = "#" + std::to_string(*member.owner);
  }
  device.tags = member.tags;
  // An age of 0 switches expiry off, and machines have none. With 60 seconds, a device renewed at
  // 1000 ms expires at 61000 ms and counts as expired from that very millisecond. Saturating
  // arithmetic keeps a huge age from wrapping round to an early expiry.
  const std::uint64_t age_secs = document.settings.max_device_age_secs;
  if (age_secs != 0 && member.place != proto::Place::Machine) {
    device.expires_ms =
        base::saturating_add(member.renewed_ms, base::saturating_mul(age_secs, 1000));
  }
  device.status = device.expires_ms && now >= *device.expires_ms ? proto::DeviceStatus::Expired
                                                                 : proto::DeviceStatus::Active;
  return device;
}

bool peer_is_current_admin_device(const Known& known, const EndpointId& peer, std::uint64_t now) {
  const auto& signers = known.newest().header.signers;
  if (std::find(signers.begin(), signers.end(), peer) == signers.end()) {
    return false;
  }
  for (const Member& member : sort_claims_into_members(known, now)) {
    if (member.id == peer) {
      return make_device_entry(known.document, member, now).status != proto::DeviceStatus::Expired;
    }
  }
  return false;
}

} // namespace quorvel::mesh
