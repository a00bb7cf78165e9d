/*
 * Draws the page that lists a network's access rules and lets the user add and remove them.
 * show_page is the step for one frame: it polls the three loaders, takes in finished adds and
 * removals, draws, then carries out what the drawing asked for. draw_access opens and closes
 * dialogs itself but hands refetches, adds and removals back in AccessAsked, so the loaded lists
 * stay in place while its spans point into them. The requests run as coroutines that share
 * AccessLinks with the page, and their results are picked up by a later show_page.
 */
#include "quorvel/desktop/access/access_page.h"

#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/dialogs/access_dialogs.h"
#include "quorvel/desktop/dialogs/confirmation_bodies.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/page_parts/admin_asker.h"
#include "quorvel/desktop/rule_views/access_difference.h"
#include "quorvel/desktop/rule_views/rule_list.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/overloaded.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

namespace quorvel::desktop {
namespace asio = boost::asio;

namespace {

// Shared front part of the fetches and changes below: it gets an asker from the links, then hands
// it to `run`. Without an asker maker it ends with NotFound before anything is awaited, and a
// failure to get the asker is passed on as the result, so `run` is called only with a working
// asker. Both parameters are taken by value because the coroutine frame must own them across its
// suspensions.
template <class T>
asio::awaitable<base::Result<T>>
with_asker(std::shared_ptr<AccessLinks> links,
           std::function<asio::awaitable<base::Result<T>>(mesh::RulesAsker)> run) {
  if (!links->asker) {
    co_return base::Error(std::string(IN_NO_NETWORK), base::ErrorKind::NotFound);
  }
  base::Result<mesh::RulesAsker> asker = co_await links->asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await run(std::move(*asker));
}

// Rules and people come back as one value, so the page replaces them together and the names in the
// sentences belong to the same load as the rules.
asio::awaitable<base::Result<AccessRulesAndPeople>>
fetch_rules(std::shared_ptr<AccessLinks> links) {
  co_return co_await with_asker<AccessRulesAndPeople>(
      std::move(links), [](mesh::RulesAsker asker) { return load_access_rules_and_people(asker); });
}
asio::awaitable<base::Result<std::vector<proto::PortRule>>>
fetch_ports(std::shared_ptr<AccessLinks> links) {
  co_return co_await with_asker<std::vector<proto::PortRule>>(
      std::move(links), [](mesh::RulesAsker asker) { return load_access_port_rules(asker); });
}
asio::awaitable<base::Result<mesh::SubnetsOverview>>
fetch_subnets(std::shared_ptr<AccessLinks> links) {
  co_return co_await with_asker<mesh::SubnetsOverview>(
      std::move(links), [](mesh::RulesAsker asker) { return load_access_subnets_view(asker); });
}

// Takes just the id, copied into the lambda, so the request does not depend on the confirmation
// dialog that started it and may be closed meanwhile.
asio::awaitable<base::Result<proto::Rule>> run_remove_rule(std::shared_ptr<AccessLinks> links,
                                                           std::uint64_t id) {
  co_return co_await with_asker<proto::Rule>(
      std::move(links), [id](mesh::RulesAsker asker) { return remove_access_rule(asker, id); });
}
asio::awaitable<base::Result<RuleForPorts>> run_remove_ports(std::shared_ptr<AccessLinks> links,
                                                             RuleForPorts rule) {
  // The function is named before the co_await: this compiler destroys a temporary built inside
  // a co_await expression twice, and these captures live on the heap.
  std::function<asio::awaitable<base::Result<RuleForPorts>>(mesh::RulesAsker)> removing =
      [rule](mesh::RulesAsker asker) {
        return remove_ports_rule(asker, rule);
      };
  // Building the awaitable starts nothing; the work begins at the co_await below. An asio
  // awaitable can be awaited only as an rvalue, hence the move of the named local.
  auto asking = with_asker<RuleForPorts>(std::move(links), std::move(removing));
  co_return co_await std::move(asking);
}
// Adds the rule with the approvals known when the user saved. The candidates are derived from
// those approvals once, before the asker is requested, and the lambda holds its own copies of all
// three values, so a reload of the subnets in between does not change what is sent.
asio::awaitable<base::Result<void>> run_add(std::shared_ptr<AccessLinks> links, NewRule rule,
                                            std::vector<mesh::Approval> approvals) {
  std::vector<crypto::EndpointId> candidates = name_behind_candidates(approvals);
  std::function<asio::awaitable<base::Result<void>>(mesh::RulesAsker)> adding =
      [rule, approvals, candidates](mesh::RulesAsker asker) {
        return add_access_rule(asker, rule, approvals, candidates);
      };
  auto asking = with_asker<void>(std::move(links), std::move(adding));
  co_return co_await std::move(asking);
}

// Groups devices of any kind under the person whose email equals the device's user; a device
// without a user matches nobody. A name that is blank after trimming gives way to the email, so a
// person named "  " is listed by address.
std::vector<PersonDevices> people_with_devices(std::span<const proto::User> people,
                                               std::span<const proto::Device> devices) {
  std::vector<PersonDevices> listed;
  for (const proto::User& person : people) {
    const std::string_view name = proto::trim_white_space(person.name);
    PersonDevices entry{name.empty() ? person.email : std::string(name), {}};
    for (const proto::Device& device : devices) {
      if (device.user == person.email) {
        entry.devices.push_back(device);
      }
    }
    // A person without devices still gets one placeholder entry, so `devices` is never empty in
    // the returned list and the comparisons of access built on it have something to match a rule
    // against.
    if (entry.devices.empty()) {
      entry.devices.push_back(person_placeholder_entry(person));
    }
    listed.push_back(std::move(entry));
  }
  // Case is ignored, and the stable sort keeps people whose names differ only in case, such as
  // "Anna" and "anna", in the order they were loaded, so rows do not swap places between frames.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return proto::to_lower_text(a.name) < proto::to_lower_text(b.name);
  });
  return listed;
}

// The people with their client devices for the "Who can do what" view, sorted by name; the
// devices that belong to none of them follow in one entry.
std::vector<EffectivePerson> effective_people(std::span<const proto::User> people,
                                              std::span<const proto::Device> devices) {
  std::vector<EffectivePerson> listed;
  for (const proto::User& person : people) {
    const std::string_view name = proto::trim_white_space(person.name);
    EffectivePerson entry{name.empty() ? person.email : std::string(name), {}, person.email, false};
    for (const proto::Device& device : devices) {
      if (device.kind == proto::DeviceKind::Client && device.user == person.email) {
        entry.devices.push_back(device);
      }
    }
    // No placeholder is added here, unlike in people_with_devices: the list stays empty and this
    // flag says why.
    entry.no_device_yet = entry.devices.empty();
    listed.push_back(std::move(entry));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return proto::to_lower_text(a.name) < proto::to_lower_text(b.name);
  });
  // This entry has no email and is appended after the sort, which keeps it last whatever its label
  // is.
  EffectivePerson nobody{std::string(BELONGS_TO_NOBODY), {}, std::nullopt, false};
  for (const proto::Device& device : devices) {
    // A device counts as owned only if its user is among the loaded people. One whose user is set
    // but absent from that list therefore lands in the last entry as well, instead of disappearing
    // from the view.
    const bool owned = device.user && std::any_of(people.begin(), people.end(), [&](const auto& p) {
                         return p.email == *device.user;
                       });
    if (device.kind == proto::DeviceKind::Client && !owned) {
      nobody.devices.push_back(device);
    }
  }
  if (!nobody.devices.empty()) {
    listed.push_back(std::move(nobody));
  }
  return listed;
}

// True for a rule from anyone to anything with the full permission set. It looks at the content
// and not at the id, so a rule written by hand with the same three parts counts too, while one
// with a single permission less does not.
bool is_starter_rule(const proto::Rule& rule) {
  return std::holds_alternative<proto::Selector::Any>(rule.spec.from.value) &&
         std::holds_alternative<proto::Selector::Any>(rule.spec.to.value) &&
         rule.spec.allow == proto::ALL_PERMISSIONS;
}

std::vector<proto::RuleSpec> specs_of(std::span<const proto::Rule> rules,
                                      std::optional<std::uint64_t> without = std::nullopt) {
  std::vector<proto::RuleSpec> specs;
  for (const proto::Rule& rule : rules) {
    // Comparing an id with an empty optional by != gives true, so without a second argument all
    // rules are kept. With ids 1, 2, 3 and `without` 2, the specs of 1 and 3 remain, in their
    // order.
    if (rule.id != without) {
      specs.push_back(rule.spec);
    }
  }
  return specs;
}

// What the preview shows of a checked rule, or the message of an incomplete one.
WrittenRule written_rule(const RuleCheck& check) {
  if (const auto* message = std::get_if<std::string>(&check)) {
    return IncompleteRule{*message};
  }
  // A name-behind rule is shown under its own type, made from its ports and name; the other kinds
  // convert to WrittenRule as they are. The generic lambda needs that conversion to exist, so a
  // new kind of NewRule that lacks it stops the build here.
  return std::visit(base::Overloaded{
                        [](const NameBehindRule& named) -> WrittenRule {
                          return HostNameRule{named.ports, named.name};
                        },
                        [](const auto& rule) -> WrittenRule { return rule; },
                    },
                    std::get<NewRule>(check));
}

// Who gains what with the last of `with`, one line a person and set of permissions.
std::vector<std::string> new_grants(std::span<const PersonDevices> everybody,
                                    std::span<const proto::RuleSpec> with,
                                    std::span<const proto::Device> devices) {
  std::vector<std::string> lines;
  if (with.empty()) {
    return lines;
  }
  // The state before is `with` minus its last element, so the candidate rule must come last. Given
  // two saved specs and a new one, access under all three is compared with access under the first
  // two, and what remains is due to the third. The empty case has to return earlier, since size()
  // - 1 would wrap around.
  for (const PersonAccess& person :
       people_access_differences(everybody, with, with.first(with.size() - 1), devices)) {
    for (const std::string& line : access_group_lines(person.groups)) {
      lines.push_back(fmt::format("{}: {}", person.name, line));
    }
  }
  return lines;
}

constexpr float AVATAR_SIDE = 32;
// Space left free on each side of the icon: 32 - 2 * 8 gives an icon 16 wide inside the disc.
constexpr float AVATAR_ICON_INSET = 8;

// Paints straight into the draw list, which does not move ImGui's cursor; the caller has to
// reserve the square itself. A person's name selects the painted avatar, otherwise the icon is
// drawn on a plain disc.
void paint_rule_avatar(ImDrawList& painter, ImVec2 at, const RuleAvatar& avatar) {
  const ImVec2 end(at.x + AVATAR_SIDE, at.y + AVATAR_SIDE);
  if (avatar.person_name) {
    kit::paint_avatar(painter, at, end, *avatar.person_name, avatar.person_key);
    return;
  }
  painter.AddCircleFilled(ImVec2(at.x + AVATAR_SIDE / 2, at.y + AVATAR_SIDE / 2), AVATAR_SIDE / 2,
                          kit::to_imgui(kit::SURFACE));
  kit::paint_icon(painter, ImVec2(at.x + AVATAR_ICON_INSET, at.y + AVATAR_ICON_INSET),
                  ImVec2(end.x - AVATAR_ICON_INSET, end.y - AVATAR_ICON_INSET), avatar.icon,
                  kit::MUTED);
}

// One row: the avatar, the sentence, "Rule {id} · " and what it matches now, and the button that
// removes it.
bool show_removable_row(std::size_t index, std::uint64_t id, const std::function<void()>& sentence,
                        const MatchPreview& now, const RuleAvatar& avatar) {
  // The remove button has the same label in all rows, so the row index goes onto the ID stack to
  // tell them apart. Without it ImGui would see one button many times and clicks would go astray.
  // The matching PopID must be reached on every path, so the click is stored and returned after
  // it.
  ImGui::PushID(static_cast<int>(index));
  kit::show_list_divider(index);
  const ImVec2 disc = ImGui::GetCursorScreenPos();
  // Reserves the avatar's square in the layout, so the text group starts to the right of it; the
  // painting itself takes no room.
  ImGui::Dummy({AVATAR_SIDE, AVATAR_SIDE});
  paint_rule_avatar(*ImGui::GetWindowDrawList(), disc, avatar);
  ImGui::SameLine(0, 4);
  ImGui::BeginGroup();
  sentence();
  kit::add_colored_label(fmt::format("Rule {} · {}", id, now.text),
                         now.matches ? kit::MUTED : kit::AMBER);
  ImGui::EndGroup();
  // The offset counts from the window's left edge, so the buttons line up whatever the sentence's
  // length: with a content edge at 600 they start at 560. In a very narrow window the offset is
  // held at 0, which SameLine treats as directly after the previous item.
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 40, 0.0f));
  const bool clicked = kit::add_icon_button(kit::IconKind::Trash, REMOVE_THIS_RULE).clicked;
  ImGui::PopID();
  return clicked;
}

// Every rule's sentence laid out at `width` and what it matches now, in the list's order:
// access rules, rules for ports, rules for networks behind machines.
RuleRows make_rule_rows(std::span<const proto::Rule> rules, std::span<const proto::PortRule> ports,
                        const mesh::SubnetsOverview& subnets, std::span<const proto::User> people,
                        std::span<const PersonDevices> everybody,
                        std::span<const proto::Device> devices, float width) {
  RuleRows made;
  made.built = true;
  made.width = width;
  made.devices.assign(devices.begin(), devices.end());
  made.rows.reserve(rules.size() + ports.size() + subnets.rules.size());
  for (const proto::Rule& rule : rules) {
    made.rows.push_back({rule.id,
                         paint_rule_sentence(rule_sentence_parts(rule.spec, people), width),
                         rule_match_preview(everybody, rule.spec.from, devices, rule.spec.to),
                         rule_avatar(rule.spec.from, people)});
  }
  for (const proto::PortRule& rule : ports) {
    made.rows.push_back({rule.id,
                         paint_rule_sentence(rule_sentence_parts(rule.spec, people), width),
                         rule_match_preview(everybody, rule.spec.from, devices, rule.spec.to),
                         rule_avatar(rule.spec.from, people)});
  }
  for (const mesh::SubnetRule& rule : subnets.rules) {
    made.rows.push_back({rule.id,
                         paint_rule_sentence(rule_sentence_parts(rule.spec, people), width),
                         network_rule_preview(everybody, rule.spec.from, devices, subnets.approved,
                                              rule.spec.to.address),
                         rule_avatar(rule.spec.from, people)});
  }
  return made;
}

void show_error_box(const std::optional<std::string>& error) {
  if (error) {
    kit::add_colored_label(*error, kit::RED);
  }
}

} // namespace

// Picks the picture for a rule's subject. Only a user selector fills in a name and key, which
// makes paint_rule_avatar draw the person instead of an icon; the email serves as the key. The
// visit has to cover each selector kind, so adding one without a handler here does not compile.
RuleAvatar rule_avatar(const proto::Selector& who, std::span<const proto::User> people) {
  using proto::Selector;
  return std::visit(
      base::Overloaded{
          [](const Selector::Any&) { return RuleAvatar{kit::IconKind::People}; },
          [](const Selector::Role& role) {
            return RuleAvatar{role.role == proto::MemberRole::Admin ? kit::IconKind::Shield
                                                                    : kit::IconKind::People};
          },
          [](const Selector::Device&) { return RuleAvatar{kit::IconKind::Terminal}; },
          [](const Selector::Tag&) { return RuleAvatar{kit::IconKind::Terminal}; },
          [&](const Selector::User& user) {
            return RuleAvatar{kit::IconKind::People, principal_label(who, people), user.email};
          },
      },
      who.value);
}

// The loaders capture their own shared pointer to the links, so a fetch still running keeps them
// alive. The captures read the member `links`, which therefore must be declared before the loaders
// in the class, as members are initialised in declaration order. The slot and endpoint that the
// loaders pass are ignored, since with_asker finds its way through the links.
AccessPage::AccessPage()
    : links(std::make_shared<AccessLinks>()),
      rules_loader([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_rules(links);
      }),
      ports_loader([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_ports(links);
      }),
      subnets_loader([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_subnets(links);
      }) {}

// Takes in finished removals and adds, and must run before drawing so that the frame shows their
// effect. On success the dialog closes and the affected loaders are marked due; on failure the
// dialog stays open with the error text. A removal can outlive its dialog, as cancelling does not
// stop it, so the dialog is checked before an error is written to it.
void take_access_outcomes(AccessPage& page, Toasts& toasts) {
  // There are two layers to unwrap: the optional says whether the action has finished, the result
  // inside it whether it succeeded. Hence `*removed` as the test and `**removed` for the rule.
  if (auto removed = take_typed_outcome(page.removing_ports)) {
    if (*removed) {
      if (const auto* port = std::get_if<proto::PortRule>(&**removed)) {
        if (page.ports_loader.value()) {
          // The rule is taken out of a copy of the loaded list, which is then set as the new
          // value, so the row is gone at once. The mark_due further down still fetches the real
          // list. If nothing has been loaded yet there is nothing to trim.
          std::vector<proto::PortRule> left = *page.ports_loader.value();
          std::erase_if(left, [&](const proto::PortRule& rule) { return rule.id == port->id; });
          page.ports_loader.set_value(std::move(left));
        }
      } else if (page.subnets_loader.value()) {
        // RuleForPorts holds either a port rule or a subnet rule, so with the first ruled out
        // std::get cannot throw.
        const std::uint64_t id = std::get<mesh::SubnetRule>(**removed).id;
        mesh::SubnetsOverview left = *page.subnets_loader.value();
        std::erase_if(left.rules, [&](const mesh::SubnetRule& rule) { return rule.id == id; });
        page.subnets_loader.set_value(std::move(left));
      }
      page.remove_ports.reset();
      page.ports_loader.mark_due();
      page.subnets_loader.mark_due();
      toasts.push_success(std::string(RULE_REMOVED));
    } else if (page.remove_ports) {
      page.remove_ports->error = removed->error().chain_text();
    }
  }
  if (auto removed = take_typed_outcome(page.removing_rule)) {
    if (*removed) {
      if (page.rules_loader.value()) {
        AccessRulesAndPeople left = *page.rules_loader.value();
        std::erase_if(left.rules,
                      [&](const proto::Rule& rule) { return rule.id == (*removed)->id; });
        page.rules_loader.set_value(std::move(left));
      }
      page.remove_rule.reset();
      page.rules_loader.mark_due();
      toasts.push_success(std::string(RULE_REMOVED));
    } else if (page.remove_rule) {
      page.remove_rule->error = removed->error().chain_text();
    }
  }
  if (page.editor) {
    // The running add lives inside the editor, so it is looked for only while an editor is open,
    // and dropping the editor drops the action with it.
    if (auto added = take_typed_outcome(page.editor->add.running)) {
      if (*added) {
        toasts.push_success(std::string(RULE_ADDED));
        // The new rule may belong to any of the three lists, so all are fetched again. The editor
        // is reset last because `added` came from it and nothing may touch it afterwards.
        page.rules_loader.mark_due();
        page.ports_loader.mark_due();
        page.subnets_loader.mark_due();
        page.editor.reset();
      } else {
        page.editor->error = added->error().chain_text();
      }
    }
  }
}

// Draws the page and its dialogs from the loaded values and reports what the user asked for. The
// spans below point into the loaders' values, so nothing called from here may replace those
// values; this is why refetches and changes are only recorded in `asked`. Lists not loaded yet
// become empty spans, which lets the code for the dialogs run without checks of its own.
AccessAsked draw_access(AccessPage& page, const AccessView& view) {
  AccessAsked asked;
  const auto& loaded = page.rules_loader.value();
  const std::span<const proto::Rule> rules =
      loaded ? std::span<const proto::Rule>(loaded->rules) : std::span<const proto::Rule>();
  const std::span<const proto::User> people =
      loaded ? std::span<const proto::User>(loaded->people) : std::span<const proto::User>();
  const std::span<const proto::PortRule> port_rules =
      page.ports_loader.value() ? std::span<const proto::PortRule>(*page.ports_loader.value())
                                : std::span<const proto::PortRule>();
  // A named empty overview gives the reference below something that lives until the function
  // returns.
  const mesh::SubnetsOverview no_subnets;
  const mesh::SubnetsOverview& subnets =
      page.subnets_loader.value() ? *page.subnets_loader.value() : no_subnets;
  const std::vector<PersonDevices> everybody = people_with_devices(people, view.devices);

  kit::show_page_header(ACCESS_TITLE, ACCESS_SUBTITLE,
                        [&] { kit::show_add_rule_action(loaded.has_value(), page.editor); });
  ImGui::Dummy({0, 14});
  kit::show_stale_notice("the access rules",
                         kit::LoadAttempt{loaded.has_value(), page.rules_loader.error()},
                         asked.refetch_rules);
  // Three states: with neither value nor error the first load is under way and a spinner turns;
  // with an error alone the notice above is what remains; with a value the list is drawn, even if
  // a later refetch failed.
  if (!loaded) {
    if (!page.rules_loader.error()) {
      ImGui::Dummy({0, 24});
      kit::add_spinner(20, kit::MUTED);
    }
  } else {
    const auto starter = std::find_if(rules.begin(), rules.end(), is_starter_rule);
    if (starter != rules.end()) {
      kit::add_colored_label(STARTER_RULE_TITLE, kit::AMBER);
      kit::add_colored_label(rules.size() == 1 ? STARTER_ONLY_RULE : STARTER_WITH_OTHERS,
                             kit::TEXT);
      if (kit::add_filled_button(kit::NO_ICON, REMOVE_RULE, kit::SECONDARY_BUTTON).clicked) {
        // The confirmation keeps a copy of the rule, since the list that `starter` points into can
        // be replaced while the dialog is open.
        page.remove_rule = RemoveRuleConfirmation{*starter, std::nullopt};
      }
      ImGui::Dummy({0, 6});
    }
    kit::show_stale_notice(
        "the rules for ports",
        kit::LoadAttempt{page.ports_loader.value().has_value(), page.ports_loader.error()},
        asked.refetch_ports);
    kit::show_stale_notice(
        "the networks behind machines",
        kit::LoadAttempt{page.subnets_loader.value().has_value(), page.subnets_loader.error()},
        asked.refetch_subnets);
    if (rules.empty() && port_rules.empty() && subnets.rules.empty()) {
      kit::show_empty_state(kit::IconKind::Warning, NO_ACCESS_RULES, NOBODY_CAN_USE,
                            [&] { kit::show_empty_rules_action(page.editor); });
    } else {
      // The floor of 80 keeps the sentence layout from getting a zero or negative width when the
      // window is narrower than the inset.
      const float width = std::max(ImGui::GetContentRegionAvail().x - RULE_SENTENCE_INSET, 80.0f);
      const std::array<std::uint64_t, 3> versions{
          page.rules_loader.version(), page.ports_loader.version(), page.subnets_loader.version()};
      RuleRows& made = page.rule_rows;
      // ImGui draws anew each frame, so the rows are rebuilt only if a loader's version, the width
      // or the devices changed. The people need no check of their own, because they arrive with
      // the rules and share that loader's version. Any further input to make_rule_rows has to join
      // this condition, or stale rows stay on screen.
      if (!made.built || made.versions != versions || made.width != width ||
          !std::ranges::equal(made.devices, view.devices)) {
        made = make_rule_rows(rules, port_rules, subnets, people, everybody, view.devices, width);
        made.versions = versions;
      }
      std::size_t index = 0;
      for (const RuleRows::Row& row : made.rows) {
        const std::size_t at = index;
        if (show_removable_row(
                index++, row.id, [&] { kit::add_laid_out_label(row.sentence); }, row.now,
                row.avatar)) {
          // Maps the row back to its list by subtracting the lengths of the lists before it. With
          // 3 access rules and 2 port rules, row 2 is rules[2], row 4 is port_rules[1] and row 5
          // is subnets.rules[0].
          if (at < rules.size()) {
            page.remove_rule = RemoveRuleConfirmation{rules[at], std::nullopt};
          } else if (at < rules.size() + port_rules.size()) {
            page.remove_ports =
                RemovePortsConfirmation{port_rules[at - rules.size()], std::nullopt};
          } else {
            page.remove_ports = RemovePortsConfirmation{
                subnets.rules[at - rules.size() - port_rules.size()], std::nullopt};
          }
        }
      }
    }
    ImGui::Dummy({0, 18});
    if (view.exits_section) {
      view.exits_section();
    }
    ImGui::Dummy({0, 18});
    const std::vector<EffectivePerson> effective = effective_people(people, view.devices);
    std::vector<proto::Device> machines;
    for (const proto::Device& device : view.devices) {
      if (device.kind == proto::DeviceKind::Agent) {
        machines.push_back(device);
      }
    }
    draw_effective_access(
        page.effective, EffectiveInputs{rules, port_rules, effective, machines, view.own}, people);
    ImGui::Dummy({0, 8});
  }

  if (page.editor) {
    // The check is repeated each frame against the lists as they are now, so a rule that arrives
    // through a reload while the user types is taken into account. The same result feeds both the
    // editor and the preview.
    const RuleCheck check =
        check_new_rule(*page.editor, LoadedRules{rules, port_rules,
                                                 std::span<const mesh::SubnetRule>(subnets.rules)});
    const RuleEditorLists lists = rule_editor_lists(people, view.devices, subnets.approved);
    const std::vector<proto::RuleSpec> saved = specs_of(rules);
    RuleEditorAsked editing = show_rule_editor(*page.editor, lists, check, [&] {
      show_rule_preview(written_rule(check),
                        SentenceContext{{people.begin(), people.end()},
                                        everybody,
                                        {view.devices.begin(), view.devices.end()},
                                        subnets.approved},
                        saved, [&](std::span<const proto::RuleSpec> with) {
                          return new_grants(everybody, with, view.devices);
                        });
    });
    if (editing.save) {
      asked.add = std::move(editing.save);
    } else if (editing.close) {
      page.editor.reset();
    }
  }

  if (page.remove_rule) {
    RemoveRuleDialog dialog;
    dialog.busy = page.removing_rule.has_value();
    const std::vector<proto::RuleSpec> now = specs_of(rules);
    // The dialog shows access before and after, so the same list is built twice, the second time
    // without the rule being removed. If a reload has already dropped that id, both lists are
    // equal.
    const std::vector<proto::RuleSpec> after = specs_of(rules, page.remove_rule->rule.id);
    const RuleChange change{rule_sentence_parts(page.remove_rule->rule.spec, people),
                            now,
                            after,
                            view.devices,
                            view.own_devices,
                            everybody,
                            page.remove_rule->error};
    const bool open =
        show_remove_rule_dialog(dialog, [&] { show_rule_change_body(change, [] {}); });
    // A confirm counts only while no removal is running, so a second click cannot start another
    // one. Cancelling is possible at any time; it closes the dialog but leaves a running removal
    // to finish.
    if (dialog.remove && !dialog.busy) {
      asked.remove_rule = true;
    } else if (!open || dialog.cancel) {
      page.remove_rule.reset();
    }
  }

  if (page.remove_ports) {
    RemoveRuleDialog dialog;
    dialog.busy = page.removing_ports.has_value();
    // `held` refers into page.remove_ports, so the reset has to stay below the last use of it and
    // of the lambda.
    const RemovePortsConfirmation& held = *page.remove_ports;
    const bool open = show_remove_port_rule_dialog(dialog, [&] {
      if (const auto* port = std::get_if<proto::PortRule>(&held.rule)) {
        paint_port_rule(port->spec, people, REMOVE_RULE_WIDTH);
      } else {
        paint_network_rule(std::get<mesh::SubnetRule>(held.rule).spec, people, REMOVE_RULE_WIDTH);
      }
      kit::add_colored_label(PORTS_END_AT_ONCE, kit::MUTED);
      show_error_box(held.error);
    });
    if (dialog.remove && !dialog.busy) {
      asked.remove_ports = true;
    } else if (!open || dialog.cancel) {
      page.remove_ports.reset();
    }
  }
  return asked;
}

// Carries out what draw_access recorded, after its spans are gone, so the loaders may change now.
// Each change needs its dialog to be still present, because the dialog holds the data or receives
// the error. An old error is cleared first, so a retry does not show the message of the previous
// attempt.
void apply_access_asked(AccessPage& page, const AccessAsked& asked, bool control_known,
                        const RulesAskerMaker&, PageContext& context) {
  AppState& state = context.state;
  if (asked.refetch_rules) {
    page.rules_loader.mark_due();
  }
  if (asked.refetch_ports) {
    page.ports_loader.mark_due();
  }
  if (asked.refetch_subnets) {
    page.subnets_loader.mark_due();
  }
  // A change confirmed before the session knows its control plane would go nowhere: it is told,
  // and the dialog stays with what was typed.
  if (asked.add && page.editor) {
    page.editor->error.reset();
    if (!control_known) {
      page.editor->error = std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET);
    } else {
      std::vector<mesh::Approval> approvals;
      // Without loaded subnets the approvals stay empty and the add goes ahead with none.
      if (page.subnets_loader.value()) {
        approvals = page.subnets_loader.value()->approved;
      }
      replace_typed_action(page.editor->add.running,
                           start_typed_action(state.runtime,
                                              run_add(page.links, *asked.add, std::move(approvals)),
                                              state.repaint));
    }
  }
  if (asked.remove_rule && page.remove_rule) {
    page.remove_rule->error.reset();
    if (!control_known) {
      page.remove_rule->error = std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET);
    } else {
      replace_typed_action(
          page.removing_rule,
          start_typed_action(state.runtime, run_remove_rule(page.links, page.remove_rule->rule.id),
                             state.repaint));
    }
  }
  if (asked.remove_ports && page.remove_ports) {
    page.remove_ports->error.reset();
    if (!control_known) {
      page.remove_ports->error = std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET);
    } else {
      // The coroutine gets its own copy of the rule, so closing the dialog does not pull it away
      // from a running request.
      replace_typed_action(page.removing_ports,
                           start_typed_action(state.runtime,
                                              run_remove_ports(page.links, page.remove_ports->rule),
                                              state.repaint));
    }
  }
}

// Runs one frame, in an order that matters: loaders first, then finished actions, so that drawing
// sees both, and the requests last, once no view into the loaded data is in use.
void show_page(AccessPage& page, PageContext& context) {
  AppState& state = context.state;
  const LoaderView loader_frame =
      page_loader_view(state, context.frame, std::chrono::steady_clock::now());
  const LoaderRuntime runtime = page_loader_runtime(state);
  page.rules_loader.poll(loader_frame, runtime);
  page.ports_loader.poll(loader_frame, runtime);
  page.subnets_loader.poll(loader_frame, runtime);
  take_access_outcomes(page, state.toasts);
  std::vector<proto::Device> own;
  if (state.session.this_device) {
    for (const proto::Device& device : state.session.devices) {
      // The first test matters when this device has no user: two empty optionals compare equal,
      // and without it all devices lacking a user would be taken for one's own.
      if (device.user && device.user == state.session.this_device->user) {
        own.push_back(device);
      }
    }
  }
  poll_exits(page.exits, context);
  // The view borrows from the session and from locals such as `page` and `context` through the
  // lambda's captures, so it must not be kept beyond this call.
  const AccessView view{state.session.devices, own, state.session.control_id.has_value(),
                        state.session.this_device ? &*state.session.this_device : nullptr, [&] {
                          show_exits_section(page.exits, state, context.rules_asker);
                        }};
  const AccessAsked asked = draw_access(page, view);
  apply_access_asked(page, asked, view.control_known, page.links->asker, context);
}

// Drops the loaded lists, open dialogs and typed input, so nothing of the old network shows up in
// the next one. Running removals are aborted before their handles are dropped, which also keeps a
// late outcome from raising a toast or trimming the new network's lists. The links stay, as the
// loaders hold the same object.
void network_left(AccessPage& page, PageContext&) {
  page.rules_loader.reset();
  page.ports_loader.reset();
  page.subnets_loader.reset();
  page.editor.reset();
  page.remove_rule.reset();
  page.remove_ports.reset();
  page.effective = {};
  reset_exits(page.exits);
  if (page.removing_rule) {
    page.removing_rule->task.abort();
    page.removing_rule.reset();
  }
  if (page.removing_ports) {
    page.removing_ports->task.abort();
    page.removing_ports.reset();
  }
}

} // namespace quorvel::desktop
