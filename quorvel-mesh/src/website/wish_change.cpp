/*
 * Turns one wished change into a title, notes and closing text for display, or into a refusal with
 * its reason. make_wish_context gathers a rules draft, the people and devices read from it, and
 * the waiting devices. describe_wish_change then visits the change with Describer, whose overloads
 * check the wish, run the draft steps it needs and build the words from their results. The draft
 * is altered in place, so a later call with the same context sees earlier draft changes, while the
 * people, devices and waiting lists stay as they were when the context was made.
 */
#include "quorvel/mesh/website/wish_change.h"

#include "quorvel/mesh/computers/rules_lists.h"
#include "quorvel/mesh/dns/dns_change.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/client/settings_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/website/wish_check.h"
#include "quorvel/mesh/website/wish_text.h"

#include "quorvel/proto/port_ranges.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::WishChange;

constexpr std::uint64_t SECS_PER_DAY = 86400;

// Keeps the whole chain of causes in the refusal, not just the outermost message.
ChangeRefused refused(const base::Error& error) {
  return {error.chain_text()};
}

// The text is a format string even when no arguments follow, so a literal brace in it must be
// doubled. fmt::runtime turns off the compile-time check: a placeholder without a matching
// argument throws fmt::format_error when the refusal is built.
template <class... Args> ChangeRefused refused(std::string_view text, Args&&... args) {
  return {fmt::format(fmt::runtime(text), std::forward<Args>(args)...)};
}

std::string_view role_words(MemberRole role) {
  switch (role) {
  case MemberRole::Admin:
    return AN_ADMIN;
  case MemberRole::Member:
    return A_MEMBER;
  }
  // Reached only by a value outside the two enumerators, which is then worded as the lesser role.
  return A_MEMBER;
}

// The separator depends on whether any text has been written yet, not on the position: {"a", "b"}
// with ", " gives "a, b", while a leading empty part leaves no separator behind, so {"", "b"}
// gives "b".
std::string join(const std::vector<std::string>& parts, std::string_view with) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) {
      joined += with;
    }
    joined += part;
  }
  return joined;
}

// Exactly one name takes the singular wording and any other count the plural. The Tags overload
// calls this only for lists that are not empty.
std::string tag_words(const std::vector<std::string>& names) {
  return fmt::format(fmt::runtime(names.size() == 1 ? THE_TAG : THE_TAGS), join(names, ", "));
}

// Lets a finished sentence be continued: "Laptop.." becomes "Laptop", and text made only of full
// stops becomes empty.
std::string drop_trailing_full_stops(std::string text) {
  while (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  return text;
}

// Compares the address exactly, including case, with the people listed in the context. A device
// without an owner address is never an admin's. Because context.people is not refreshed by draft
// steps, the answer reflects the roles at the time the context was made.
bool owner_is_admin(const WishContext& context, const std::optional<std::string>& email) {
  if (!email) {
    return false;
  }
  return std::ranges::any_of(context.people, [&](const proto::User& person) {
    return person.email == *email && person.role == MemberRole::Admin;
  });
}

// Tests length and characters only: at most 253 bytes, at least one @, and otherwise just ASCII
// letters, digits and . - _ +. A letter such as é is stored as bytes outside these ranges, so an
// address holding one fails.
bool is_plain_address(std::string_view email) {
  if (email.size() > 253 || email.find('@') == std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(email, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '+' || c == '@';
  });
}

std::string machine_rule_words(const MachineRuleSpec& spec) {
  return fmt::format(
      fmt::runtime(MACHINE_RULE_WORDS), describe_rule_target(spec.from, RuleSide::Machines),
      describe_rule_target(spec.to, RuleSide::Machines), proto::format_port_ranges(spec.ports));
}

// The DNS settings of the draft with `change` made, stored back.
base::Result<void> change_draft_dns(RulesDraft& draft, const DnsChange& change) {
  // apply_dns_change yields new settings, which are written only by the second step, so a change
  // it refuses never reaches set_dns_settings_in_draft.
  auto changed = apply_dns_change(draft.document.dns, change, draft.time_ms);
  if (!changed) {
    return std::move(changed.error());
  }
  auto stored = set_dns_settings_in_draft(draft, *changed);
  if (!stored) {
    return std::move(stored.error());
  }
  return {};
}

// Has one call operator for each kind of change; std::visit does not compile if a kind is left
// without one. It holds references only, so the context and the secret must outlive the visit.
struct Describer {
  WishContext& context;
  const Bytes32& secret;

  // Can hand out a mutable draft from a const method because context is a reference: const applies
  // to the member itself, not to what it refers to.
  RulesDraft& draft() const { return context.draft; }

  DescribedChange operator()(const WishChange::AddRule& wish) const {
    // Parses and checks the typed sides before anything is added. The result is a variant, and
    // Adder picks the draft step that fits the kind of rule found.
    auto checked = check_wished_rule(draft(), wish, WishedRuleKind::ForDevices);
    if (!checked) {
      return refused(checked.error());
    }
    // Each overload returns the new rule's number together with its words, so the title and the
    // closing text can be built in one place whichever kind was added.
    struct Adder {
      RulesDraft& draft;
      base::Result<std::pair<std::uint64_t, std::string>>
      operator()(const proto::RuleSpec& spec) const {
        auto rule = add_rule_to_draft(draft, spec);
        if (!rule) {
          return std::move(rule.error());
        }
        return std::pair{rule->id, describe_wished_rule(spec)};
      }
      base::Result<std::pair<std::uint64_t, std::string>>
      operator()(const proto::PortRuleSpec& spec) const {
        auto rule = add_port_rule_to_draft(draft, spec);
        if (!rule) {
          return std::move(rule.error());
        }
        return std::pair{rule->id, describe_rule_sides(spec)};
      }
      // std::visit needs an overload for this alternative too. With WishedRuleKind::ForDevices,
      // check_wished_rule returns only access rules and port rules, so this branch just keeps the
      // visit complete.
      base::Result<std::pair<std::uint64_t, std::string>> operator()(const MachineRuleSpec&) const {
        return base::Error(std::string(MACHINE_RULES_ELSEWHERE), base::ErrorKind::InvalidInput);
      }
    };
    auto added = std::visit(Adder{draft()}, *checked);
    if (!added) {
      return refused(added.error());
    }
    ChangeDescription described;
    described.title = fmt::format(fmt::runtime(NEW_RULE), added->second);
    described.after = fmt::format(fmt::runtime(RULE_WORKS_NOW), added->first);
    return described;
  }

  DescribedChange operator()(const WishChange::RemoveRule& wish) const {
    std::optional<std::string> words;
    // The wish carries a number but not the kind of rule, so the three removers are tried in turn:
    // access rules, port rules, then machine rules. The first one that finds the number ends the
    // search, and the spec of the removed rule supplies the words for the title.
    if (auto rule = remove_rule_from_draft(draft(), wish.id)) {
      words = describe_wished_rule(rule->spec);
    } else if (auto port_rule = remove_port_rule_from_draft(draft(), wish.id)) {
      words = describe_rule_sides(port_rule->spec);
    } else if (auto machine_rule = remove_machine_rule_from_draft(draft(), wish.id)) {
      words = machine_rule_words(machine_rule->spec);
    }
    // Words are still unset only when none of the three removers found the number.
    if (!words) {
      return refused(NO_SUCH_RULE, wish.id);
    }
    ChangeDescription described;
    described.title = fmt::format(fmt::runtime(REMOVE_RULE), wish.id, *words);
    described.after = fmt::format(fmt::runtime(RULE_WAS_REMOVED), wish.id);
    return described;
  }

  DescribedChange operator()(const WishChange::Tags& wish) const {
    auto device = find_rules_device_by_id(draft(), wish.device);
    if (!device) {
      return refused(device.error());
    }
    // Holds up to two phrases, one for added and one for removed tags. Adding a and b while
    // removing c gives a GETS phrase with "a, b" and a LOSES phrase with "c", joined by " and " in
    // the title. With both lists empty there is nothing to say, and the wish is refused before the
    // draft is touched.
    std::vector<std::string> parts;
    if (!wish.add.empty()) {
      parts.push_back(fmt::format(fmt::runtime(GETS), tag_words(wish.add)));
    }
    if (!wish.remove.empty()) {
      parts.push_back(fmt::format(fmt::runtime(LOSES), tag_words(wish.remove)));
    }
    if (parts.empty()) {
      return refused(NO_TAGS_TO_CHANGE);
    }
    DeviceForWish who = describe_device_for_wish(draft().document.devices, *device);
    auto tagged =
        set_tags_in_draft(draft(), base::to_hex(wish.device.bytes()), wish.add, wish.remove);
    if (!tagged) {
      return refused(tagged.error());
    }
    ChangeDescription described;
    // The description is made into a sentence first, then loses its full stops so that the tag
    // phrases can follow in the same sentence.
    described.title =
        drop_trailing_full_stops(make_wish_sentence(who.description)) + " " + join(parts, " and ");
    described.lines = std::move(who.notes);
    // The tags listed here come from the result of the draft step, so they are the device's full
    // set after the change and not just the ones named in the wish.
    described.after =
        fmt::format(fmt::runtime(HAS_TAGS_NOW), shown_in_wish(tagged->name),
                    tagged->tags.empty() ? std::string(NO_TAGS) : join(tagged->tags, ", "));
    return described;
  }

  DescribedChange operator()(const WishChange::SetRole& wish) const {
    auto person = find_person_by_email(draft(), wish.email);
    if (!person) {
      return refused(person.error());
    }
    // Uses the address of the person found, not the text typed in the wish, so the draft step and
    // the later texts refer to the same entry.
    auto changed = set_role_in_draft(draft(), person->email, wish.role);
    if (!changed) {
      return refused(changed.error());
    }
    const std::string who = describe_person_short(person->email, person->name);
    ChangeDescription described;
    // Asking for the role the person already holds is not an error; it gets its own title and is
    // not marked to stand out. A real change stands out in both directions, on gaining the admin
    // role as well as on losing it.
    if (person->role == wish.role) {
      described.title = fmt::format(fmt::runtime(ROLE_ALREADY), who, role_words(wish.role));
    } else {
      described.title = fmt::format(
          fmt::runtime(wish.role == MemberRole::Admin ? BECOMES_ADMIN : NO_ADMIN_ANY_MORE), who);
      described.stands_out = true;
    }
    described.lines = warn_lookalike_people(context.people, person->email);
    described.after =
        fmt::format(fmt::runtime(IS_ROLE_NOW), shown_in_wish(person->email), role_words(wish.role));
    return described;
  }

  DescribedChange operator()(const WishChange::RemovePerson& wish) const {
    auto person = find_person_by_email(draft(), wish.email);
    if (!person) {
      return refused(person.error());
    }
    auto removed = remove_person_from_draft(draft(), person->email);
    if (!removed) {
      return refused(removed.error());
    }
    const bool admin = person->role == MemberRole::Admin;
    std::vector<std::string> names;
    // The devices come from the result of the removal: they go together with their owner, so the
    // title names them all.
    for (const proto::Device& device : removed->devices) {
      names.push_back(shown_in_wish(device.name));
    }
    ChangeDescription described;
    // The admin word and the device phrase are optional. An empty string fills the place of either
    // one, so the same format string serves every combination.
    described.title = fmt::format(
        fmt::runtime(REMOVE_PERSON), admin ? THE_ADMIN : "",
        describe_person_short(person->email, person->name),
        names.empty() ? std::string() : fmt::format(fmt::runtime(WITH_DEVICES), join(names, ", ")));
    described.lines = warn_lookalike_people(context.people, person->email);
    described.stands_out = admin;
    described.after = fmt::format(fmt::runtime(WAS_REMOVED), shown_in_wish(person->email));
    return described;
  }

  DescribedChange operator()(const WishChange::RemoveDevice& wish) const {
    auto device = find_rules_device_by_id(draft(), wish.device);
    if (!device) {
      return refused(device.error());
    }
    // Refused before any draft step: the device stored as context.self cannot be removed by a
    // wish.
    if (wish.device == context.self) {
      return refused(CANNOT_REMOVE_ITSELF);
    }
    // Reads the draft's device list, so it has to run while the device is still in it. The removal
    // follows only after the words and the owner's role have been worked out.
    DeviceForWish who = describe_device_for_wish(draft().document.devices, *device);
    const bool admins = owner_is_admin(context, device->user);
    auto removed = remove_device_in_draft(draft(), base::to_hex(wish.device.bytes()));
    if (!removed) {
      return refused(removed.error());
    }
    ChangeDescription described;
    described.title =
        fmt::format(fmt::runtime(REMOVE_DEVICE), who.description, admins ? AN_ADMINS_DEVICE : "");
    described.lines = std::move(who.notes);
    described.stands_out = admins;
    described.after = fmt::format(fmt::runtime(WAS_REMOVED), shown_in_wish(device->name));
    return described;
  }

  DescribedChange operator()(const WishChange::Names& wish) const {
    // Works on a copy because the wish is const. Trimming comes before the check so that a value
    // of blanks counts as empty and is refused, and a domain of blanks counts as not given.
    WishChange::Names trimmed = wish;
    trimmed.value = std::string(proto::trim_white_space(wish.value));
    trimmed.domain = std::string(proto::trim_white_space(wish.domain));
    auto change = check_wished_dns_entry(trimmed);
    if (!change) {
      return refused(change.error());
    }
    if (auto changed = change_draft_dns(draft(), *change); !changed) {
      return refused(changed.error());
    }
    ChangeDescription described;
    described.title = describe_dns_name_change(*change).value_or(std::string());
    described.after = NAMES_SAVED;
    return described;
  }

  DescribedChange operator()(const WishChange::EncryptNames& wish) const {
    if (auto changed = change_draft_dns(draft(), DnsChange{DnsChange::Encrypt{wish.on}});
        !changed) {
      return refused(changed.error());
    }
    ChangeDescription described;
    described.title = wish.on ? NAMES_ENCRYPTED : NAMES_NOT_ENCRYPTED;
    described.after = NAMES_SAVED;
    return described;
  }

  DescribedChange operator()(const WishChange::Settings& wish) const {
    proto::SettingsChange change;
    change.approve_devices = wish.approve_devices;
    if (wish.max_device_age_days) {
      // Guards the multiplication below against wrapping round. The largest accepted value is
      // 213503982334601 days; one day more would not fit in 64 bits once turned into seconds and
      // would end up as a very short limit.
      if (*wish.max_device_age_days > std::numeric_limits<std::uint64_t>::max() / SECS_PER_DAY) {
        return refused(TOO_LONG);
      }
      change.max_device_age_secs = *wish.max_device_age_days * SECS_PER_DAY;
    }
    // Tests whether the fields are present, not what they hold. A limit of 0 days is present as 0
    // seconds, so it passes here and is later worded as NEVER_REMOVED; approve_devices set to
    // false passes as well.
    if (!change.approve_devices && !change.max_device_age_secs) {
      return refused(NOTHING_TO_CHANGE);
    }
    if (auto checked = check_device_age_limit(draft(), change); !checked) {
      return refused(checked.error());
    }
    std::vector<std::string> sentences;
    if (wish.approve_devices) {
      sentences.emplace_back(*wish.approve_devices ? YES_NEEDED : NO_YES_NEEDED);
    }
    if (wish.max_device_age_days) {
      sentences.push_back(
          *wish.max_device_age_days > 0
              ? fmt::format(fmt::runtime(REMOVED_AFTER_DAYS), *wish.max_device_age_days)
              : std::string(NEVER_REMOVED));
    }
    ChangeDescription described;
    // Only the separator carries a full stop, so two sentences read "A. B" and a single one has
    // none added.
    described.title = join(sentences, ". ");
    described.after = SETTINGS_SAVED;
    return described;
  }

  DescribedChange operator()(const WishChange::Invite& wish) const {
    // The person comes first because the invitation names its owner by the address this step
    // returns.
    auto person = add_person_to_draft(draft(), wish.email, "", wish.role);
    if (!person) {
      return refused(person.error());
    }
    InviteRequest request;
    request.owner = person->email;
    request.kind = proto::DeviceKind::Client;
    request.role = wish.role;
    request.validity_secs = wish.valid_secs;
    if (auto invited = add_invite_to_draft(draft(), request, secret); !invited) {
      return refused(invited.error());
    }
    const std::string address = shown_in_wish(person->email);
    ChangeDescription described;
    described.title = fmt::format(fmt::runtime(INVITE_TITLE), address, role_words(wish.role),
                                  describe_validity(wish.valid_secs));
    described.lines = warn_lookalike_people(context.people, person->email);
    described.stands_out = wish.role == MemberRole::Admin;
    described.after = fmt::format(fmt::runtime(WAS_INVITED), address);
    // The ticket carries the same secret that went into the invitation above. The two must match,
    // since the draft's invitation was made from exactly these bytes.
    described.ticket = WishTicket{secret, fmt::format(fmt::runtime(INVITE_CAPTION), address), ""};
    return described;
  }

  DescribedChange operator()(const WishChange::CreateKey& wish) const {
    InviteRequest request;
    request.kind = wish.machine ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
    // A machine key gets the Member role whatever role the wish carries. That is also why the
    // admin highlight further down leaves machines out.
    request.role = wish.machine ? MemberRole::Member : wish.role;
    request.reusable = wish.reusable;
    request.validity_secs = wish.valid_secs;
    if (auto made = add_invite_to_draft(draft(), request, secret); !made) {
      return refused(made.error());
    }
    // The role is worded only for device keys; a machine key is described just as a machine.
    const std::string who =
        wish.machine ? std::string(A_MACHINE)
                     : fmt::format(fmt::runtime(DEVICE_BECOMES_OWNED), role_words(wish.role));
    ChangeDescription described;
    described.title =
        fmt::format(fmt::runtime(KEY_TITLE), who, wish.reusable ? MORE_THAN_ONCE : ONCE,
                    describe_validity(wish.valid_secs));
    described.stands_out = !wish.machine && wish.role == MemberRole::Admin;
    described.after = KEY_MADE;
    // Both kinds carry the secret just added to the draft. Only the machine ticket has a prefix;
    // for a device key that field stays empty.
    described.ticket = wish.machine ? WishTicket{secret, std::string(MACHINE_KEY_CAPTION),
                                                 std::string(MACHINE_KEY_PREFIX)}
                                    : WishTicket{secret, std::string(DEVICE_KEY_CAPTION), ""};
    return described;
  }

  DescribedChange operator()(const WishChange::RevokeKey& wish) const {
    // The maker is looked up before the draft step takes the invitation out.
    const std::string wanted = proto::to_lower_text(proto::trim_white_space(wish.id));
    std::optional<std::string> maker_address;
    for (const Invite& invite : draft().document.invites) {
      if (join_key_id_of(invite) != wanted) {
        continue;
      }
      // The invitation stores the maker as a device id, which is looked up in the context's device
      // list to get its owner's address. When the device is not listed or has no owner, the title
      // simply leaves out who made the key.
      if (auto maker = find_device_summary_by_id(context.devices, invite.by)) {
        maker_address = maker->user;
      }
      // The first invitation with this id settles the search, even when its maker could not be
      // found.
      break;
    }
    auto revoked = revoke_join_key_in_draft(draft(), wish.id);
    if (!revoked) {
      return refused(revoked.error());
    }
    std::string whose;
    // The kind is tested before the owner, so an agent key is described as a machine even if it
    // has a user.
    if (revoked->kind == proto::DeviceKind::Agent) {
      whose = A_MACHINE;
    } else if (revoked->user) {
      whose = fmt::format(fmt::runtime(A_DEVICE_OF), shown_in_wish(*revoked->user));
    } else {
      whose = A_DEVICE;
    }
    const std::string maker =
        maker_address ? fmt::format(fmt::runtime(MADE_BY), shown_in_wish(*maker_address))
                      : std::string();
    ChangeDescription described;
    described.title = fmt::format(fmt::runtime(KEY_STOPS), revoked->id, whose, maker);
    described.after = KEY_STOPPED;
    return described;
  }

  DescribedChange operator()(const WishChange::Approve& wish) const {
    const auto waiting = std::ranges::find_if(
        context.waiting, [&](const proto::Waiting& device) { return device.id == wish.device; });
    // Worked out before the first test because the three refusals below identify the device by
    // this code, and not by a name or address it reported.
    const std::string code = check_code_in_wish(wish.device);
    if (waiting == context.waiting.end()) {
      return refused(DOES_NOT_WAIT, code);
    }
    if (waiting->email && !is_plain_address(*waiting->email)) {
      return refused(ADDRESS_NOT_PLAIN, code);
    }
    // A name that shown_in_wish would alter is refused outright. This is what allows the texts
    // below to use waiting->name directly; keep the test ahead of them.
    if (shown_in_wish(waiting->name) != waiting->name) {
      return refused(NAME_NOT_SHOWABLE, code);
    }
    // Looked at before the draft step, which may add the owner as a new member.
    const bool was_in_before =
        std::ranges::any_of(draft().document.removed,
                            [&](const Removed& removed) { return removed.id == wish.device; });
    // Compares the name with the devices as they stand before the admission changes the draft.
    std::vector<std::string> lines =
        look_alike_notes(draft().document.devices, waiting->name, waiting->id);
    if (auto admitted = admit_device_in_draft(draft(), *waiting); !admitted) {
      return refused(admitted.error());
    }
    std::string kind;
    // An owner's address is mentioned only for an app; machines and network services are named by
    // their kind alone.
    switch (waiting->place) {
    case proto::Place::Machine:
      kind = A_MACHINE;
      break;
    case proto::Place::App:
      kind = waiting->email ? fmt::format(fmt::runtime(A_DEVICE_OF), shown_in_wish(*waiting->email))
                            : std::string(A_DEVICE);
      break;
    case proto::Place::Service:
      kind = A_NETWORK_SERVICE;
      break;
    }
    const std::string& system = waiting->info.os;
    // Machines never count as an admin's device, even when an address is present. For the rest,
    // the owner's role comes from context.people, so an owner first added by the admission step
    // does not count as an admin here.
    const bool becomes_admins =
        waiting->place != proto::Place::Machine && owner_is_admin(context, waiting->email);
    // An unusual system name only adds a note, unlike an unusual device name or address, which
    // refuses the wish. It is therefore passed through shown_in_wish wherever it appears.
    if (!is_ascii_text(system)) {
      lines.push_back(fmt::format(fmt::runtime(SYSTEM_NOT_PLAIN), shown_in_wish(system)));
    }
    if (waiting->email) {
      std::vector<std::string> people = warn_lookalike_people(context.people, *waiting->email);
      lines.insert(lines.end(), people.begin(), people.end());
    }
    if (was_in_before) {
      lines.push_back(fmt::format(fmt::runtime(WAS_IN_BEFORE), waiting->name));
    }
    ChangeDescription described;
    described.title =
        fmt::format(fmt::runtime(LET_IN), waiting->name, kind,
                    system.empty() ? std::string()
                                   : fmt::format(fmt::runtime(ON_SYSTEM), shown_in_wish(system)),
                    becomes_admins ? BECOMES_ADMINS_DEVICE : "");
    described.lines = std::move(lines);
    described.stands_out = becomes_admins;
    described.after = fmt::format(fmt::runtime(IS_IN_NOW), waiting->name);
    // Copies the waiting entry into the result, so the caller does not depend on context.waiting
    // for it.
    described.let_in = *waiting;
    return described;
  }

  DescribedChange operator()(const WishChange::Update& wish) const {
    if (wish.devices.empty()) {
      return refused(NO_COMPUTER_TO_UPDATE);
    }
    std::vector<std::string> names;
    ChangeDescription described;
    // Changes nothing in the draft; the loop only collects names and notes. One unknown id refuses
    // the whole wish, including the devices already described. Version details are appended later
    // by describe_website_wish.
    for (const EndpointId& id : wish.devices) {
      auto device = find_rules_device_by_id(draft(), id);
      if (!device) {
        return refused(device.error());
      }
      DeviceForWish who = describe_device_for_wish(draft().document.devices, *device);
      names.push_back(std::move(who.description));
      described.lines.insert(described.lines.end(), who.notes.begin(), who.notes.end());
    }
    described.title = fmt::format(fmt::runtime(UPDATE_TITLE), join(names, ", "));
    return described;
  }

  DescribedChange operator()(const WishChange::UpdateChannel& wish) const {
    ChangeDescription described;
    switch (wish.channel) {
    case proto::UpdateChannel::Stable:
      described.title = STABLE_CHANNEL;
      // Only the move to the stable channel carries an extra note; the dev channel has just its
      // title.
      described.lines.emplace_back(STABLE_NEVER_BACK);
      break;
    case proto::UpdateChannel::Dev:
      described.title = DEV_CHANNEL;
      break;
    }
    return described;
  }
};

} // namespace

// Takes the draft and the waiting list by value and moves them into the context, so a caller that
// still needs its own must pass copies.
WishContext make_wish_context(RulesDraft draft, std::vector<proto::Waiting> waiting,
                              const EndpointId& self) {
  WishContext context;
  // The device and people lists are read from the draft and must be complete before it is moved
  // into the context below; after that move the local draft no longer holds usable contents.
  for (const Member& member : draft.document.devices) {
    context.devices.push_back(device_entry_with_owner(draft, member));
  }
  context.people = people_from_draft(draft);
  context.draft = std::move(draft);
  context.waiting = std::move(waiting);
  context.self = self;
  return context;
}

// The secret is used only by changes that make an invitation or a key. Those put it both into the
// draft step and into the returned ticket.
DescribedChange describe_wish_change(WishContext& context, const proto::WishChange& change,
                                     const Bytes32& secret) {
  return std::visit(Describer{context, secret}, change.value);
}

} // namespace quorvel::mesh
