/*
 * Answers questions about members, people and devices from the rules document and the claims.
 * Nothing is stored between calls, and the current time is passed in, so a device's expiry is
 * worked out afresh each time. The admin check builds on the device entry, so both agree on when a
 * device has expired. People typed as email addresses are turned into "#" and their number, the
 * form in which a device entry names its owner.
 */
#include "quorvel/mesh/rules_members.h"

#include "quorvel/mesh/check_code.h"
#include "quorvel/mesh/rules_join.h"
#include "quorvel/proto/typed_text.h"

#include "people_text.h"
#include "quorvel/base/saturating.h"
#include "refusal.h"

#include <algorithm>
#include <set>
#include <string>

namespace quorvel::mesh {
namespace {

// A selector of another kind does not match, even if it covers the device in some other way.
bool names(const proto::Selector& side, std::string_view name) {
  const auto* device = std::get_if<proto::Selector::Device>(&side.value);
  return device != nullptr && device->name == name;
}

} // namespace

proto::Device make_device_entry(const Document& document, const Member& member, std::uint64_t now) {
  proto::Device device;
  device.id = member.id;
  device.name = member.name;
  device.kind =
      member.place == proto::Place::Machine ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  device.role = member.role;
  if (member.owner) {
    const auto owner = std::find_if(document.people.begin(), document.people.end(),
                                    [&](const Person& p) { return p.number == *member.owner; });
    // An owner's role caps the device's: if the owner is missing from the document or is a plain
    // member, the device is a plain member too. Otherwise the member's own role stands.
    if (owner == document.people.end() || owner->role == proto::MemberRole::Member) {
      device.role = proto::MemberRole::Member;
    }
    device.user = "#" + std::to_string(*member.owner);
  }
  device.tags = member.tags;
  const std::uint64_t age_secs = document.settings.max_device_age_secs;
  // An age limit of 0 means no expiry, and machines are exempt from the limit.
  if (age_secs != 0 && member.place != proto::Place::Machine) {
    // Seconds become milliseconds: renewed at 5000 with a limit of 60 gives 65000. Saturating
    // keeps a huge limit from wrapping round to an early expiry.
    device.expires_ms =
        base::saturating_add(member.renewed_ms, base::saturating_mul(age_secs, 1000));
  }
  // The moment of expiry already counts as expired, so at 65000 in that example the device is out.
  device.status = device.expires_ms && now >= *device.expires_ms ? proto::DeviceStatus::Expired
                                                                 : proto::DeviceStatus::Active;
  return device;
}

// Being a signer of the newest header is not enough: the peer must also still be a member, and its
// entry must not have expired.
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

// A kind of rule that can name a device has to be listed here, or its mentions go unseen. Subnet
// rules are searched by their from side, exit rules by from and via.
bool rules_name_device(const Document& document, std::string_view name) {
  const auto both = [name](const auto& spec) {
    return names(spec.from, name) || names(spec.to, name);
  };
  return std::any_of(document.access.begin(), document.access.end(),
                     [&](const auto& rule) { return both(rule.spec); }) ||
         std::any_of(document.ports.begin(), document.ports.end(),
                     [&](const auto& rule) { return both(rule.spec); }) ||
         std::any_of(document.machines.begin(), document.machines.end(),
                     [&](const auto& rule) { return both(rule.spec); }) ||
         std::any_of(document.subnets.rules.begin(), document.subnets.rules.end(),
                     [&](const auto& rule) { return names(rule.spec.from, name); }) ||
         std::any_of(document.exits.rules.begin(), document.exits.rules.end(),
                     [&](const auto& rule) {
                       return names(rule.spec.from, name) || names(rule.spec.via, name);
                     });
}

std::optional<Entry> find_person_by_email(std::span<const Entry> people, std::string_view typed) {
  // The typed text is trimmed and lowered but the stored address is compared as it is, so this
  // counts on stored addresses being in lower case.
  const std::string email = proto::to_lower_text(proto::trim_white_space(typed));
  const auto found =
      std::find_if(people.begin(), people.end(), [&](const Entry& e) { return e.email == email; });
  if (found == people.end()) {
    return std::nullopt;
  }
  return *found;
}

// A side that is not a user passes through unchanged. An email is replaced by the person's number,
// so person 7 becomes "#7"; an email that nobody in the directory has is refused.
base::Result<proto::Selector> resolve_principal(const Directory& directory,
                                                const proto::Selector& side) {
  const auto* user = std::get_if<proto::Selector::User>(&side.value);
  if (user == nullptr) {
    return side;
  }
  const std::optional<Entry> person = find_person_by_email(directory.people, user->email);
  if (!person) {
    return detail::typed_refusal(NOT_IN_THIS_NETWORK, user->email);
  }
  return proto::Selector{proto::Selector::User{"#" + std::to_string(person->number)}};
}

void drop_run_as_entries_of_machines(std::vector<proto::RunAsUse>& uses,
                                     std::span<const EndpointId> machines) {
  std::erase_if(uses, [&](const proto::RunAsUse& use) {
    const auto* machine = std::get_if<proto::RunAsScope::Machine>(&use.scope.value);
    return machine != nullptr &&
           std::find(machines.begin(), machines.end(), machine->id) != machines.end();
  });
}

// Counts distinct computers among the newest signers, and is true for fewer than two. A recovery
// entry in the header makes the answer false whatever the count.
bool rules_hang_on_one_computer(const Known& known, std::span<const proto::Device> devices) {
  const proto::Header& newest = known.newest().header;
  if (newest.recovery) {
    return false;
  }
  constexpr std::string_view CLI_SUFFIX = "-cli";
  std::set<std::string> computers;
  for (const EndpointId& signer : newest.signers) {
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const proto::Device& d) { return d.id == signer; });
    if (device == devices.end()) {
      // A signer missing from the device list has no hostname, so its check code stands in and it
      // counts as a computer of its own.
      computers.insert(format_check_code(signer.bytes));
      continue;
    }
    std::string_view host = device->info.hostname;
    // Signers on "desk" and "desk-cli" count as one computer, since the set then holds "desk"
    // once.
    if (host.ends_with(CLI_SUFFIX)) {
      host.remove_suffix(CLI_SUFFIX.size());
    }
    computers.emplace(host);
  }
  return computers.size() < 2;
}

} // namespace quorvel::mesh
