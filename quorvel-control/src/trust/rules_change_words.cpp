/*
 * Turns the difference between two versions of the signed rules into sentences for people to read.
 * One entry point runs a describer for each part of the document, and each appends to a shared
 * list, so the order of the calls is the order of the texts. Most describers walk the new version
 * for what was added or changed and then the old one for what went away. Names are looked up in
 * the version that still holds the item. A further entry point words a single join key and serves
 * the key texts here too.
 */
#include "quorvel/control/trust/rules_change_words.h"

#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/networks/settings_requests.h"
#include "quorvel/control/networks/store/dns_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/people/join_key_requests.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

// The templates are plain string views, so fmt checks them only at run time: a placeholder without
// an argument throws, while a spare argument is ignored.
template <typename... Args> std::string words(std::string_view text, Args&&... args) {
  return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

// The email comes from the directory, which a version may lack. Without it, or when the number is
// not listed there, the text falls back to the number, so the result always names someone.
std::string person_text(std::uint32_t number, const mesh::Known& version) {
  if (version.directory) {
    for (const mesh::Entry& entry : version.directory->people) {
      if (entry.number == number) {
        return entry.email;
      }
    }
  }
  return words(PERSON_BY_NUMBER, number);
}

std::string owner_suffix(const mesh::Member& device, const mesh::Known& version) {
  return device.owner ? words(DEVICE_APPROVED_OWNER, person_text(*device.owner, version))
                      : std::string();
}

// The pointer leads into the document's own list and is valid only while that document lives
// unchanged. Null means the number is not in this version. find_device works the same way.
const mesh::Person* find_person(const mesh::Document& document, std::uint32_t number) {
  const auto found = std::ranges::find(document.people, number, &mesh::Person::number);
  return found == document.people.end() ? nullptr : &*found;
}

const mesh::Member* find_device(const mesh::Document& document, const proto::EndpointId& id) {
  const auto found = std::ranges::find(document.devices, id, &mesh::Member::id);
  return found == document.devices.end() ? nullptr : &*found;
}

// Gives an empty name, not an error, when an approval points to a machine that the document does
// not list.
std::string device_name(const mesh::Document& document, const proto::EndpointId& id) {
  const mesh::Member* device = find_device(document, id);
  return device == nullptr ? std::string() : device->name;
}

// One rule of any of the four lists, as its number and its words.
struct RuleWords {
  std::uint64_t id = 0;
  std::string text;

  friend bool operator==(const RuleWords&, const RuleWords&) = default;
};

// Flattens the four lists into one so that describe_rules can compare them in a single pass. Since
// only the number and the words are kept, a change that does not alter the words goes unreported.
std::vector<RuleWords> rule_words(const mesh::Document& document) {
  std::vector<RuleWords> rules;
  for (const proto::Rule& rule : document.access) {
    rules.push_back({rule.id, mesh::access_rule_text(rule.spec)});
  }
  for (const proto::PortRule& rule : document.ports) {
    rules.push_back({rule.id, mesh::port_rule_text(rule.spec)});
  }
  for (const mesh::SubnetRule& rule : document.subnets.rules) {
    rules.push_back({rule.id, words(SUBNET_RULE_TEXT, mesh::format_rule_principal(rule.spec.from),
                                    proto::to_string(rule.spec.to),
                                    proto::format_port_ranges(rule.spec.ports))});
  }
  for (const mesh::MachineRule& rule : document.machines) {
    rules.push_back({rule.id, words(MACHINE_RULE_TEXT, mesh::format_rule_principal(rule.spec.from),
                                    mesh::format_rule_principal(rule.spec.to),
                                    proto::format_port_ranges(rule.spec.ports))});
  }
  return rules;
}

void describe_recovery(const mesh::Known& old_rules, const mesh::Known& new_rules, bool recovered,
                       std::vector<std::string>& texts) {
  // A recovery replaces the other texts about the code: if the same version also brings a new
  // code, no second line says so. The caller sets the flag only when the document has a recovery,
  // so reading it here is sound.
  if (recovered) {
    texts.push_back(words(RECOVERY_CODE_USED, new_rules.document.recovered->device,
                          mesh::hash_signers(new_rules.newest().header)));
    return;
  }
  const std::optional<proto::EndpointId>& before = old_rules.newest().header.recovery;
  const std::optional<proto::EndpointId>& now = new_rules.newest().header.recovery;
  if (!before && now) {
    texts.emplace_back(RECOVERY_CODE_MADE);
  } else if (before && !now) {
    texts.emplace_back(RECOVERY_CODE_ENDED);
  } else if (before && now && *before != *now) {
    // All three conditions matter: this branch is also reached when neither version has a code,
    // and then nothing is said.
    texts.emplace_back(RECOVERY_CODE_REPLACED);
  }
}

void describe_people(const mesh::Known& old_rules, const mesh::Known& new_rules,
                     std::vector<std::string>& texts) {
  for (const mesh::Person& person : new_rules.document.people) {
    // People are matched by number, not by email, so a changed email alone yields no text.
    const mesh::Person* before = find_person(old_rules.document, person.number);
    if (before == nullptr) {
      texts.push_back(
          words(PERSON_ADDED_AS, person_text(person.number, new_rules), role_word(person.role)));
    } else if (before->role != person.role) {
      texts.push_back(
          words(ROLE_MADE, person_text(person.number, new_rules), role_word(person.role), ""));
    }
  }
  for (const mesh::Person& person : old_rules.document.people) {
    if (find_person(new_rules.document, person.number) == nullptr) {
      // The removed person is named from the old version, whose document still lists the number.
      texts.push_back(words(PERSON_REMOVED, person_text(person.number, old_rules), "", ""));
    }
  }
}

// Compares the tags as sets, so a new order alone gives an empty string. With a and b before and b
// and c now, the result is one item for c added, a space, and one for a removed.
std::string tag_changes(const mesh::Member& before, const mesh::Member& now) {
  std::vector<std::string> items;
  for (const std::string& tag : now.tags) {
    if (std::ranges::find(before.tags, tag) == before.tags.end()) {
      items.push_back(words(TAG_ADDED_ITEM, tag));
    }
  }
  for (const std::string& tag : before.tags) {
    if (std::ranges::find(now.tags, tag) == now.tags.end()) {
      items.push_back(words(TAG_REMOVED_ITEM, tag));
    }
  }
  return fmt::format("{}", fmt::join(items, " "));
}

void describe_devices(const mesh::Known& old_rules, const mesh::Known& new_rules, bool recovered,
                      std::vector<std::string>& texts) {
  // Devices that the old version's claims already name had joined before this version was signed.
  // Writing them into the document is neither an approval nor a renewal, so both texts are held
  // back for them.
  std::unordered_set<proto::EndpointId> claimed;
  for (const proto::Claim& claim : old_rules.claims) {
    claimed.insert(claim.device);
  }
  for (const mesh::Member& device : new_rules.document.devices) {
    const bool came_by_claim = claimed.contains(device.id);
    const mesh::Member* before = find_device(old_rules.document, device.id);
    if (before == nullptr) {
      if (!came_by_claim) {
        texts.push_back(words(DEVICE_APPROVED, device.name, owner_suffix(device, new_rules)));
      }
      // A new device has no earlier state, so the comparisons below would read through a null
      // pointer.
      continue;
    }
    if (before->name != device.name) {
      texts.push_back(words(DEVICE_RENAMED, before->name, device.name));
    }
    // Taking the network back makes one device the only admin's: the recovery text says so.
    if (!recovered && before->role != device.role) {
      texts.push_back(words(DEVICE_ROLE_MADE, device.name, role_word(device.role)));
    }
    // Any difference in the renewal time counts, earlier or later. A single device can get several
    // texts from one version, for example renamed, renewed and retagged.
    if (before->renewed_ms != device.renewed_ms && !came_by_claim) {
      texts.push_back(words(DEVICE_RENEWED, device.name, owner_suffix(device, new_rules)));
    }
    const std::string tags = tag_changes(*before, device);
    if (!tags.empty()) {
      texts.push_back(words(TAGS_CHANGED, device.name, tags));
    }
  }
  for (const mesh::Member& device : old_rules.document.devices) {
    if (find_device(new_rules.document, device.id) == nullptr) {
      texts.push_back(words(DEVICE_REMOVED, device.name, ""));
    }
  }
}

// Rules are compared by number and words together, so an edited rule shows up twice: if rule 7
// changes its ports, one text adds 7 with the new words and another removes 7 with the old ones.
void describe_rules(const mesh::Known& old_rules, const mesh::Known& new_rules,
                    std::vector<std::string>& texts) {
  const std::vector<RuleWords> before = rule_words(old_rules.document);
  const std::vector<RuleWords> now = rule_words(new_rules.document);
  for (const RuleWords& rule : now) {
    if (std::ranges::find(before, rule) == before.end()) {
      texts.push_back(words(RULE_ADDED, rule.id, rule.text));
    }
  }
  for (const RuleWords& rule : before) {
    if (std::ranges::find(now, rule) == now.end()) {
      texts.push_back(words(RULE_REMOVED, rule.id, rule.text));
    }
  }
}

// Compares the whole approval, not just its number, so one whose machine or subnet changed counts
// as ended and approved anew.
bool approval_in_list(const mesh::Approval& approval, const std::vector<mesh::Approval>& list) {
  return std::ranges::find(list, approval) != list.end();
}

// The numbers of `from`'s approvals of `subnet` that `other` holds as well, in `from`'s order.
std::vector<std::uint64_t> shared_approvals(const std::vector<mesh::Approval>& from,
                                            const std::vector<mesh::Approval>& other,
                                            const proto::Subnet& subnet) {
  std::vector<std::uint64_t> ids;
  for (const mesh::Approval& approval : from) {
    if (approval.subnet == subnet && approval_in_list(approval, other)) {
      ids.push_back(approval.id);
    }
  }
  return ids;
}

void describe_subnets(const mesh::Known& old_rules, const mesh::Known& new_rules,
                      std::vector<std::string>& texts) {
  const std::vector<mesh::Approval>& before = old_rules.document.subnets.approved;
  const std::vector<mesh::Approval>& now = new_rules.document.subnets.approved;
  for (const mesh::Approval& approval : now) {
    if (!approval_in_list(approval, before)) {
      texts.push_back(words(SUBNET_APPROVED, proto::to_string(approval.subnet),
                            device_name(new_rules.document, approval.machine), approval.id));
    }
  }
  for (const mesh::Approval& approval : before) {
    if (!approval_in_list(approval, now)) {
      texts.push_back(words(SUBNET_APPROVAL_ENDED, proto::to_string(approval.subnet),
                            device_name(old_rules.document, approval.machine), approval.id));
    }
  }
  // The order of the machines behind a subnet is which one devices try first.
  std::set<proto::Subnet> handled;
  for (const mesh::Approval& first : now) {
    // The insert fails for a subnet already seen, so each subnet gets at most one order text
    // however many machines stand behind it.
    if (!handled.insert(first.subnet).second) {
      continue;
    }
    // Only approvals found in both versions are compared, so adding or ending one is not mistaken
    // for a new order. With 1, 2 before and 1, 2, 3 now, both sides give 1, 2 and nothing is said.
    // With 2, 1 now, they differ, and the text lists all current machines in their new order.
    if (shared_approvals(now, before, first.subnet) ==
        shared_approvals(before, now, first.subnet)) {
      continue;
    }
    std::vector<std::string> machines;
    for (const mesh::Approval& approval : now) {
      if (approval.subnet == first.subnet) {
        machines.push_back(device_name(new_rules.document, approval.machine));
      }
    }
    texts.push_back(
        words(MACHINE_ORDER_SET, proto::to_string(first.subnet), fmt::join(machines, ", ")));
  }
}

// The signed document holds the age as an unsigned number and the settings type as a signed one.
// Values above the signed maximum are capped to it, as a plain cast would turn them negative.
NetworkSettings settings_of(const mesh::Document& document) {
  NetworkSettings settings;
  settings.approve_devices = document.settings.approve_devices;
  settings.max_device_age_secs = static_cast<std::int64_t>(std::min<std::uint64_t>(
      document.settings.max_device_age_secs, std::numeric_limits<std::int64_t>::max()));
  settings.reports = document.reports;
  return settings;
}

void describe_settings(const mesh::Known& old_rules, const mesh::Known& new_rules,
                       std::vector<std::string>& texts) {
  std::ranges::move(describe_dns_settings_change(old_rules.document.dns, new_rules.document.dns),
                    std::back_inserter(texts));
  // One text covers the settings and the reports, and it states the full new values, not just the
  // ones that changed.
  if (old_rules.document.settings != new_rules.document.settings ||
      old_rules.document.reports != new_rules.document.reports) {
    texts.push_back(
        words(SETTINGS_CHANGED, describe_network_settings(settings_of(new_rules.document))));
  }
}

// Measures from when the key was made, not from now. A key made at 1,000 ms that ends at 3,601,000
// ms gives 3,600 seconds. Part seconds are dropped.
std::string key_lifetime(const mesh::Invite& invite) {
  if (!invite.until_ms) {
    return std::string(KEY_NEVER_EXPIRES);
  }
  // The subtraction is unsigned, so an end before the start would wrap to a huge lifetime. It
  // counts as zero instead.
  const std::uint64_t lifetime_ms =
      *invite.until_ms < invite.made_ms ? 0 : *invite.until_ms - invite.made_ms;
  return words(KEY_EXPIRES_IN, describe_duration(lifetime_ms / 1000));
}

// Keys are matched by their key bytes. Creation is read from the new version, and revocation is
// worked out from the old one by ruling out other reasons for a key to be gone.
void describe_join_keys(const mesh::Known& old_rules, const mesh::Known& new_rules,
                        std::uint64_t now_ms, std::vector<std::string>& texts) {
  const auto has_key = [](const mesh::Document& document, const proto::Bytes32& key) {
    return std::ranges::find(document.invites, key, &mesh::Invite::key) != document.invites.end();
  };
  for (const mesh::Invite& invite : new_rules.document.invites) {
    if (!has_key(old_rules.document, invite.key)) {
      texts.push_back(
          words(SIGNED_KEY_CREATED, describe_join_key(invite, new_rules), key_lifetime(invite)));
    }
  }
  // Only claims made with a ticket name a join key. Claims with another kind of proof add nothing
  // to this set.
  std::set<proto::Bytes32> used;
  for (const proto::Claim& claim : old_rules.claims) {
    if (const auto* ticket = std::get_if<proto::ClaimProof::Ticket>(&claim.proof.value)) {
      used.insert(ticket->key);
    }
  }
  for (const mesh::Invite& invite : old_rules.document.invites) {
    // A key that ran out or was used up went by itself; nobody revoked it.
    const bool ran_out = invite.until_ms && now_ms >= *invite.until_ms;
    // The end time itself counts as over: with an end of 5,000, a key missing at 5,000 ran out,
    // while one missing at 4,999 may have been revoked.
    if (ran_out || used.contains(invite.key) || has_key(new_rules.document, invite.key)) {
      continue;
    }
    texts.push_back(words(SIGNED_KEY_REVOKED, describe_join_key(invite, old_rules)));
  }
}

// Picks the words by what the key can give, not just by the role written on it. An admin key tied
// to a person who is now a plain member reads as a client key.
std::string_view key_kind_words(const mesh::Invite& invite, const mesh::Known& version) {
  if (invite.kind == proto::DeviceKind::Agent) {
    return MACHINE_KEY;
  }
  proto::MemberRole role = invite.role;
  if (invite.owner) {
    const mesh::Person* person = find_person(version.document, *invite.owner);
    // An owner who is not in this version cannot back the admin role, so the key gets the lesser
    // words.
    if (person == nullptr) {
      return CLIENT_KEY;
    }
    if (person->role == proto::MemberRole::Member) {
      role = proto::MemberRole::Member;
    }
  }
  return role == proto::MemberRole::Admin ? ADMIN_CLIENT_KEY : CLIENT_KEY;
}

} // namespace

// The key is shown by the first hex digits of its gate, two to a byte, so readers can tell keys
// apart without the full value. The version passed in must be one that knows the owner, or the
// person appears as a number.
std::string describe_join_key(const mesh::Invite& invite, const mesh::Known& version) {
  const std::string gate = base::to_hex(base::ByteView(invite.gate.data(), invite.gate.size()));
  const std::string person =
      invite.owner ? words(KEY_FOR_PERSON, person_text(*invite.owner, version)) : std::string();
  return words(JOIN_KEY_WORDS, invite.reusable ? REUSABLE_KEY : SINGLE_USE_KEY,
               key_kind_words(invite, version), gate.substr(0, JOIN_KEY_GATE_DIGITS), person);
}

std::vector<std::string> describe_rules_change(const mesh::Known& old_rules,
                                               const mesh::Known& new_rules, std::uint64_t now_ms) {
  const std::optional<mesh::Recovery>& recovery = new_rules.document.recovered;
  // A recovery can stay in the document over later versions. It counts as news only when it
  // differs from the old version's, or the same recovery would be reported again with each change.
  const bool recovered = recovery && recovery != old_rules.document.recovered;
  std::vector<std::string> texts;
  describe_recovery(old_rules, new_rules, recovered, texts);
  describe_people(old_rules, new_rules, texts);
  describe_devices(old_rules, new_rules, recovered, texts);
  describe_rules(old_rules, new_rules, texts);
  describe_subnets(old_rules, new_rules, texts);
  describe_settings(old_rules, new_rules, texts);
  describe_join_keys(old_rules, new_rules, now_ms, texts);
  return texts;
}

} // namespace quorvel::control
