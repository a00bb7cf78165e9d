/*
 * Checks the changes that a console session wishes for and puts them into words for activity
 * records. Nothing here keeps state: each function works on the change and the facts passed in, so
 * the caller must read people, waiting devices and signed rules beforehand. When a wish is asked,
 * its texts and counts are checked first, then the source of a new rule, then, for a wish of
 * several changes, whether one of them has to be asked alone. A wish that passes is described as
 * one line, cut to a fixed number of characters. Failed checks come back as refusals that carry
 * the error code and wording for the reply.
 */
#include "quorvel/control/console/console_wish_checks.h"

#include "refusals/refusal.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/overloaded.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

using proto::WishChange;

// Spaces, quotes, control bytes and every byte of a non-ASCII character fail, so an accepted text
// can stand in a one-line record without breaking it up.
bool is_wish_text_byte(char c) {
  const bool letter_or_digit =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return letter_or_digit || std::string_view(".-_:@*,/+").find(c) != std::string_view::npos;
}

// Size is counted in bytes. An empty text passes, because all_of holds for an empty range;
// optional fields such as the ports of a rule rely on that.
base::Result<void> check_text(std::string_view text) {
  if (text.size() > MAX_WISH_TEXT_BYTES ||
      !std::all_of(text.begin(), text.end(), is_wish_text_byte)) {
    return refusal(proto::ControlErrorCode::Invalid, NOT_A_NAME_OR_NUMBER, text);
  }
  return base::ok();
}

// The texts of a change that the texts check reads, in their order.
std::vector<std::string_view> texts_of(const WishChange& change) {
  // The views point into `change`, which must outlive the returned list. std::visit needs one
  // return type for all alternatives, hence the explicit vector on the lambda.
  return std::visit(
      [](const auto& value) -> std::vector<std::string_view> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, WishChange::AddRule>) {
          return {value.from, value.to, value.allow, value.ports};
        } else if constexpr (std::is_same_v<T, WishChange::Tags>) {
          std::vector<std::string_view> names(value.add.begin(), value.add.end());
          names.insert(names.end(), value.remove.begin(), value.remove.end());
          return names;
        } else if constexpr (std::is_same_v<T, WishChange::SetRole> ||
                             std::is_same_v<T, WishChange::RemovePerson> ||
                             std::is_same_v<T, WishChange::Invite>) {
          return {value.email};
        } else if constexpr (std::is_same_v<T, WishChange::RevokeKey>) {
          return {value.id};
        } else if constexpr (std::is_same_v<T, WishChange::Names>) {
          return {value.value, value.domain};
        } else {
          // The remaining kinds hand over no text, so check_text does not run for them. A new kind
          // of change with typed text needs its own branch above, or its text goes unchecked
          // without a compile error.
          return {};
        }
      },
      change.value);
}

bool is_admin_person(std::span<const proto::User> people, std::string_view email) {
  return std::any_of(people.begin(), people.end(), [&](const proto::User& person) {
    return person.role == proto::MemberRole::Admin &&
           base::ascii_equal_ignoring_case(person.email, email);
  });
}

// Whether the signed rules' directory makes the person of `email` an admin.
bool is_signed_admin(const mesh::Known* known, const std::optional<std::string>& email) {
  // Without signed rules, a directory or an email there is nothing to match, and the answer is no.
  if (!known || !known->directory || !email) {
    return false;
  }
  // Two steps, because the directory ties an email to a number and the document ties a number to a
  // role: an entry with number 7 counts when the document lists person 7 as Admin. The first entry
  // with a matching email decides; later ones are not looked at.
  for (const mesh::Entry& entry : known->directory->people) {
    if (!base::ascii_equal_ignoring_case(entry.email, *email)) {
      continue;
    }
    const std::vector<mesh::Person>& people = known->document.people;
    return std::any_of(people.begin(), people.end(), [&](const mesh::Person& person) {
      return person.number == entry.number && person.role == proto::MemberRole::Admin;
    });
  }
  return false;
}

// Decides for one change, without regard to how many there are. The kinds are listed one by one
// with no catch-all, so a new alternative of the variant does not compile until someone decides
// here whether it must come alone.
bool must_come_alone(const WishChange& change, const SoleChangeFacts& facts) {
  using C = WishChange;
  return std::visit(
      base::Overloaded{
          [](const C::AddRule& rule) {
            if (rule.to != "*") {
              return false;
            }
            base::Result<proto::Permissions> allowed = mesh::parse_allowed_list_text(rule.allow);
            // A list that does not parse counts as one that must come alone, so the doubtful case
            // falls on the strict side. A rule to `*` whose list parses without Exec or Shell may
            // share a wish.
            return !allowed || allowed->contains(proto::Permission::Exec) ||
                   allowed->contains(proto::Permission::Shell);
          },
          [&](const C::SetRole& role) {
            // Covers both directions: making someone an admin, and changing the role of a person
            // who is one already.
            return role.role == proto::MemberRole::Admin ||
                   is_admin_person(facts.people, role.email);
          },
          [&](const C::RemovePerson& removed) {
            return is_admin_person(facts.people, removed.email);
          },
          [](const C::Invite& invite) { return invite.role == proto::MemberRole::Admin; },
          [](const C::CreateKey& key) {
            // For a machine key the role is ignored, so a machine key that happens to carry Admin
            // can share a wish.
            return !key.machine && key.role == proto::MemberRole::Admin;
          },
          [&](const C::Approve& approve) {
            const auto waiting = std::find_if(
                facts.waiting.begin(), facts.waiting.end(),
                [&](const proto::Waiting& device) { return device.id == approve.device; });
            // What matters is the role that the waiting device's person has in the signed rules,
            // not in the store's list of people. A device that is no longer waiting yields false.
            return waiting != facts.waiting.end() && is_signed_admin(facts.known, waiting->email);
          },
          [](const base::OneOf<C::RemoveRule, C::Tags, C::RemoveDevice, C::Names, C::EncryptNames,
                               C::Settings, C::RevokeKey, C::Update, C::UpdateChannel> auto&) {
            return false;
          },
      },
      change.value);
}

std::string_view role_word(proto::MemberRole role) {
  return role == proto::MemberRole::Admin ? "admin" : "member";
}

std::string_view names_part_word(proto::NamesPart part) {
  switch (part) {
  case proto::NamesPart::Server:
    return "name server";
  case proto::NamesPart::Search:
    return "search domain";
  case proto::NamesPart::Record:
    return "record";
  case proto::NamesPart::List:
    return "block list";
  case proto::NamesPart::Allowed:
    return "allowed name";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new part has no word.
  return "name";
}

std::string_view on_off(bool on) {
  return on ? "on" : "off";
}

} // namespace

// The counts come first, so the walk over the texts is not started for an oversized list of tags.
// The first failure is returned and the rest is not examined.
base::Result<void> check_wish_change_texts(const WishChange& change) {
  // Added and removed names share one limit: adding 2 and removing 3 counts as 5.
  if (const auto* tags = std::get_if<WishChange::Tags>(&change.value);
      tags && tags->add.size() + tags->remove.size() > MAX_WISH_TAG_NAMES) {
    return refusal(proto::ControlErrorCode::Invalid, TOO_MANY_NAMES);
  }
  if (const auto* update = std::get_if<WishChange::Update>(&change.value);
      update && update->devices.size() > MAX_WISH_MACHINES) {
    return refusal(proto::ControlErrorCode::Invalid, TOO_MANY_MACHINES);
  }
  for (std::string_view text : texts_of(change)) {
    if (base::Result<void> checked = check_text(text); !checked) {
      return checked;
    }
  }
  return base::ok();
}

// Refuses a new rule whose source is the name of a member placed as a Machine. Other kinds of
// change pass untouched, as does a source that matches no machine's name exactly, including case.
base::Result<void> check_wished_rule_source(const WishChange& change, const mesh::Known& known) {
  const auto* rule = std::get_if<WishChange::AddRule>(&change.value);
  if (!rule) {
    return base::ok();
  }
  const std::string_view from = proto::trim_white_space(rule->from);
  const std::vector<mesh::Member>& members = known.document.devices;
  const bool machine = std::any_of(members.begin(), members.end(), [&](const mesh::Member& member) {
    return member.place == proto::Place::Machine && member.name == from;
  });
  if (!machine) {
    return base::ok();
  }
  // The refusal is the same either way; only its wording depends on whether the rule names ports.
  // Ports made of white space count as none.
  const std::string_view words = proto::trim_white_space(rule->ports).empty()
                                     ? MACHINE_RULE_WITHOUT_PORTS
                                     : MACHINE_RULE_WITH_PORTS;
  return refusal(proto::ControlErrorCode::Invalid, words, from);
}

// Answers true even for a single change that must come alone, so callers should ask only about
// wishes of two or more.
bool find_sole_change(std::span<const WishChange> changes, const SoleChangeFacts& facts) {
  return std::any_of(changes.begin(), changes.end(),
                     [&](const WishChange& change) { return must_come_alone(change, facts); });
}

std::string describe_console_device(std::span<const proto::Device> devices,
                                    const proto::EndpointId& id) {
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const proto::Device& device) { return device.id == id; });
  if (found != devices.end()) {
    return found->name;
  }
  // A device missing from the list, for instance one removed meanwhile, still gets a recognisable
  // label: four bytes give eight hex digits, as in `device 0a1b2c3d`.
  return "device " + base::to_hex(id.view().first(4));
}

// Gives one line without a final stop, since describe_wish joins several with semicolons. The
// texts are inserted as they are, so check_wish_change_texts should have passed first.
std::string describe_wish_change(std::span<const proto::Device> devices, const WishChange& change) {
  return std::visit(
      [&](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, WishChange::AddRule>) {
          // When ports are given they take the place of the allowed list, which is then left out
          // of the line.
          if (!value.ports.empty()) {
            return fmt::format("add rule {} -> {} ports {}", value.from, value.to, value.ports);
          }
          return fmt::format("add rule {} -> {} {}", value.from, value.to, value.allow);
        } else if constexpr (std::is_same_v<T, WishChange::RemoveRule>) {
          return fmt::format("remove rule {}", value.id);
        } else if constexpr (std::is_same_v<T, WishChange::Tags>) {
          // Additions precede removals: adding `web` and removing `db` on a device named `lab`
          // reads `tags of lab: +web -db`.
          std::string text =
              fmt::format("tags of {}:", describe_console_device(devices, value.device));
          for (const std::string& name : value.add) {
            text += " +" + name;
          }
          for (const std::string& name : value.remove) {
            text += " -" + name;
          }
          return text;
        } else if constexpr (std::is_same_v<T, WishChange::SetRole>) {
          return fmt::format("{} becomes {}", value.email, role_word(value.role));
        } else if constexpr (std::is_same_v<T, WishChange::RemovePerson>) {
          return fmt::format("remove {}", value.email);
        } else if constexpr (std::is_same_v<T, WishChange::RemoveDevice>) {
          return fmt::format("remove {}", describe_console_device(devices, value.device));
        } else if constexpr (std::is_same_v<T, WishChange::Names>) {
          const std::string_view verb = value.add ? "add" : "remove";
          const std::string_view what = names_part_word(value.what);
          if (value.domain.empty()) {
            return fmt::format("{} {} {}", verb, what, value.value);
          }
          // A record reads from domain to value, the reverse of the other parts: domain `db` and
          // value `v` give `add record db -> v`, while a name server gives `add name server v for
          // db`.
          if (value.what == proto::NamesPart::Record) {
            return fmt::format("{} {} {} -> {}", verb, what, value.domain, value.value);
          }
          return fmt::format("{} {} {} for {}", verb, what, value.value, value.domain);
        } else if constexpr (std::is_same_v<T, WishChange::EncryptNames>) {
          return fmt::format("encrypted names {}", on_off(value.on));
        } else if constexpr (std::is_same_v<T, WishChange::Settings>) {
          std::vector<std::string> parts;
          // Both settings are optional and an absent one is left out, so the line tells apart
          // switching approval off and not touching it. With both present: `settings: approving
          // devices on, devices unseen for 30 days removed`.
          if (value.approve_devices) {
            parts.push_back(fmt::format("approving devices {}", on_off(*value.approve_devices)));
          }
          if (value.max_device_age_days) {
            parts.push_back(
                fmt::format("devices unseen for {} days removed", *value.max_device_age_days));
          }
          return fmt::format("settings: {}", fmt::join(parts, ", "));
        } else if constexpr (std::is_same_v<T, WishChange::Invite>) {
          return fmt::format("invite {} as {} for {} s", value.email, role_word(value.role),
                             value.valid_secs);
        } else if constexpr (std::is_same_v<T, WishChange::CreateKey>) {
          const std::string who = value.machine
                                      ? std::string("a machine")
                                      : fmt::format("a device of a {}", role_word(value.role));
          return fmt::format("join key for {}{}, for {} s", who,
                             value.reusable ? ", more than once" : "", value.valid_secs);
        } else if constexpr (std::is_same_v<T, WishChange::RevokeKey>) {
          return fmt::format("revoke join key {}", value.id);
        } else if constexpr (std::is_same_v<T, WishChange::Approve>) {
          return fmt::format("approve {}", describe_console_device(devices, value.device));
        } else if constexpr (std::is_same_v<T, WishChange::Update>) {
          return fmt::format("update {} machines", value.devices.size());
        } else {
          // Reached by elimination. A new kind of change without a branch of its own lands here
          // and fails to compile unless it has a `channel`.
          return fmt::format("update channel {}",
                             value.channel == proto::UpdateChannel::Stable ? "stable" : "dev");
        }
      },
      change.value);
}

// Counts code points, not bytes, so a cut does not split a multi-byte character. A shorter text
// comes back whole. The result is a view into `text` and lives no longer than it.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    (void)base::next_code_point(text, at);
  }
  return text.substr(0, at);
}

std::string describe_wish(std::span<const proto::Device> devices,
                          std::span<const WishChange> changes) {
  std::vector<std::string> lines;
  for (const WishChange& change : changes) {
    lines.push_back(describe_wish_change(devices, change));
  }
  std::string text = fmt::format("{}", fmt::join(lines, "; "));
  // The three dots count towards the limit: a text one character too long loses its last four
  // characters and gains three dots, ending exactly at MAX_WISH_DESCRIPTION. Comparing byte sizes
  // works because first_characters returns a prefix, equal in size only when nothing was cut.
  if (first_characters(text, MAX_WISH_DESCRIPTION).size() < text.size()) {
    return std::string(first_characters(text, MAX_WISH_DESCRIPTION - 3)) + "...";
  }
  return text;
}

} // namespace quorvel::control
