#pragma once
// What a new version of a network's signed rules changed, in words for the network's activity
// log: one text per change, in a fixed order, compared with the version before.
//
//     recovery code   used to take the network back, made, ended or replaced
//     people          added or given another role (new order), then removed (old order)
//     devices         renamed, role, renewed, tags; approved (new order), then removed
//     rules           added (new order), then removed (old order); access, port, subnet and
//                     machine rules as one list, so an edited rule is removed and added
//     subnets         approved, ended, then a new order of the machines behind one subnet
//     DNS, settings   as their own change texts word them
//     join keys       created (new order), then revoked (old order)
//
// A person is named by the directory's e-mail for the number, else "person" and the number.
// Devices that came in through a claim of the version before are neither "approved" nor
// "renewed": the claim already said so. Nothing here touches the store.

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// With the device that used the code and the fingerprint of the new signers.
inline constexpr std::string_view RECOVERY_CODE_USED =
    "used the recovery code: {} is the only admin's device now, and the code was replaced "
    "(fingerprint {})";
inline constexpr std::string_view RECOVERY_CODE_MADE = "made a recovery code";
inline constexpr std::string_view RECOVERY_CODE_ENDED =
    "ended the recovery code; there is none now";
inline constexpr std::string_view RECOVERY_CODE_REPLACED =
    "made a new recovery code; the old one does not work any more";

// A person without a directory entry, by number.
inline constexpr std::string_view PERSON_BY_NUMBER = "person {}";
// The person and the role word. A new role is `ROLE_MADE`, a removal `PERSON_REMOVED`
// (join_key_requests.h), both without their notes.
inline constexpr std::string_view PERSON_ADDED_AS = "added {} as {}";

// Approvals and removals are `DEVICE_APPROVED` and `DEVICE_REMOVED` (device_requests.h),
// tags `TAGS_CHANGED` with these items joined by one space.
inline constexpr std::string_view DEVICE_RENAMED = "renamed device {} to {}";
inline constexpr std::string_view DEVICE_ROLE_MADE = "made device {} {}";
// The name and the owner suffix (`DEVICE_APPROVED_OWNER`, or nothing).
inline constexpr std::string_view DEVICE_RENEWED = "renewed the access of device {}{}";
inline constexpr std::string_view TAG_ADDED_ITEM = "+{}";
inline constexpr std::string_view TAG_REMOVED_ITEM = "-{}";

// Rules are `RULE_ADDED` and `RULE_REMOVED` (device_requests.h) with these texts for the rules
// of subnets and of machines; access and port rules are worded by quorvel-mesh.
inline constexpr std::string_view SUBNET_RULE_TEXT = "{} -> {}: ports {}";
inline constexpr std::string_view MACHINE_RULE_TEXT = "machine {} -> machine {}: ports {}";

// The subnet, the machine's name (empty when it is not a device of the version) and the
// approval's number.
inline constexpr std::string_view SUBNET_APPROVED = "approved {} behind {} (#{})";
inline constexpr std::string_view SUBNET_APPROVAL_ENDED =
    "ended the approval of {} behind {} (#{})";
// The subnet and the names of every machine behind it, in order, joined by ", ".
inline constexpr std::string_view MACHINE_ORDER_SET = "set the order of machines for {}: {}";

// "single-use" or "reusable", the kind words, the first 12 hex digits of the key's gate, and
// the person part (`KEY_FOR_PERSON` or nothing); the words are those of join_key_requests.h.
inline constexpr std::string_view JOIN_KEY_WORDS = "{} {} join key {}{}";
// The key's words and its lifetime (`KEY_EXPIRES_IN` or `KEY_NEVER_EXPIRES`).
inline constexpr std::string_view SIGNED_KEY_CREATED = "created a {} ({})";
inline constexpr std::string_view SIGNED_KEY_REVOKED = "revoked the {}";
inline constexpr std::size_t JOIN_KEY_GATE_DIGITS = 12;

// The texts of what changed from `old_rules` to `new_rules`, in the order above. `now_ms`
// decides which join keys that are gone ran out by themselves rather than being revoked.
// Identical documents give no text.
std::vector<std::string> describe_rules_change(const mesh::Known& old_rules,
                                               const mesh::Known& new_rules, std::uint64_t now_ms);

// The words for `invite` with its person as `version` names them (`JOIN_KEY_WORDS`). A key for
// a client makes an admin's device only when neither its role nor its person's role is member.
std::string describe_join_key(const mesh::Invite& invite, const mesh::Known& version);

} // namespace quorvel::control
