#pragma once
// The words in which an admin's app shows what the website asks for: devices, people, rules
// and changes of the DNS settings, with notes that warn of names made to look like others'.
// Names and addresses that devices and people gave themselves are cleaned for one line and cut
// to `MAX_SHOWN_NAME_CHARS` before they are shown, so a name cannot break or stretch a line.

#include "quorvel/mesh/dns/dns_change.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// Names and addresses are shown with at most this many characters.
inline constexpr std::size_t MAX_SHOWN_NAME_CHARS = 64;

// Whose a device is; the last with the owner's address.
inline constexpr std::string_view THE_MACHINE = "the machine";
inline constexpr std::string_view THE_DEVICE = "the device";
inline constexpr std::string_view PERSONS_DEVICE = "{}'s device";
// Notes on a device's name: the name and its check code; the name; the name, the other
// device's name and its code.
inline constexpr std::string_view NAME_THE_DEVICE_GAVE =
    "{} is the name that the device gave itself. Its code is {}.";
inline constexpr std::string_view NAME_NOT_PLAIN =
    "{} has letters that are not plain ones, and can look like others.";
inline constexpr std::string_view NAME_LOOKS_LIKE =
    "{} looks like {} (code {}), which is another device.";
// A person's name and address.
inline constexpr std::string_view PERSON_WITH_NAME = "{} ({})";
// With the check code of the id.
inline constexpr std::string_view DEVICE_NOT_KNOWN =
    "the device with the code {} is not in this network, as far as this device knows";
// Who, which ports or permissions, on which machines.
inline constexpr std::string_view PORT_RULE_WORDS = "{} may reach ports {} on {}";
inline constexpr std::string_view ACCESS_RULE_WORDS = "{} may use {} on {}";
// The words of rule sides.
inline constexpr std::string_view EVERY_MACHINE = "every machine";
inline constexpr std::string_view EVERY_DEVICE = "every device";
inline constexpr std::string_view TAG_WORDS = "tag:{}";
inline constexpr std::string_view ADMINS_WORD = "admins";
inline constexpr std::string_view MEMBERS_WORD = "members";
// Changes of the DNS settings.
inline constexpr std::string_view ADD_NAME_SERVER = "Add the name server {}";
inline constexpr std::string_view REMOVE_NAME_SERVER = "Remove the name server {}";
inline constexpr std::string_view FOR_NAMES_IN = " for names in {}";
inline constexpr std::string_view ADD_SEARCH_DOMAIN = "Add the search domain {}";
inline constexpr std::string_view REMOVE_SEARCH_DOMAIN = "Remove the search domain {}";
inline constexpr std::string_view NAME_LEADS_TO = "The name {} leads to {}";
inline constexpr std::string_view REMOVE_NAME = "Remove the name {}";
inline constexpr std::string_view WHICH_LEADS_TO = ", which leads to {}";
inline constexpr std::string_view ADD_BLOCK_LIST = "Add the block list {}";
inline constexpr std::string_view REMOVE_BLOCK_LIST = "Remove the block list {}";
inline constexpr std::string_view NEVER_BLOCKED = "{} is never blocked";
inline constexpr std::string_view BLOCKED_AGAIN = "{} can be blocked again";
// Notes on a person's address: this address and the other; the other address.
inline constexpr std::string_view ADDRESS_LOOKS_LIKE = "{} looks like {}, who is somebody else.";
inline constexpr std::string_view SAME_NAME_OTHER_ADDRESS =
    "{} has the same name before the @, at another address.";
// How long an invitation or key works.
inline constexpr std::string_view WITHOUT_END = "without end";
inline constexpr std::string_view FOR_A_TIME = "for {} {}";

// `text` on one line: white space and control characters dropped at both ends and folded to
// one space between words, invisible formatting characters dropped; then, when more than
// `limit` characters (Unicode scalar values) are left, the first `limit` - 3 and "...".
std::string shorten_display_text(std::string_view text, std::size_t limit);

// A name or text the website sent, as a wish shows it: `shorten_display_text` to
// `MAX_SHOWN_NAME_CHARS`.
std::string shown_in_wish(std::string_view text);
// A device's check code, as a wish names it.
std::string check_code_in_wish(const proto::EndpointId& id);
// Whether `text` holds only ASCII characters.
bool is_ascii_text(std::string_view text);

// `text` as a sentence: a full stop after it unless it ends with ".", "!" or "?", and its
// first letter in upper case when its first word is made of the letters a to z alone (so a
// name in quotes or with capitals is left as it was written).
std::string make_wish_sentence(std::string_view text);

// "without end" for 0, else "for 2 hours" in the largest unit (day, hour, minute, second) that
// divides `secs` evenly.
std::string describe_validity(std::uint64_t secs);

// A copy of the device of `devices` whose id is `id`, or none.
std::optional<proto::Device> find_device_summary_by_id(std::span<const proto::Device> devices,
                                                       const EndpointId& id);

// The notes on the address `email` against each other person of `people` in order: an address
// whose whole look-alike form is the same, or else whose part before the at sign is.
std::vector<std::string> warn_lookalike_people(std::span<const proto::User> people,
                                               std::string_view email);

// The form in which two names look alike: lower-cased, "rn" as "m", "_" as "-", and "0", "1",
// "i", "|" and "5" as the letters they pass for ("o", "l", "l", "l", "s").
std::string fold_lookalike_name(std::string_view name);

// The notes on a device's name `name` and its `id`: what it calls itself and its code; that
// the name is not plain ASCII, when so; and each member of `members`, in order, with another
// id and a name that looks alike.
std::vector<std::string> look_alike_notes(std::span<const Member> members, std::string_view name,
                                          const EndpointId& id);

struct DeviceForWish {
  // "the machine nas", "ann@example.org's device laptop".
  std::string description;
  // `look_alike_notes` of the device.
  std::vector<std::string> notes;
};

// `device` (as `find_rules_device_by_id` gives it) among `members`: a machine, a person's
// device without a known address, or the device of its owner's address.
DeviceForWish describe_device_for_wish(std::span<const Member> members,
                                       const proto::Device& device);

// "Ann (ann@example.org)", or the address alone when the name is empty.
std::string describe_person_short(std::string_view email, std::string_view name);

// The member `id` of the draft with its owner's address. Refusal (kind NotFound):
// `DEVICE_NOT_KNOWN` with the id's check code.
base::Result<proto::Device> find_rules_device_by_id(const RulesDraft& draft, const EndpointId& id);

// Which side of a rule: the devices that reach, or the machines reached.
enum class RuleSide { Devices, Machines };

// The words of one side: everyone as `EVERY_MACHINE` or `EVERY_DEVICE`, a tag with its
// "tag:", a role as `ADMINS_WORD` or `MEMBERS_WORD`, a device or a person by name or address.
std::string describe_rule_target(const proto::Selector& side, RuleSide which);

// `PORT_RULE_WORDS` with the sides and `proto::format_port_ranges` of the ports.
std::string describe_rule_sides(const proto::PortRuleSpec& spec);

// `ACCESS_RULE_WORDS` with the sides and the permissions allowed, from exec to usb, joined by
// ", ".
std::string describe_wished_rule(const proto::RuleSpec& spec);

// The sentence of a change of servers, search domains, records, block lists or names never
// blocked; none for the other kinds, which website wishes never carry.
std::optional<std::string> describe_dns_name_change(const DnsChange& change);

} // namespace quorvel::mesh
