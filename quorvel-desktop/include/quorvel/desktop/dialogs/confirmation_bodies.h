#pragma once
// The bodies of the dialogs that confirm a change of the access rules before it is made, and
// the two fields the company sign-in form adds to its own. The dialog's frame draws the title;
// each body draws what comes under it down to the opener's button row.
//
//     Remove this rule?
//     Ann can open shells on all machines
//     ┌ You will no longer be able to open shells on db, or read files on nas. ┐
//     Loses access at once:
//     Ann, Bob and Cat
//     [Remove] [Cancel]

#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr float RULE_SENTENCE_MOST_WIDTH = 500;
inline constexpr std::string_view LOSE_EVERY_MACHINE =
    "You lose access to every machine, and your open terminals end. You stay an admin, so you "
    "can still add a rule that gives it back.";
// Followed by the lost abilities joined with ", or " and a full stop.
inline constexpr std::string_view NO_LONGER_ABLE_TO = "You will no longer be able to ";
inline constexpr std::string_view LOSES_ACCESS_AT_ONCE = "Loses access at once:";
inline constexpr std::string_view NOBODY_LOSES_ANYTHING =
    "Nobody loses anything: no one matches it now, or other rules allow the same.";

inline constexpr std::string_view REDIRECT_PORT = "Redirect port";
inline constexpr std::string_view ANY_PORT = "any";
inline constexpr std::string_view DOMAIN_HINT = "Domain hint";
inline constexpr std::string_view EXAMPLE_DOMAIN = "example.com";

// A change of the access rules as the Access page asks about it: the rules now and as they would
// be after it (without a removed rule, with a changed one in its new form).
struct RuleChange {
  // The sentence of the rule that changes.
  SentenceParts sentence;
  std::span<const proto::RuleSpec> rules_now;
  std::span<const proto::RuleSpec> rules_after;
  // The devices of the network; only those with the agent are machines.
  std::span<const proto::Device> machines;
  // This person's own devices.
  std::span<const proto::Device> own_devices;
  // Everybody with their devices, for who loses access.
  std::span<const PersonDevices> people;
  // Why the last attempt failed.
  std::optional<std::string> error;
};

// What this person could do with the rules now and no longer after the change, one text per set
// of permissions ("open shells on web-1 and web-2"); empty when they lose nothing.
std::vector<std::string> abilities_lost_by_change(const RuleChange& change);

// The people, in their order, who lose some access to some machine at once.
std::vector<std::string> rule_change_losers(const RuleChange& change);

// The machines this person still reaches after the change: those on which at least one of
// their app or command-line devices whose key has not expired is given a permission.
std::size_t machines_still_reached(const RuleChange& change);

// The rule's sentence, what this person loses (in RED when it is every machine, else in AMBER),
// who loses access at once or that nobody loses anything, the failure of the last attempt, then
// `row`, the opener's buttons.
void show_rule_change_body(const RuleChange& change, const std::function<void()>& row);

// The company sign-in form's fields, each a caption over a one-line field that edits `text` in
// place.
kit::Response add_redirect_port_field(std::string& text);
kit::Response add_domain_hint_field(std::string& text);

} // namespace quorvel::desktop
