/*
 * Works out what a list of wished changes would do to the network's rules and puts it in words,
 * without signing anything. preview_wish checks the shape of the wish, brings the rules up to date
 * and hands them to plan_wish_on_rules, which begins a draft for plan_wish. There the changes are
 * applied one after another, each giving a view, and the access before and after is compared.
 * same_plan later decides whether a new plan still matches a shown one. A wish that cannot be
 * granted yields a plan with a problem, while errors stand for rules that could not be read or
 * drafted.
 */
#include "quorvel/mesh/website/wish_plan.h"

#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/website/wish_text.h"

#include "quorvel/proto/permissions.h"

#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvel::mesh {
namespace {

using proto::WishChange;

// `proto::format_port_ranges` of no ranges.
constexpr std::string_view NO_PORT_RANGES = "none";

template <class Kind> bool is_kind(const WishChange& change) {
  return std::holds_alternative<Kind>(change.value);
}

// Spaces, quotes, '#' and bytes beyond ASCII are not in the list, so "tag:web" passes and "my tag"
// does not.
bool is_wish_text_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' ||
         c == '_';
}

// An empty text passes, since all_of holds for no characters. That lets a change leave a field
// blank. The length is counted in bytes.
std::optional<std::string> check_wish_text(std::string_view text) {
  if (text.size() <= MAX_WISH_TEXT_BYTES && std::ranges::all_of(text, is_wish_text_char)) {
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(NOT_A_NAME), base::quoted_text(text));
}

// The texts of a change that the website passes on as a person typed them.
std::vector<std::string_view> texts_of(const WishChange& change) {
  // There is one overload for each kind and no catch-all, so a new kind of change does not compile
  // until its typed texts are named here. The views point into `change` and must not outlive it.
  struct Visitor {
    std::vector<std::string_view> operator()(const WishChange::AddRule& c) const {
      return {c.from, c.to, c.allow, c.ports};
    }
    std::vector<std::string_view> operator()(const WishChange::RemoveRule&) const { return {}; }
    std::vector<std::string_view> operator()(const WishChange::Tags& c) const {
      std::vector<std::string_view> texts(c.add.begin(), c.add.end());
      texts.insert(texts.end(), c.remove.begin(), c.remove.end());
      return texts;
    }
    std::vector<std::string_view> operator()(const WishChange::SetRole& c) const {
      return {c.email};
    }
    std::vector<std::string_view> operator()(const WishChange::RemovePerson& c) const {
      return {c.email};
    }
    std::vector<std::string_view> operator()(const WishChange::RemoveDevice&) const { return {}; }
    std::vector<std::string_view> operator()(const WishChange::Names& c) const {
      return {c.value, c.domain};
    }
    std::vector<std::string_view> operator()(const WishChange::EncryptNames&) const { return {}; }
    std::vector<std::string_view> operator()(const WishChange::Settings&) const { return {}; }
    std::vector<std::string_view> operator()(const WishChange::Invite& c) const {
      return {c.email};
    }
    std::vector<std::string_view> operator()(const WishChange::CreateKey&) const { return {}; }
    std::vector<std::string_view> operator()(const WishChange::RevokeKey& c) const {
      return {c.id};
    }
    std::vector<std::string_view> operator()(const WishChange::Approve&) const { return {}; }
    std::vector<std::string_view> operator()(const WishChange::Update&) const { return {}; }
    std::vector<std::string_view> operator()(const WishChange::UpdateChannel&) const { return {}; }
  };
  return std::visit(Visitor{}, change.value);
}

// Counts are checked before texts, and the first refusal found is returned. Added and removed tags
// share one limit: 3 added and 2 removed count as 5.
std::optional<std::string> check_one_change(const WishChange& change) {
  if (const auto* update = std::get_if<WishChange::Update>(&change.value);
      update && update->devices.size() > MAX_WISH_DEVICES) {
    return std::string(TOO_MANY_MACHINES);
  }
  if (const auto* tags = std::get_if<WishChange::Tags>(&change.value);
      tags && tags->add.size() + tags->remove.size() > MAX_WISH_TAGS) {
    return std::string(TOO_MANY_NAMES);
  }
  for (std::string_view text : texts_of(change)) {
    if (auto refused = check_wish_text(text)) {
      return refused;
    }
  }
  return std::nullopt;
}

// The members of `draft` as the rules match them (a person as "#" and the number).
std::vector<proto::Device> rule_entries(const RulesDraft& draft) {
  std::vector<proto::Device> entries;
  entries.reserve(draft.document.devices.size());
  for (const Member& member : draft.document.devices) {
    entries.push_back(make_device_entry(draft.document, member, draft.time_ms));
  }
  return entries;
}

// The members of `draft` as they are named (a person by address).
std::vector<proto::Device> named_entries(const RulesDraft& draft) {
  std::vector<proto::Device> entries;
  entries.reserve(draft.document.devices.size());
  for (const Member& member : draft.document.devices) {
    entries.push_back(device_entry_with_owner(draft, member));
  }
  return entries;
}

// The rules that allow commands or a shell on every machine of the network.
std::vector<proto::RuleSpec> shell_everywhere_rules(std::span<const proto::Rule> access,
                                                    std::span<const proto::Device> devices) {
  constexpr std::uint8_t EXEC_OR_SHELL = 0x03;
  std::vector<proto::Device> machines;
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Agent) {
      machines.push_back(device);
    }
  }
  std::vector<proto::RuleSpec> found;
  for (const proto::Rule& rule : access) {
    // Either bit is enough: allow bits of 0x02 go on to the next test, while 0x04 alone is
    // skipped.
    if ((rule.spec.allow.bits & EXEC_OR_SHELL) == 0) {
      continue;
    }
    // A rule to anyone counts even in a network without machines.
    const bool everyone = std::holds_alternative<proto::Selector::Any>(rule.spec.to.value);
    // Without the test for an empty list, all_of would hold for no machines and each rule with one
    // of the two bits would count. In a network with a single machine, a rule that reaches just
    // that machine does count.
    const bool every_machine =
        !machines.empty() && std::ranges::all_of(machines, [&](const proto::Device& machine) {
          return principal_matches(rule.spec.to, machine);
        });
    if (everyone || every_machine) {
      found.push_back(rule.spec);
    }
  }
  return found;
}

std::string device_words(const proto::Device& device) {
  const std::string name = shorten_display_text(device.name, MAX_SHOWN_NAME_CHARS);
  if (!device.user) {
    return name;
  }
  return fmt::format(fmt::runtime(DEVICE_OF), name,
                     shorten_display_text(*device.user, MAX_SHOWN_NAME_CHARS));
}

// A device that one side of the comparison does not know reaches no ports there: its empty
// text and "none" are the same, or a removed or new device would seem to change its ports.
std::string same_ports_text(std::string text) {
  return text.empty() ? std::string(NO_PORT_RANGES) : text;
}

// Expects a text that has been through same_ports_text. An empty one would not equal "none" and
// would be worded as if it held ports.
std::string ports_words(const std::string& text) {
  return text == NO_PORT_RANGES ? std::string(NO_PORTS)
                                : fmt::format(fmt::runtime(PORTS_WORDS), text);
}

// The lines that tell how access changes, and whether the change must catch the admin's eye. A new
// rule for commands or a shell everywhere is what sets `stands_out`.
struct AccessEffect {
  std::vector<std::string> lines;
  bool stands_out = false;
};

// Compares the effective access of each ordered pair of devices before and after the changes. Both
// orders are looked at because a may reach b without b reaching a. The work grows with the square
// of the devices: 100 of them make 9900 pairs, each described twice.
AccessEffect access_effect(const RulesDraft& before, const RulesDraft& after,
                           std::span<const WishChange> changes) {
  // Two kinds of entries are needed: the rule entries decide what matches, and the named ones
  // serve only to word the lines.
  const std::vector<proto::Device> devices_before = rule_entries(before);
  const std::vector<proto::Device> devices_after = rule_entries(after);
  const std::vector<proto::Device> names_before = named_entries(before);
  const std::vector<proto::Device> names_after = named_entries(after);
  // Holds the devices of both sides, so that one which was added or removed is compared as well.
  std::vector<EndpointId> ids;
  for (const auto* list : {&devices_before, &devices_after}) {
    for (const proto::Device& device : *list) {
      ids.push_back(device.id);
    }
  }
  // std::unique drops only neighbours that are equal, so the ids must be sorted first. Without
  // this, a device present on both sides would have its lines twice.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The name after the change wins, so a renamed device appears under its new name. A removed one
  // is found only among the names before.
  auto summary = [&](const EndpointId& id) {
    if (auto found = find_device_summary_by_id(names_after, id)) {
      return *found;
    }
    return find_device_summary_by_id(names_before, id).value_or(proto::Device{});
  };

  std::vector<std::string> pair_lines;
  std::size_t more = 0;
  for (const EndpointId& a : ids) {
    for (const EndpointId& b : ids) {
      if (a == b) {
        continue;
      }
      AccessInWords was = describe_effective_ports_between(devices_before, before.document.access,
                                                           before.document.ports, a, b);
      AccessInWords now = describe_effective_ports_between(devices_after, after.document.access,
                                                           after.document.ports, a, b);
      was.ports = same_ports_text(std::move(was.ports));
      now.ports = same_ports_text(std::move(now.ports));
      if (was == now) {
        continue;
      }
      // Past the limit, differing pairs are counted but not worded. Were the limit 5, 8 differing
      // pairs would give five lines and a last one for 3 more.
      if (pair_lines.size() == MAX_ACCESS_LINES) {
        ++more;
        continue;
      }
      std::vector<std::string> parts;
      // A bit set now but not before is gained, and the reverse is lost. From 0b011 to 0b110,
      // 0b100 is gained and 0b001 lost, while 0b010 is kept and goes unmentioned. The casts are
      // there because the bit operators yield an int.
      const proto::Permissions gained{static_cast<std::uint8_t>(now.allow.bits & ~was.allow.bits)};
      const proto::Permissions lost{static_cast<std::uint8_t>(was.allow.bits & ~now.allow.bits)};
      if (gained.bits != 0) {
        parts.push_back(fmt::format(fmt::runtime(GETS), format_allowed_list(gained)));
      }
      if (lost.bits != 0) {
        parts.push_back(fmt::format(fmt::runtime(LOSES), format_allowed_list(lost)));
      }
      // Ports are compared as text, and both whole lists are told rather than the difference
      // between them.
      if (was.ports != now.ports) {
        parts.push_back(fmt::format(fmt::runtime(MAY_REACH_INSTEAD), ports_words(now.ports),
                                    ports_words(was.ports)));
      }
      std::string joined;
      for (const std::string& part : parts) {
        joined += joined.empty() ? part : " and " + part;
      }
      pair_lines.push_back(
          fmt::format(fmt::runtime(ACCESS_LINE), device_words(summary(a)), joined,
                      shorten_display_text(summary(b).name, MAX_SHOWN_NAME_CHARS)));
    }
  }
  if (more > 0) {
    pair_lines.push_back(fmt::format(fmt::runtime(AND_MORE), more));
  }

  AccessEffect effect;
  // Each side is judged with its own devices. A rule that stayed the same can therefore turn up as
  // new, for example when the one machine it did not reach is removed.
  const std::vector<proto::RuleSpec> shell_before =
      shell_everywhere_rules(before.document.access, devices_before);
  const std::vector<proto::RuleSpec> shell_after =
      shell_everywhere_rules(after.document.access, devices_after);
  const bool new_shell_rule = std::ranges::any_of(shell_after, [&](const proto::RuleSpec& spec) {
    return std::ranges::find(shell_before, spec) == shell_before.end();
  });
  if (new_shell_rule) {
    effect.lines.emplace_back(SHELL_EVERYWHERE);
    effect.stands_out = true;
  }
  // These kinds are expected to alter access, so finding no difference is worth a line of its own.
  // For the other kinds an empty result stays silent.
  const bool touches_access = std::ranges::any_of(changes, [](const WishChange& change) {
    return is_kind<WishChange::AddRule>(change) || is_kind<WishChange::RemoveRule>(change) ||
           is_kind<WishChange::Tags>(change) || is_kind<WishChange::RemoveDevice>(change);
  });
  if (pair_lines.empty() && touches_access) {
    effect.lines.emplace_back(NOBODY_GAINS_OR_LOSES);
  }
  // The pairs come last, so that the warning about a shell everywhere is read first.
  effect.lines.insert(effect.lines.end(), pair_lines.begin(), pair_lines.end());
  return effect;
}

bool signs_newest(const Known& known, const EndpointId& self) {
  const auto& signers = known.newest().header.signers;
  return std::ranges::find(signers, self) != signers.end();
}

} // namespace

// Returns nothing when the wish may be planned. Updates may stand together but not beside other
// kinds, and a channel change must be the only change. Two updates pass, while an update with an
// invitation, or two channel changes, are refused.
std::optional<std::string> check_wish_shape(std::span<const WishChange> changes) {
  if (changes.empty() || changes.size() > MAX_WISH_CHANGES) {
    return fmt::format(fmt::runtime(WRONG_CHANGE_COUNT), MAX_WISH_CHANGES, changes.size());
  }
  for (const WishChange& change : changes) {
    if (auto refused = check_one_change(change)) {
      return make_wish_sentence(*refused);
    }
  }
  if (changes.size() >= 2 && std::ranges::any_of(changes, is_kind<WishChange::UpdateChannel>)) {
    return std::string(CHANNEL_ALONE);
  }
  const auto updates = std::ranges::count_if(changes, is_kind<WishChange::Update>);
  if (updates > 0 && static_cast<std::size_t>(updates) < changes.size()) {
    return std::string(UPDATES_ALONE);
  }
  return std::nullopt;
}

// Stand in for random secrets while a wish is only previewed. The byte is 1 for the first, 255 for
// the 255th and 1 again for the 256th, so it is never 0. sign_changes plans with random secrets
// and compares that plan with the shown one, so titles, lines and codes must not depend on the
// secret.
std::vector<Bytes32> placeholder_secrets(std::size_t count) {
  std::vector<Bytes32> secrets(count);
  for (std::size_t i = 0; i < count; ++i) {
    secrets[i].fill(static_cast<std::uint8_t>(i % 255 + 1));
  }
  return secrets;
}

// Applies the changes in order to the context's draft, so a later change sees what the earlier
// ones did. After a refusal the rest are still tried, so that each gets its view, but the first
// refusal is the plan's problem. `planned.changes` has no entry for a refused change, so its
// positions then no longer follow `changes`.
PlannedWish plan_wish(WishContext context, std::span<const WishChange> changes,
                      std::span<const Bytes32> secrets) {
  // Kept untouched for the comparison of access at the end.
  const RulesDraft before = context.draft;
  PlannedWish planned;
  // A change without a secret at its position is not planned, so callers pass as many secrets as
  // changes.
  const std::size_t count = std::min(changes.size(), secrets.size());
  bool any_refused = false;
  for (std::size_t i = 0; i < count; ++i) {
    // The change works on the context's draft itself. The copy brings back the state before it, so
    // that a refused change leaves nothing half done for the next.
    RulesDraft copy = context.draft;
    DescribedChange described = describe_wish_change(context, changes[i], secrets[i]);
    if (auto* refusal = std::get_if<ChangeRefused>(&described)) {
      context.draft = std::move(copy);
      std::string title =
          make_wish_sentence(shorten_display_text(refusal->text, MAX_REFUSAL_CHARS));
      if (!planned.plan.problem) {
        planned.plan.problem = title;
      }
      planned.plan.views.push_back({std::move(title), {}, false, std::nullopt});
      any_refused = true;
      continue;
    }
    auto& description = std::get<ChangeDescription>(described);
    // Title and lines are copied, not moved, because the description itself is handed on to
    // `planned.changes` below.
    planned.plan.views.push_back(
        {description.title, description.lines, description.stands_out, std::nullopt});
    if (description.let_in) {
      planned.plan.views.back().code = format_check_code(description.let_in->id.bytes());
      // Gathered so that later plans of this wish can use these same devices in place of the
      // current waiting list.
      planned.plan.let_in.push_back(*description.let_in);
    }
    planned.changes.push_back(std::move(description));
  }

  // With a refusal the draft holds only part of the wish, and its effect on access would describe
  // something that nobody asked for.
  if (!any_refused) {
    AccessEffect effect = access_effect(before, context.draft, changes.first(count));
    // A single change takes the access lines into its own view. Several changes get one more view
    // at the end, so a plan of 3 changes can have 4 views.
    if (planned.plan.views.size() == 1) {
      WishView& only = planned.plan.views.front();
      only.lines.insert(only.lines.end(), effect.lines.begin(), effect.lines.end());
      only.stands_out = only.stands_out || effect.stands_out;
    } else if (!effect.lines.empty()) {
      planned.plan.views.push_back({std::string(ALL_CHANGES_TOGETHER), std::move(effect.lines),
                                    effect.stands_out, std::nullopt});
    }
  }

  // Computed after the access lines are in place, since they can make a view stand out too.
  planned.plan.stands_out =
      std::ranges::any_of(planned.plan.views, [](const WishView& view) { return view.stands_out; });
  // A change that stands out must be wished alone, so that it cannot go unnoticed among others. If
  // a change was refused, the problem is already set and stays.
  if (planned.plan.stands_out && count > 1 && !any_refused) {
    planned.plan.problem = std::string(STANDS_OUT_ALONE);
  }
  planned.draft = std::move(context.draft);
  return planned;
}

// The order of the arguments matters: for an update, `fresh` may have fewer lines than `shown` but
// not more. `let_in` is not compared directly, but the check codes in the views are.
bool same_plan(const WishPlan& fresh, const WishPlan& shown, std::span<const WishChange> changes) {
  if (fresh.views.size() != shown.views.size() || fresh.stands_out != shown.stands_out ||
      fresh.problem != shown.problem) {
    return false;
  }
  for (std::size_t i = 0; i < fresh.views.size(); ++i) {
    const WishView& now = fresh.views[i];
    const WishView& then = shown.views[i];
    if (now.title != then.title || now.stands_out != then.stands_out || now.code != then.code) {
      return false;
    }
    // The view of all changes together comes after the last change, so its index lies beyond
    // `changes`. The bound keeps that from being read and has the view compared exactly.
    const bool update = i < changes.size() && is_kind<WishChange::Update>(changes[i]);
    if (update) {
      // The new lines must be the beginning of the shown ones. With A, B, C shown, A, B still
      // matches, while A, C does not. The size test also keeps std::equal from reading past the
      // shown lines.
      if (now.lines.size() > then.lines.size() ||
          !std::equal(now.lines.begin(), now.lines.end(), then.lines.begin())) {
        return false;
      }
    } else if (now.lines != then.lines) {
      return false;
    }
  }
  return true;
}

// A device that is not among the signers of the newest rules gets a plan with a problem and no
// views, before a draft is begun. An error means that the draft itself could not be made.
base::Result<PlannedWish> plan_wish_on_rules(const Known& known, const EndpointId& self,
                                             std::uint64_t now_ms,
                                             std::span<const WishChange> changes,
                                             std::span<const Bytes32> secrets,
                                             std::vector<proto::Waiting> waiting) {
  if (!signs_newest(known, self)) {
    PlannedWish refused;
    refused.plan.problem = std::string(NEEDS_SIGNED_RULES);
    return refused;
  }
  auto draft = begin_rules_draft(known, self, now_ms);
  if (!draft) {
    return std::move(draft.error());
  }
  return plan_wish(make_wish_context(std::move(*draft), std::move(waiting), self), changes,
                   secrets);
}

// `wish` is a reference that is read again after the wait, so the caller must keep it alive until
// the coroutine ends. A given `waiting` list is used as it is, which lets make_wish plan with the
// devices of the shown plan.
boost::asio::awaitable<base::Result<WishPlan>>
preview_wish(RulesAsker asker, base::Clock::duration limit, const proto::AskedWish& wish,
             std::optional<std::vector<proto::Waiting>> waiting) {
  // Done first, so that a malformed wish is answered without asking for the rules.
  if (auto refused = check_wish_shape(wish.changes)) {
    co_return WishPlan{{}, {}, std::move(*refused), false};
  }
  auto ensuring = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> current = co_await std::move(ensuring);
  if (!current) {
    co_return std::move(current.error());
  }
  // The call can succeed and still hold a null pointer. That is answered as a network without
  // signed rules, and the test must come before the pointer is followed below.
  if (!*current) {
    co_return WishPlan{{}, {}, std::string(NEEDS_SIGNED_RULES), false};
  }
  // Read after the rules were brought up to date, so the list is the one the keeper holds after
  // the wait.
  if (!waiting) {
    waiting = *asker.keeper->state()->waiting;
  }
  const EndpointId self = asker.keeper->device();
  auto planned = plan_wish_on_rules(**current, self, base::unix_time_ms(), wish.changes,
                                    placeholder_secrets(wish.changes.size()), std::move(*waiting));
  if (!planned) {
    co_return std::move(planned.error());
  }
  co_return std::move(planned->plan);
}

} // namespace quorvel::mesh
