/*
 * Reads people and join keys out of a rules draft, in the shapes the control plane's answers use.
 * A draft splits a person in two: the document gives a number its role, and the directory gives
 * the same number its email. The functions here join the halves by that number. They leave the
 * draft unchanged and return lists that own their data.
 */
#include "quorvel/mesh/computers/rules_lists.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"

#include "quorvel/proto/typed_text.h"

#include "rules/refusal.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;

// The pointer leads into the draft and holds only while its list of people is unchanged; null
// means that the number has no entry.
const Entry* directory_entry(const RulesDraft& draft, std::uint32_t number) {
  const auto& people = draft.directory.people;
  const auto found = std::find_if(people.begin(), people.end(),
                                  [&](const Entry& e) { return e.number == number; });
  return found != people.end() ? &*found : nullptr;
}

std::optional<MemberRole> role_of_person(const RulesDraft& draft, std::uint32_t number) {
  const auto& people = draft.document.people;
  const auto found = std::find_if(people.begin(), people.end(),
                                  [&](const Person& p) { return p.number == number; });
  return found != people.end() ? std::optional(found->role) : std::nullopt;
}

// The maker as the list of keys names it: "name (owner's address)", or the name alone.
std::string maker_text(const RulesDraft& draft, const EndpointId& by) {
  const auto& devices = draft.document.devices;
  const auto maker =
      std::find_if(devices.begin(), devices.end(), [&](const Member& m) { return m.id == by; });
  // A maker that is no longer, or never was, among the document's devices gives an empty text.
  if (maker == devices.end()) {
    return {};
  }
  const Entry* owner = maker->owner ? directory_entry(draft, *maker->owner) : nullptr;
  return owner != nullptr ? maker->name + " (" + owner->email + ")" : maker->name;
}

} // namespace

std::vector<proto::User> people_from_draft(const RulesDraft& draft) {
  std::vector<proto::User> users;
  for (const Entry& entry : draft.directory.people) {
    // Only a person that the document gives a role belongs to the network.
    if (auto user = person_entry_by_number(draft, entry.number)) {
      users.push_back(std::move(*user));
    }
  }
  // Plain byte order of the emails; equal ones keep the order of the directory.
  std::stable_sort(users.begin(), users.end(),
                   [](const proto::User& a, const proto::User& b) { return a.email < b.email; });
  return users;
}

std::vector<proto::JoinKeyInfo> join_keys_from_draft(const RulesDraft& draft, std::uint64_t now) {
  std::vector<proto::JoinKeyInfo> keys;
  for (const Invite& invite : draft.document.invites) {
    // The end itself counts as expired: a key with until_ms 1000 is gone when `now` is 1000 and
    // listed when it is 999. A key without an end stays listed.
    if (invite.until_ms && *invite.until_ms <= now) {
      continue;
    }
    proto::JoinKeyInfo key;
    key.id = join_key_id_of(invite);
    key.kind = invite.kind;
    key.reusable = invite.reusable;
    key.role = invite.role;
    if (invite.owner) {
      // A key makes an admin only of a person who is one.
      if (role_of_person(draft, *invite.owner) != MemberRole::Admin) {
        key.role = MemberRole::Member;
      }
      if (const Entry* person = directory_entry(draft, *invite.owner)) {
        key.user = person->email;
      }
    }
    key.created_by = maker_text(draft, invite.by);
    key.created_ms = invite.made_ms;
    key.expires_ms = invite.until_ms;
    // A fixed value and not a count, so 0 doesn't show that a key is unused.
    key.uses = 0;
    keys.push_back(std::move(key));
  }
  // Newest first; keys made in the same millisecond keep the document's order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const proto::JoinKeyInfo& a, const proto::JoinKeyInfo& b) {
                     return a.created_ms > b.created_ms;
                   });
  return keys;
}

base::Result<proto::User> find_person_by_email(const RulesDraft& draft, std::string_view typed) {
  const std::string email = proto::to_lower_text(proto::trim_white_space(typed));
  for (proto::User& user : people_from_draft(draft)) {
    if (user.email == email) {
      // The list is a temporary that lives as long as the loop, so the match can be moved out of
      // it.
      return std::move(user);
    }
  }
  return detail::typed_refusal(NOT_KNOWN_HERE, email);
}

} // namespace quorvel::mesh
