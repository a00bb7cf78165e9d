/*
 * Edits people, devices and invitations in a rules draft. Each edit changes the document and
 * directory of the draft in memory; nothing is signed here. People are joined across both by
 * number, rules refer to people by "#" and number and to devices by name, and most other records
 * refer to devices by id. Removing something therefore also removes what refers to it, and most
 * device removals meet in one shared function. An edit that returns a refusal may have changed
 * part of the draft, so a caller should not go on to sign it.
 */
#include "quorvel/mesh/rules/draft/rules_draft_people.h"

#include "quorvel/mesh/rules/people_lookup.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/run_as_uses.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/ed25519.h"
#include "quorvel/proto/run_as_policy.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"

#include "quorvel/base/saturating.h"
#include "rules/id_hash.h"
#include "rules/refusal.h"

#include <algorithm>
#include <unordered_set>

namespace quorvel::mesh {
namespace {

using base::saturating_add;
using detail::typed_refusal;
using proto::MemberRole;
using proto::Place;
using IdSet = std::unordered_set<EndpointId, detail::IdHash>;

// Rules hold a person as "#" and the number, so person 7 is matched by "#7" and a changed address
// leaves the rules intact.
bool names_person(const proto::Selector& side, std::uint32_t number) {
  const auto* user = std::get_if<proto::Selector::User>(&side.value);
  return user != nullptr && user->email == "#" + std::to_string(number);
}

bool names_any_of(const proto::Selector& side, const std::unordered_set<std::string>& names) {
  const auto* device = std::get_if<proto::Selector::Device>(&side.value);
  return device != nullptr && names.contains(device->name);
}

// The pointer leads into `devices` and is void once a member is added or erased there.
Member* member_with_id(Document& document, const EndpointId& id) {
  const auto found = std::find_if(document.devices.begin(), document.devices.end(),
                                  [&](const Member& member) { return member.id == id; });
  return found == document.devices.end() ? nullptr : &*found;
}

// The entry and number of the person with the address `email`, or the refusal naming it.
base::Result<Entry> person_by_email(const RulesDraft& draft, std::string_view email) {
  std::optional<Entry> entry = find_person_by_email(draft.directory.people, email);
  if (!entry) {
    return typed_refusal(PERSON_NAMED_NOT_FOUND, proto::trim_white_space(email));
  }
  return std::move(*entry);
}

// Whether the drafting device is a member owned by person `number`.
bool drafted_by_device_of(const RulesDraft& draft, std::uint32_t number) {
  const auto& devices = draft.document.devices;
  return std::any_of(devices.begin(), devices.end(), [&](const Member& member) {
    return member.id == draft.by && member.owner == number;
  });
}

// Ids are copied out, so the result stays valid while the devices are being erased.
std::vector<EndpointId> devices_of(const Document& document, std::uint32_t number) {
  std::vector<EndpointId> ids;
  for (const Member& member : document.devices) {
    if (member.owner == number) {
      ids.push_back(member.id);
    }
  }
  return ids;
}

void drop_run_as_of_machines(Document& document, std::span<const EndpointId> machines) {
  auto policy = proto::decode_run_as_policy(document.run_as);
  if (!policy) {
    // A setting of a newer program stays as it was.
    return;
  }
  drop_run_as_entries_of_machines(policy->uses, machines);
  // If encoding fails, the earlier bytes stay in place.
  if (auto bytes = proto::encode_run_as_policy(*policy)) {
    document.run_as = std::move(*bytes);
  }
}

} // namespace

// Everything that can be refused comes before a number is taken, so a refused person uses up no
// number. An empty name is accepted; only its length after trimming is limited.
base::Result<proto::User> add_person_to_draft(RulesDraft& draft, std::string_view email,
                                              std::string_view name, MemberRole role) {
  auto address = parse_email_address(email);
  if (!address) {
    return std::move(address.error());
  }
  const std::string_view trimmed = proto::trim_white_space(name);
  if (trimmed.size() > MAX_PERSON_NAME_BYTES) {
    return typed_refusal(NAME_TOO_LONG);
  }
  if (find_person_by_email(draft.directory.people, *address)) {
    return typed_refusal(ALREADY_IN_NETWORK, *address);
  }
  const std::uint32_t number = take_next_number(draft.document);
  // The same number goes into both lists. With one half missing, the lookup on return would not
  // find the person.
  draft.document.people.push_back({number, role});
  draft.directory.people.push_back({number, *address, std::string(trimmed), draft.time_ms});
  return person_entry_by_number(draft, number);
}

// Besides the person's own role, this adapts the devices and invitations that depend on it, so
// that the draft keeps to the rules for admins.
base::Result<proto::User> set_role_in_draft(RulesDraft& draft, std::string_view email,
                                            MemberRole role) {
  auto person = person_by_email(draft, email);
  if (!person) {
    return std::move(person.error());
  }
  const std::uint32_t number = person->number;
  // The drafting device may not take the admin role from its own owner.
  if (role == MemberRole::Member && drafted_by_device_of(draft, number)) {
    return typed_refusal(CANNOT_DROP_OWN_ADMIN_ROLE);
  }
  Document& document = draft.document;
  for (Person& p : document.people) {
    if (p.number == number) {
      p.role = role;
    }
  }
  if (role == MemberRole::Admin) {
    for (Member& member : document.devices) {
      if (member.owner == number) {
        member.role = MemberRole::Admin;
      }
    }
    // Invitations that make admins may not be reusable, so reusable ones for this person go when
    // the person becomes an admin.
    std::erase_if(document.invites,
                  [&](const Invite& invite) { return invite.owner == number && invite.reusable; });
    // Invitations that make admins end within a week of being made, or the version would be
    // refused; a week from now would outlast that for any invitation made before now.
    for (Invite& invite : document.invites) {
      if (invite.owner == number) {
        // For an invitation made three days ago the bound is four days from now, a week after it
        // was made. If `made_ms` lies ahead of the draft's time, a week from the draft's time is
        // the nearer bound. An earlier end is kept, and a missing one becomes the bound.
        const std::uint64_t latest =
            std::min(saturating_add(draft.time_ms, ADMIN_INVITE_LIFETIME_MS),
                     saturating_add(invite.made_ms, ADMIN_INVITE_LIFETIME_MS));
        invite.role = MemberRole::Admin;
        invite.until_ms = std::min(invite.until_ms.value_or(latest), latest);
      }
    }
  } else {
    // Its devices stop being admins' devices with their owner, so what they made goes.
    const std::vector<EndpointId> devices = devices_of(document, number);
    std::erase_if(document.invites, [&](const Invite& invite) {
      return std::find(devices.begin(), devices.end(), invite.by) != devices.end();
    });
  }
  return person_entry_by_number(draft, number);
}

// Removes the person together with their devices, the invitations for them and the rules that name
// them. Devices go first, while the directory can still supply the owner's address for the
// returned entries.
base::Result<RemovedPerson> remove_person_from_draft(RulesDraft& draft, std::string_view email) {
  auto person = person_by_email(draft, email);
  if (!person) {
    return std::move(person.error());
  }
  const std::uint32_t number = person->number;
  if (drafted_by_device_of(draft, number)) {
    return typed_refusal(CANNOT_REMOVE_YOURSELF);
  }
  // Read before anything is erased, because the entry is built from both lists and counts the
  // devices still owned.
  auto entry = person_entry_by_number(draft, number);
  if (!entry) {
    return std::move(entry.error());
  }
  RemovedPerson removed{std::move(*entry), {}};
  const std::vector<EndpointId> devices = devices_of(draft.document, number);
  removed.devices = drop_device_references_in_draft(draft, devices);

  Document& document = draft.document;
  // These are the invitations that would bring in devices for this person. Those made by the
  // person's devices went with the devices.
  std::erase_if(document.invites, [&](const Invite& invite) { return invite.owner == number; });
  // A rule goes as a whole if either side names the person.
  const auto either = [number](const auto& rule) {
    return names_person(rule.spec.from, number) || names_person(rule.spec.to, number);
  };
  std::erase_if(document.access, either);
  std::erase_if(document.ports, either);
  std::erase_if(document.subnets.rules,
                [number](const SubnetRule& rule) { return names_person(rule.spec.from, number); });
  std::erase_if(document.exits.rules, [number](const ExitRule& rule) {
    return names_person(rule.spec.from, number) || names_person(rule.spec.via, number);
  });
  std::erase_if(document.people, [number](const Person& p) { return p.number == number; });
  std::erase_if(draft.directory.people, [number](const Entry& e) { return e.number == number; });
  return removed;
}

// Lets a waiting device into the draft, or renews it if it is already a member. An address that is
// not yet in the directory is added as a person with the role Member first.
base::Result<proto::Device> admit_device_in_draft(RulesDraft& draft,
                                                  const proto::Waiting& waiting) {
  std::optional<std::uint32_t> owner;
  if (waiting.email) {
    if (!find_person_by_email(draft.directory.people, *waiting.email)) {
      if (auto added = add_person_to_draft(draft, *waiting.email, "", MemberRole::Member); !added) {
        return std::move(added.error());
      }
    }
    auto person = person_by_email(draft, *waiting.email);
    if (!person) {
      return std::move(person.error());
    }
    // Machines belong to nobody, whoever asked for them.
    if (waiting.place != Place::Machine) {
      owner = person->number;
    }
  }

  Document& document = draft.document;
  if (Member* member = member_with_id(document, waiting.id)) {
    // Owner must agree, and both must be machines or both not; other differences of place do not
    // matter. On a match only the renewal time changes, while name, host number and role stay.
    const bool same = member->owner == owner &&
                      (member->place == Place::Machine) == (waiting.place == Place::Machine);
    if (!same) {
      return typed_refusal(HERE_AS_SOMETHING_ELSE, member->name);
    }
    member->renewed_ms = draft.time_ms;
    return device_entry_with_owner(draft, *member);
  }

  Member member;
  member.id = waiting.id;
  member.name = make_unique_device_name(draft, waiting.name);
  member.place = waiting.place;
  member.owner = owner;
  // An owned device is an admin's device only while its owner is an admin.
  member.role = owner ? MemberRole::Admin : MemberRole::Member;
  member.renewed_ms = draft.time_ms;
  // A wished number is used if no member has it. The test that there is a wish comes first, since
  // an empty wish would equal the empty number of other members.
  const bool wished_host_free =
      waiting.host && std::none_of(document.devices.begin(), document.devices.end(),
                                   [&](const Member& m) { return m.host == waiting.host; });
  member.host = wished_host_free ? waiting.host : pick_free_host_number(document.devices);
  // The device is a member again, so an older record of its removal must not stand beside its
  // entry.
  std::erase_if(document.removed, [&](const Removed& r) { return r.id == waiting.id; });
  document.devices.push_back(std::move(member));
  return device_entry_with_owner(draft, document.devices.back());
}

base::Result<proto::Device> remove_device_in_draft(RulesDraft& draft, std::string_view text) {
  auto index = find_member_by_name_or_id(draft.document.devices, text);
  if (!index) {
    return std::move(index.error());
  }
  // A copy, because the removal below erases the member this id is read from.
  const EndpointId id = draft.document.devices[*index].id;
  if (id == draft.by) {
    return typed_refusal(ADMIN_DEVICE_CANNOT_REMOVE_ITSELF);
  }
  std::vector<proto::Device> removed = drop_device_references_in_draft(draft, {&id, 1});
  if (removed.empty()) {
    return typed_refusal(DEVICE_NOT_FOUND);
  }
  return std::move(removed.front());
}

// Removes the given devices and everything that refers to them, and records each id as removed.
// The returned entries follow the order of the members. An id that is no member yields no entry
// but is still recorded as removed.
std::vector<proto::Device> drop_device_references_in_draft(RulesDraft& draft,
                                                           std::span<const EndpointId> ids) {
  // Each id once, in the order given, so it is recorded as removed once.
  std::vector<EndpointId> unique;
  IdSet gone;
  for (const EndpointId& id : ids) {
    if (gone.insert(id).second) {
      unique.push_back(id);
    }
  }
  Document& document = draft.document;
  std::vector<proto::Device> entries;
  std::unordered_set<std::string> names;
  // Entries and names are gathered before the members are erased: the entries are built from the
  // document as it was, and rules can be matched only by the names.
  for (const Member& member : document.devices) {
    if (gone.contains(member.id)) {
      entries.push_back(device_entry_with_owner(draft, member));
      names.insert(member.name);
    }
  }
  std::erase_if(document.devices, [&](const Member& member) { return gone.contains(member.id); });
  // Invitations made by a removed device go with it, so it cannot bring in others afterwards.
  std::erase_if(document.invites, [&](const Invite& invite) { return gone.contains(invite.by); });

  const auto either = [&names](const auto& rule) {
    return names_any_of(rule.spec.from, names) || names_any_of(rule.spec.to, names);
  };
  // A rule with a removed device on either side goes whole. If it stayed, its name would remain
  // bound to a device that is gone.
  std::erase_if(document.access, either);
  std::erase_if(document.ports, either);
  std::erase_if(document.machines, either);
  std::erase_if(document.subnets.rules,
                [&](const SubnetRule& rule) { return names_any_of(rule.spec.from, names); });
  std::erase_if(document.exits.rules, [&](const ExitRule& rule) {
    return names_any_of(rule.spec.from, names) || names_any_of(rule.spec.via, names);
  });

  // Approvals, fronts and key digests refer to a machine by id, so they are matched against the
  // ids instead of the names.
  std::erase_if(document.subnets.approved,
                [&](const Approval& approval) { return gone.contains(approval.machine); });
  std::erase_if(document.exits.approved,
                [&](const ExitApproval& approval) { return gone.contains(approval.machine); });
  std::erase_if(document.fronts,
                [&](const MachineFront& front) { return gone.contains(front.machine); });
  drop_run_as_of_machines(document, unique);
  if (document.pq) {
    std::erase_if(document.pq->keys,
                  [&](const proto::KeyDigest& key) { return gone.contains(key.device); });
  }

  // The join checks refuse claims of these devices made before this version.
  std::erase_if(document.removed,
                [&](const Removed& removed) { return gone.contains(removed.id); });
  for (const EndpointId& id : unique) {
    document.removed.push_back({id, draft.number, draft.time_ms});
  }
  return entries;
}

// Adds an invitation for the key pair made from `secret` and returns its end, or nothing if it has
// none. The document stores the public key and a hash, not the secret itself.
base::Result<std::optional<std::uint64_t>>
add_invite_to_draft(RulesDraft& draft, const InviteRequest& request, const Bytes32& secret) {
  const Document& document = draft.document;
  std::optional<std::uint32_t> owner;
  bool owner_is_admin = false;
  if (request.owner) {
    // Machines have no owner, so an owner cannot be combined with the agent kind.
    if (request.kind == proto::DeviceKind::Agent) {
      return typed_refusal(MACHINES_BELONG_TO_NOBODY);
    }
    const std::optional<Entry> person =
        find_person_by_email(draft.directory.people, *request.owner);
    if (!person) {
      return typed_refusal(PERSON_TO_ADD_NOT_FOUND, proto::trim_white_space(*request.owner));
    }
    owner = person->number;
    owner_is_admin =
        std::any_of(document.people.begin(), document.people.end(), [&](const auto& p) {
          return p.number == person->number && p.role == MemberRole::Admin;
        });
  }
  // With an owner, the invitation makes an admin if the owner is one; without an owner, only for
  // the client kind. Such invitations must be single-use and have an end.
  const bool makes_admin = request.role == MemberRole::Admin &&
                           (owner ? owner_is_admin : request.kind == proto::DeviceKind::Client);
  if (makes_admin) {
    if (request.reusable) {
      return typed_refusal(ADMIN_KEYS_NOT_REUSABLE);
    }
    // A validity of 0 stands for no end, which is why it is refused here along with times that are
    // too long.
    if (request.validity_secs == 0 || request.validity_secs > MAX_ADMIN_INVITE_SECS) {
      return typed_refusal(ADMIN_INVITES_LAST_A_WEEK);
    }
  }

  Invite invite;
  {
    // The key pair lives only in this scope; OpenSSL wipes it when it is freed.
    auto key = crypto::Ed25519SecretKey::from_bytes(secret);
    if (!key) {
      return std::move(key.error()).context("making the invitation's key");
    }
    invite.key = key->public_key().bytes();
  }
  // The gate is the hash of the key's text form, and the text is wiped right after hashing because
  // it gives the secret away.
  std::string join_key = ticket_join_key_text(secret);
  invite.gate = crypto::blake3(base::as_bytes(join_key));
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(join_key.data()), join_key.size()));
  invite.kind = request.kind;
  // Without an owner, a request for the admin role that does not qualify falls back to Member.
  invite.role = makes_admin ? MemberRole::Admin : (owner ? request.role : MemberRole::Member);
  invite.owner = owner;
  invite.reusable = request.reusable;
  invite.made_ms = draft.time_ms;
  if (request.validity_secs != 0) {
    // Seconds become milliseconds: 3600 adds 3,600,000 to the draft's time. Both steps saturate,
    // so a huge validity gives a far end instead of one in the past.
    invite.until_ms =
        saturating_add(draft.time_ms, base::saturating_mul(request.validity_secs, 1000));
  }
  invite.by = draft.by;
  // Ties the invitation to this version's number, which pruning compares with the numbers of
  // removals.
  invite.since = draft.number;
  draft.document.invites.push_back(invite);
  return invite.until_ms;
}

// The id is the start of the gate in hex, two digits per byte. It can be worked out from the
// stored invitation without the secret.
std::string join_key_id_of(const Invite& invite) {
  return base::to_hex(base::ByteView(invite.gate.data(), JOIN_KEY_ID_BYTES));
}

// Ends an invitation by its id, ignoring case and surrounding white space. At least one open
// invitation must have the id; one whose end equals the draft's time is already ended.
base::Result<proto::JoinKeyInfo> revoke_join_key_in_draft(RulesDraft& draft,
                                                          std::string_view text) {
  const std::string id = proto::to_lower_text(proto::trim_white_space(text));
  const std::uint64_t now = draft.time_ms;
  std::vector<Invite>& invites = draft.document.invites;
  const auto open = std::find_if(invites.begin(), invites.end(), [&](const Invite& invite) {
    return (!invite.until_ms || *invite.until_ms > now) && join_key_id_of(invite) == id;
  });
  if (open == invites.end()) {
    return typed_refusal(JOIN_KEY_NOT_FOUND, id);
  }
  // Filled before the erase below, which makes the iterator `open` invalid.
  proto::JoinKeyInfo info;
  info.id = id;
  info.kind = open->kind;
  info.role = open->role;
  info.reusable = open->reusable;
  if (open->owner) {
    if (auto owner = person_entry_by_number(draft, *open->owner)) {
      info.user = owner->email;
    }
  }
  const Member* maker = member_with_id(draft.document, open->by);
  // If the maker is no longer a member, its id stands in for the name.
  info.created_by = maker != nullptr ? maker->name : open->by.to_string();
  info.created_ms = open->made_ms;
  info.expires_ms = open->until_ms;
  // Ended ones with the same id go too.
  std::erase_if(invites, [&](const Invite& invite) { return join_key_id_of(invite) == id; });
  return info;
}

// Hands control of the network to the admitted device: other admins' devices under the same owner
// go, roles are reset, invitations are cleared, and the device is then admitted and made an
// admin's device. The order matters, since the reset would otherwise undo the new role.
base::Result<void> take_back_in_draft(RulesDraft& draft, const Admission& admission) {
  Document& document = draft.document;
  std::optional<std::uint32_t> owner;
  // With an address, the person must already be an admin. Without one, this works only while no
  // person has the admin role.
  if (admission.email) {
    auto person = person_by_email(draft, *admission.email);
    if (!person) {
      return std::move(person.error());
    }
    const bool admin = std::any_of(document.people.begin(), document.people.end(), [&](auto& p) {
      return p.number == person->number && p.role == MemberRole::Admin;
    });
    if (!admin) {
      return typed_refusal(SIGN_IN_AS_ADMIN_FIRST);
    }
    owner = person->number;
  } else if (std::any_of(document.people.begin(), document.people.end(),
                         [](const Person& p) { return p.role == MemberRole::Admin; })) {
    return typed_refusal(SIGN_IN_AS_ADMIN_FIRST);
  }

  std::vector<EndpointId> dropped;
  for (const Member& member : document.devices) {
    // An empty owner equals an empty owner, so without an address this picks ownerless devices,
    // and of those only the ones with the admin role. With an address it picks the person's
    // devices whatever their role. Machines and the admitted device itself are left out.
    if (member.id != admission.id && member.owner == owner && member.place != Place::Machine &&
        (owner || member.role == MemberRole::Admin)) {
      dropped.push_back(member.id);
    }
  }
  drop_device_references_in_draft(draft, dropped);
  for (Person& person : document.people) {
    // With no owner, no number matches and everyone becomes a Member; otherwise the signed-in
    // person is the one admin left.
    person.role = person.number == owner ? MemberRole::Admin : MemberRole::Member;
  }
  for (Member& member : document.devices) {
    member.role = MemberRole::Member;
  }
  document.invites.clear();

  proto::Waiting waiting;
  waiting.id = admission.id;
  waiting.name = admission.name;
  waiting.place = admission.place;
  waiting.email = admission.email;
  if (auto admitted = admit_device_in_draft(draft, waiting); !admitted) {
    return std::move(admitted.error());
  }
  // Looked up after the admission, which may have added a member and moved the others in memory.
  Member* self = member_with_id(document, admission.id);
  if (self == nullptr) {
    return typed_refusal(DEVICE_NOT_FOUND);
  }
  // Set last, because admission gives an ownerless device the role Member and leaves the role of
  // an existing one as it was.
  self->role = MemberRole::Admin;
  self->place = Place::App;
  document.recovered = Recovery{self->name, draft.time_ms};
  return {};
}

} // namespace quorvel::mesh
