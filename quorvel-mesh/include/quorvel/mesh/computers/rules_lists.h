#pragma once
// The people, join keys and access rules of a network with signed rules, as an admin's device
// that signs the rules reads them from its own draft of the next version: the same lists, in
// the same form, that the control plane gives everybody else.

#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// "{}" is the address as looked for, trimmed and in lower case.
inline constexpr std::string_view NOT_KNOWN_HERE =
    "{} is not in this network, as far as this device knows";

// The people of the directory that the rules give a role, with how many devices each owns,
// by address (bytes; a prefix first).
std::vector<proto::User> people_from_draft(const RulesDraft& draft);

// The invitations still open at `now` (ms since 1970), newest first. A key for a person makes
// an admin only when the invitation and the person both are admins; `created_by` names the
// device that made it with its owner's address in brackets, and is empty when no device of the
// rules made it.
std::vector<proto::JoinKeyInfo> join_keys_from_draft(const RulesDraft& draft, std::uint64_t now);

// The person of `people_from_draft` whose address is `typed` trimmed and lower-cased. Refusal
// (kind InvalidInput): `NOT_KNOWN_HERE`.
base::Result<proto::User> find_person_by_email(const RulesDraft& draft, std::string_view typed);

} // namespace quorvel::mesh
