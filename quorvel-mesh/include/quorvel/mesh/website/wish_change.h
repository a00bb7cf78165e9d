#pragma once
// One change that the website asks for, as the admin reads it before saying yes: checked
// against what this device knows of the network, applied to a draft of the next version of the
// signed rules, and described in the words shown, the words reported once it is made, and the
// ticket to make afterwards. Nothing here talks to the network.

#include "quorvel/mesh/rules/client/trust_actions.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::mesh {

// Refusals of a change; "{}" is a check code, an address or a rule number.
inline constexpr std::string_view MACHINE_RULES_ELSEWHERE =
    "rules between machines are made in the console on an admin's computer, or with `qv rule add "
    "--from MACHINE --to MACHINE --port PORT`";
inline constexpr std::string_view NO_SUCH_RULE = "there is no rule {}";
inline constexpr std::string_view NO_TAGS_TO_CHANGE = "there are no tags to change";
inline constexpr std::string_view CANNOT_REMOVE_ITSELF = "this device cannot remove itself";
inline constexpr std::string_view TOO_LONG = "that is too long";
inline constexpr std::string_view DOES_NOT_WAIT =
    "the device with the code {} does not wait to be let in";
inline constexpr std::string_view ADDRESS_NOT_PLAIN =
    "the device with the code {} signed in with an address that is not a plain one; let it in "
    "in this app";
inline constexpr std::string_view NAME_NOT_SHOWABLE =
    "the device with the code {} has a name that this app cannot show as it is; let it in in "
    "this app";
inline constexpr std::string_view NO_COMPUTER_TO_UPDATE = "there is no computer to update";

// Titles, lines and reports of the changes.
inline constexpr std::string_view NEW_RULE = "New rule: {}";
inline constexpr std::string_view RULE_WORKS_NOW = "Rule {} works now.";
inline constexpr std::string_view MACHINE_RULE_WORDS = "machine {} -> machine {}: ports {}";
inline constexpr std::string_view REMOVE_RULE = "Remove rule {}: {}";
inline constexpr std::string_view RULE_WAS_REMOVED = "Rule {} was removed.";
inline constexpr std::string_view THE_TAG = "the tag {}";
inline constexpr std::string_view THE_TAGS = "the tags {}";
inline constexpr std::string_view GETS = "gets {}";
inline constexpr std::string_view LOSES = "loses {}";
inline constexpr std::string_view HAS_TAGS_NOW = "{} has {} now.";
inline constexpr std::string_view NO_TAGS = "no tags";
inline constexpr std::string_view A_MEMBER = "a member";
inline constexpr std::string_view AN_ADMIN = "an admin";
inline constexpr std::string_view ROLE_ALREADY = "{} is {} already. Nothing changes";
inline constexpr std::string_view BECOMES_ADMIN = "{} becomes an admin, with all their devices";
inline constexpr std::string_view NO_ADMIN_ANY_MORE = "{} is no admin any more, but a member";
inline constexpr std::string_view IS_ROLE_NOW = "{} is {} now.";
inline constexpr std::string_view REMOVE_PERSON = "Remove {}{}{}";
inline constexpr std::string_view THE_ADMIN = "the admin ";
inline constexpr std::string_view WITH_DEVICES = ", with {}";
inline constexpr std::string_view WAS_REMOVED = "{} was removed.";
inline constexpr std::string_view REMOVE_DEVICE =
    "Remove {}{}. It can no longer connect to anything";
inline constexpr std::string_view AN_ADMINS_DEVICE = ", an admin's device";
inline constexpr std::string_view NAMES_SAVED = "The settings for names were saved.";
inline constexpr std::string_view NAMES_ENCRYPTED = "Computers ask for names encrypted";
inline constexpr std::string_view NAMES_NOT_ENCRYPTED =
    "Computers ask for names without encryption";
inline constexpr std::string_view NO_YES_NEEDED = "New devices need no yes from an admin";
inline constexpr std::string_view YES_NEEDED = "New devices need a yes from an admin";
inline constexpr std::string_view REMOVED_AFTER_DAYS =
    "Devices that were not seen for {} days are removed";
inline constexpr std::string_view NEVER_REMOVED = "Devices are never removed for not being seen";
inline constexpr std::string_view SETTINGS_SAVED = "The settings were saved.";
inline constexpr std::string_view INVITE_TITLE =
    "Invite {} as {}. The invite works once, {}, and is shown here in the app";
inline constexpr std::string_view WAS_INVITED = "{} was invited. The invite is shown in the app.";
inline constexpr std::string_view INVITE_CAPTION = "{} can join with this invite. Send it to them.";
inline constexpr std::string_view A_MACHINE = "a machine";
inline constexpr std::string_view DEVICE_BECOMES_OWNED = "a device that becomes {}'s";
inline constexpr std::string_view MORE_THAN_ONCE = "more than once";
inline constexpr std::string_view ONCE = "once";
inline constexpr std::string_view KEY_TITLE =
    "A join key for {}. It works {}, {}, and is shown here in the app";
inline constexpr std::string_view KEY_MADE = "A join key was made. It is shown in the app.";
inline constexpr std::string_view MACHINE_KEY_CAPTION =
    "Run this on the machine, after installing Quorvel.";
inline constexpr std::string_view MACHINE_KEY_PREFIX = "quorveld join ";
inline constexpr std::string_view DEVICE_KEY_CAPTION =
    "Enter this ticket in the app on the new device.";
inline constexpr std::string_view A_DEVICE_OF = "a device of {}";
inline constexpr std::string_view A_DEVICE = "a device";
inline constexpr std::string_view MADE_BY = ", made by {}";
inline constexpr std::string_view KEY_STOPS = "The join key {} for {}{} stops working";
inline constexpr std::string_view KEY_STOPPED = "The join key does not work any more.";
inline constexpr std::string_view A_NETWORK_SERVICE = "a network service";
inline constexpr std::string_view ON_SYSTEM = " on {}";
inline constexpr std::string_view BECOMES_ADMINS_DEVICE = ", which becomes an admin's device";
inline constexpr std::string_view LET_IN =
    "Let in {}, {}{}{}. Compare the code with the one on the device";
inline constexpr std::string_view SYSTEM_NOT_PLAIN =
    "What it says it runs on, {}, has letters that are not plain ones.";
inline constexpr std::string_view WAS_IN_BEFORE =
    "{} was in the network before, and its access ended.";
inline constexpr std::string_view IS_IN_NOW = "{} is in the network now.";
inline constexpr std::string_view UPDATE_TITLE =
    "Update {} to the newest Quorvel. This app asks them itself";
inline constexpr std::string_view STABLE_CHANNEL =
    "Devices of the network install builds from the stable channel: builds promoted after testing";
inline constexpr std::string_view STABLE_NEVER_BACK =
    "Devices never go back to an older build: one on a newer build waits until stable passes it.";
inline constexpr std::string_view DEV_CHANNEL =
    "Devices of the network install builds from the dev channel: every build of main";

// What the changes of one wish are checked against.
struct WishContext {
  // The next version as the changes before this one left it.
  RulesDraft draft;
  // The devices and people of the rules before the wish.
  std::vector<proto::Device> devices;
  std::vector<proto::User> people;
  // The devices that wait to be let in, as this app last saw them.
  std::vector<proto::Waiting> waiting;
  // This device.
  EndpointId self;
};

// A context on `draft` with its devices and people taken from it.
WishContext make_wish_context(RulesDraft draft, std::vector<proto::Waiting> waiting,
                              const EndpointId& self);

// The ticket to make once a change is signed.
struct WishTicket {
  // The secret of the invitation or join key that the change wrote into the draft.
  Bytes32 secret{};
  std::string caption;
  // Written before the ticket ("quorveld join "), or empty.
  std::string command_prefix;
  friend bool operator==(const WishTicket&, const WishTicket&) = default;
};

struct ChangeDescription {
  std::string title;
  std::vector<std::string> lines;
  bool stands_out = false;
  // Reported to the website once the change is made; may be empty.
  std::string after;
  std::optional<WishTicket> ticket;
  // The waiting device that the change lets in.
  std::optional<proto::Waiting> let_in;
  friend bool operator==(const ChangeDescription&, const ChangeDescription&) = default;
};

// Why a change cannot be made, in words for the admin.
struct ChangeRefused {
  std::string text;
  friend bool operator==(const ChangeRefused&, const ChangeRefused&) = default;
};

using DescribedChange = std::variant<ChangeDescription, ChangeRefused>;

// Checks `change` and applies it to `context.draft`, using `secret` for an invitation or join
// key. A refusal may leave the draft touched: the caller puts back its copy.
DescribedChange describe_wish_change(WishContext& context, const proto::WishChange& change,
                                     const Bytes32& secret);

} // namespace quorvel::mesh
