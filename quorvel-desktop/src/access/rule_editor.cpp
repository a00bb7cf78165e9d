/*
 * Turns the draft of an access rule into either a rule ready to save or one message for the
 * person, and draws the dialog in which the draft is edited. The caller runs check_new_rule on the
 * draft and hands the result to show_rule_editor, which draws the fields, changes the draft in
 * place and reports a wish to save or close. Permissions and ports exclude each other in a draft:
 * the toggles clear one when the other is touched, and the check picks the kind of rule by whether
 * ports are set. Lists for the pickers come from rule_editor_lists.
 */
#include "quorvel/desktop/access/rule_editor.h"

#include "quorvel/desktop/dialogs/access_dialogs.h"
#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/network_text.h"
#include "quorvel/proto/typed_text.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop {
namespace {

using Who = std::variant<proto::Selector, std::string>;

// Gives a tag selector, or the message to show as the string alternative. Input is trimmed and
// lowered first, so " Lab-2 " becomes the tag "lab-2", while "-lab" and "lab_2" are refused with
// TAG_LETTERS. The emptiness test has to stay ahead of front(), which is undefined on an empty
// string.
Who checked_tag(std::string_view text, std::string_view empty_message) {
  const std::string tag = proto::to_lower_text(proto::trim_white_space(text));
  if (tag.empty()) {
    return std::string(empty_message);
  }
  const bool letters = std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (tag.size() > MOST_TAG_CHARACTERS || !letters || tag.front() == '-') {
    return std::string(TAG_LETTERS);
  }
  return proto::Selector{proto::Selector::Tag{tag}};
}

// Reads just the field that belongs to the chosen kind. A person picked earlier stays in the draft
// while Everyone is chosen, and has no effect on the rule.
Who checked_who(const RuleEditor& editor) {
  switch (editor.who) {
  case WhoKind::Person:
    if (editor.person.empty()) {
      return std::string(CHOOSE_A_PERSON);
    }
    return proto::Selector{proto::Selector::User{editor.person}};
  case WhoKind::Everyone:
    return proto::Selector{proto::Selector::Any{}};
  case WhoKind::Admins:
    return proto::Selector{proto::Selector::Role{proto::MemberRole::Admin}};
  case WhoKind::Members:
    return proto::Selector{proto::Selector::Role{proto::MemberRole::Member}};
  case WhoKind::Device:
    if (editor.device.empty()) {
      return std::string(CHOOSE_A_DEVICE);
    }
    return proto::Selector{proto::Selector::Device{editor.device}};
  case WhoKind::DeviceTag:
    return checked_tag(editor.device_tag, RULE_DEVICES_TAG_MISSING);
  }
  // Reached when the enum holds a value outside the cases above, for instance after a cast from a
  // wrong integer; the answer is then a message and not a selector.
  return std::string(CHOOSE_A_PERSON);
}

// The ports of a rule: parsed, at least one, at most the limit of ranges (unless `any_count`).
std::variant<proto::PortRanges, std::string> checked_ports(std::string_view text, bool any_count) {
  base::Result<proto::PortRanges> ports = mesh::parse_port_list(text);
  if (!ports) {
    return std::string(PORTS_ARE_NUMBERS);
  }
  if (ports->empty()) {
    return std::string(ENTER_THE_PORTS);
  }
  if (!any_count && format_rule_problem(*ports)) {
    return std::string(TOO_MANY_PORTS);
  }
  return std::move(*ports);
}

bool looks_like_network(std::string_view text) {
  return text.find('/') != std::string_view::npos || base::IpAddress::parse(text).has_value();
}

// Builds the rule for something reached through a machine: a SubnetRuleSpec for an address or
// network, a NameBehindRule for a host name. Both carry ports and no permissions, so a draft
// without ports ends here with ONLY_PORTS_THERE. The address is checked before the ports, so its
// message comes first when both are wrong.
RuleCheck checked_behind(const RuleEditor& editor, const proto::Selector& from) {
  const std::string_view behind = proto::trim_white_space(editor.behind);
  if (behind.empty()) {
    return std::string(ENTER_AN_ADDRESS);
  }
  if (!editor.ports) {
    return std::string(ONLY_PORTS_THERE);
  }
  if (looks_like_network(behind)) {
    base::Result<proto::Subnet> network = proto::parse_network_text(behind);
    // The network must be dereferenced after the first test alone; the short circuit keeps a
    // failed parse away from the second call. Either failure gives the same message.
    if (!network || !proto::explain_reserved_network(*network)) {
      return std::string(NOT_REACHABLE_NETWORK);
    }
    auto ports = checked_ports(*editor.ports, false);
    if (auto* message = std::get_if<std::string>(&ports)) {
      return std::move(*message);
    }
    return NewRule{mesh::SubnetRuleSpec{from, *network, std::get<proto::PortRanges>(ports)}};
  }
  base::Result<std::string> host = proto::parse_host_behind(behind);
  if (!host) {
    return std::string(NO_ADDRESS_NETWORK_OR_NAME);
  }
  // Passing true skips the limit on ranges, which applies to the other rules with ports; the list
  // must still parse and hold at least one range.
  auto ports = checked_ports(*editor.ports, true);
  if (auto* message = std::get_if<std::string>(&ports)) {
    return std::move(*message);
  }
  return NewRule{NameBehindRule{from, std::move(*host), std::get<proto::PortRanges>(ports)}};
}

// Checks who, then where, then what is allowed, and stops at the first problem, so the person sees
// one message at a time in the order of the dialog's Who and Where, with the permissions or ports
// last.
RuleCheck checked_rule(const RuleEditor& editor) {
  Who who = checked_who(editor);
  if (auto* message = std::get_if<std::string>(&who)) {
    return std::move(*message);
  }
  const proto::Selector& from = std::get<proto::Selector>(who);
  // Starts as the string alternative, so a value that matches no case below returns as a message
  // and never reaches the std::get of a selector.
  Who where = std::string();
  switch (editor.where) {
  case WhereKind::Behind:
    // Leaves early because these rules have types of their own and take text for the target
    // instead of a selector.
    return checked_behind(editor, from);
  case WhereKind::AllMachines:
    where = proto::Selector{proto::Selector::Any{}};
    break;
  case WhereKind::Machine:
    where = editor.machine.empty() ? Who(std::string(RULE_MACHINE_MISSING))
                                   : Who(proto::Selector{proto::Selector::Device{editor.machine}});
    break;
  case WhereKind::MachineTag:
    where = checked_tag(editor.machine_tag, RULE_MACHINES_TAG_MISSING);
    break;
  }
  if (auto* message = std::get_if<std::string>(&where)) {
    return std::move(*message);
  }
  const proto::Selector& to = std::get<proto::Selector>(where);
  // An engaged optional means a port rule, even while its text is still empty; the permission bits
  // are then not looked at. Without ports, at least one bit must be set.
  if (!editor.ports) {
    if (editor.allow.bits == 0) {
      return std::string(CHOOSE_WHAT_ALLOWED);
    }
    return NewRule{proto::RuleSpec{from, to, editor.allow}};
  }
  auto ports = checked_ports(*editor.ports, false);
  if (auto* message = std::get_if<std::string>(&ports)) {
    return std::move(*message);
  }
  return NewRule{proto::PortRuleSpec{from, to, std::get<proto::PortRanges>(ports)}};
}

// Compares whole specs within the list of the same kind. A rule for the same person and machine
// with other permissions or another port list is therefore no repeat.
bool repeats(const NewRule& rule, const LoadedRules& loaded) {
  if (const auto* access = std::get_if<proto::RuleSpec>(&rule)) {
    return std::any_of(loaded.access.begin(), loaded.access.end(),
                       [&](const proto::Rule& held) { return held.spec == *access; });
  }
  if (const auto* ports = std::get_if<proto::PortRuleSpec>(&rule)) {
    return std::any_of(loaded.ports.begin(), loaded.ports.end(),
                       [&](const proto::PortRule& held) { return held.spec == *ports; });
  }
  if (const auto* behind = std::get_if<mesh::SubnetRuleSpec>(&rule)) {
    return std::any_of(loaded.behind.begin(), loaded.behind.end(),
                       [&](const mesh::SubnetRule& held) { return held.spec == *behind; });
  }
  // The addresses of a name are only known when it is saved.
  return false;
}

} // namespace

// The repeat test runs after the draft has passed its own checks, since it needs a finished rule.
// A repeat swaps the rule for a message, which also keeps the dialog's save disabled.
RuleCheck check_new_rule(const RuleEditor& editor, const LoadedRules& loaded) {
  RuleCheck checked = checked_rule(editor);
  if (const auto* rule = std::get_if<NewRule>(&checked); rule && repeats(*rule, loaded)) {
    return std::string(RULE_ALREADY_EXISTS);
  }
  return checked;
}

std::string behind_machine_hint(std::span<const mesh::Approval> approvals) {
  std::vector<std::string> networks;
  for (const mesh::Approval& approval : approvals) {
    networks.push_back(proto::to_string(approval.subnet));
  }
  std::sort(networks.begin(), networks.end());
  networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
  return fmt::format(fmt::runtime(BEHIND_HINT), kit::join_with_and_more(networks, 4));
}

// Flips one bit: with bits 101, toggling 001 leaves 100, and toggling it again restores 101. The
// ports go with any click here, including the text typed for them, because one rule holds either
// permissions or ports.
void toggle_permission(RuleEditor& editor, proto::Permission permission) {
  editor.allow.bits ^= proto::Permissions::bit_of(permission);
  editor.ports.reset();
}

// Switching on creates an empty text, which makes the port field appear; switching off discards
// what was typed. The permissions are cleared either way.
void toggle_open_ports(RuleEditor& editor) {
  if (editor.ports) {
    editor.ports.reset();
  } else {
    editor.ports.emplace();
  }
  editor.allow = {};
}

// Entering Behind turns the draft into a port rule, as checked_behind accepts nothing else; ports
// already typed are kept. Choosing Behind again changes nothing, and leaving it keeps the ports,
// so the draft remains a port rule for the new target.
void choose_where(RuleEditor& editor, WhereKind where) {
  if (where == WhereKind::Behind && editor.where != WhereKind::Behind) {
    editor.allow = {};
    if (!editor.ports) {
      editor.ports.emplace();
    }
  }
  editor.where = where;
}

// Prepares the choices for the pickers: a value that goes into the draft and a label to show.
// People are sorted by label without regard to case, tags are sorted with repeats removed, and
// devices and machines keep the order they came in.
RuleEditorLists rule_editor_lists(std::span<const proto::User> people,
                                  std::span<const proto::Device> devices,
                                  std::span<const mesh::Approval> approvals) {
  RuleEditorLists lists;
  lists.approvals = approvals;
  for (const proto::User& person : people) {
    const std::string name(proto::trim_white_space(person.name));
    // Falls back to the address alone when the name is blank or merely repeats it, so a label
    // never reads "a@b · a@b".
    lists.people.push_back({person.email, name.empty() || name == person.email
                                              ? person.email
                                              : name + " · " + person.email});
  }
  const auto by_label = [](const auto& a, const auto& b) {
    return proto::to_lower_text(a.label) < proto::to_lower_text(b.label);
  };
  std::sort(lists.people.begin(), lists.people.end(), by_label);
  std::vector<std::string> client_tags;
  std::vector<std::string> machine_tags;
  for (const proto::Device& device : devices) {
    const bool machine = device.kind == proto::DeviceKind::Agent;
    if (machine) {
      lists.machines.push_back({device.name, device.name});
      machine_tags.insert(machine_tags.end(), device.tags.begin(), device.tags.end());
      // Agents are rule targets and go no further; the rest of the loop describes devices that a
      // rule can start from. Their tags stay apart too, so the Who picker does not offer a tag
      // that just machines carry.
      continue;
    }
    client_tags.insert(client_tags.end(), device.tags.begin(), device.tags.end());
    // The records carry no mark of the app: a client's name tells the command line apart.
    std::string_view kind = "app";
    if (device.name.ends_with("-network")) {
      kind = "private network";
    } else if (device.name.ends_with("-cli")) {
      kind = "command line";
    }
    // The owner's name replaces the address when a listed person matches. An owner missing from
    // the list, or one with a blank name, is shown by address.
    std::string owner = device.user ? *device.user : "nobody's";
    for (const proto::User& person : people) {
      if (device.user && person.email == *device.user) {
        const std::string_view name = proto::trim_white_space(person.name);
        owner = name.empty() ? person.email : std::string(name);
      }
    }
    lists.devices.push_back({device.name, fmt::format("{} · {} · {}", device.name, kind, owner)});
  }
  // Iterates over pointers, so the two vectors themselves are sorted and trimmed; copies would
  // leave them as they were.
  for (auto* tags : {&client_tags, &machine_tags}) {
    std::sort(tags->begin(), tags->end());
    tags->erase(std::unique(tags->begin(), tags->end()), tags->end());
  }
  for (const std::string& tag : client_tags) {
    lists.device_tags.push_back({tag, tag});
  }
  for (const std::string& tag : machine_tags) {
    lists.machine_tags.push_back({tag, tag});
  }
  return lists;
}

namespace {

// One line of a combo. The value is the integer of a WhoKind or WhereKind, cast in both directions
// by show_who and show_where, so a change to either enum's numbering needs the same change in
// these tables. The order of the entries is the order on screen and is free to differ.
struct KindItem {
  std::string_view label;
  int value;
};
constexpr std::array<KindItem, 6> WHO_ITEMS{{{"A person", 3},
                                             {"Everyone", 0},
                                             {"Admins", 1},
                                             {"Members", 2},
                                             {"One device", 4},
                                             {"Devices with a tag", 5}}};
// "Behind a machine" must stay last: show_where hides it by showing the first three entries.
constexpr std::array<KindItem, 4> WHERE_ITEMS{
    {{"One machine", 1}, {"Machines with a tag", 2}, {"All machines", 0}, {"Behind a machine", 3}}};

struct PermissionRow {
  proto::Permission permission;
  kit::IconKind icon;
  std::string_view title;
  std::string_view description;
};
// Drawn two to a line by show_can, in this order; with seven entries the last one sits alone on
// its line.
constexpr std::array<PermissionRow, 7> PERMISSION_ROWS{{
    {proto::Permission::Exec, kit::IconKind::Prompt, "Run commands",
     "One command at a time, with qv exec"},
    {proto::Permission::Shell, kit::IconKind::Terminal, "Open shells",
     "Terminals, which can do anything"},
    {proto::Permission::Read, kit::IconKind::Eye, "Read files", "List folders and download files"},
    {proto::Permission::Write, kit::IconKind::Pencil, "Write files", "Upload and replace files"},
    {proto::Permission::Screen, kit::IconKind::Screen, "Use the screen",
     "See the desktop, with mouse and keyboard"},
    {proto::Permission::Device, kit::IconKind::Port, "Use serial devices",
     "Serial ports, such as a diagnostic scanner"},
    {proto::Permission::Usb, kit::IconKind::Port, "Use USB devices",
     "Shared USB devices, as if plugged in here"},
}};

// Offers the first `shown` items and returns a value in the frame in which one is clicked,
// otherwise nullopt. The label is looked up among all items, so a current choice that is no longer
// offered still shows its name in the closed combo. The labels become std::string because ImGui
// wants a terminated string, which a string_view does not promise.
template <std::size_t N>
std::optional<int> kind_combo(const char* id, const std::array<KindItem, N>& items, int current,
                              std::size_t shown) {
  std::string_view label;
  for (const KindItem& item : items) {
    if (item.value == current) {
      label = item.label;
    }
  }
  std::optional<int> picked;
  ImGui::SetNextItemWidth(170);
  if (ImGui::BeginCombo(id, std::string(label).c_str())) {
    for (std::size_t i = 0; i < shown; ++i) {
      if (ImGui::Selectable(std::string(items[i].label).c_str(), items[i].value == current)) {
        picked = items[i].value;
      }
    }
    ImGui::EndCombo();
  }
  return picked;
}

// With no known tags a list would leave nothing to choose, so the tag is typed by hand. The hint
// is part of the picker's id, which keeps the pickers for devices and machines apart.
void pick_tag(std::string_view hint, std::string& tag,
              std::span<const kit::Choice<std::string>> tags) {
  if (tags.empty()) {
    kit::add_text_field(tag, hint);
    return;
  }
  kit::pick_with_search(fmt::format("tag {}", hint), ImGui::GetContentRegionAvail().x, tag,
                        "Choose a tag", tags);
}

void show_who(RuleEditor& editor, const RuleEditorLists& lists) {
  kit::add_colored_label("Who", kit::MUTED);
  if (auto picked =
          kind_combo("##rule-from", WHO_ITEMS, static_cast<int>(editor.who), WHO_ITEMS.size())) {
    // Stored before the switch below, so the field beside the combo already fits the new kind in
    // the same frame.
    editor.who = static_cast<WhoKind>(*picked);
  }
  ImGui::SameLine();
  const float rest = ImGui::GetContentRegionAvail().x;
  switch (editor.who) {
  case WhoKind::Person:
    kit::pick_with_search("rule-person", rest, editor.person, CHOOSE_A_PERSON,
                          std::span<const kit::Choice<std::string>>(lists.people));
    break;
  case WhoKind::Device:
    kit::pick_with_search("rule-device", rest, editor.device, CHOOSE_A_DEVICE,
                          std::span<const kit::Choice<std::string>>(lists.devices));
    break;
  case WhoKind::DeviceTag:
    pick_tag("Tag on people's devices", editor.device_tag, lists.device_tags);
    break;
  case WhoKind::Everyone:
  case WhoKind::Admins:
  case WhoKind::Members:
    // Ends the line that SameLine held open, since these kinds need no second field; otherwise the
    // next label would land beside the combo.
    ImGui::NewLine();
    break;
  }
}

void show_can(RuleEditor& editor) {
  kit::add_colored_label("Can", kit::MUTED);
  // Two columns with a gap of 8 between them: a width of 408 gives 200 each. The gap must match
  // the spacing passed to SameLine.
  const float column = (ImGui::GetContentRegionAvail().x - 8) / 2;
  for (std::size_t i = 0; i < PERMISSION_ROWS.size(); ++i) {
    const PermissionRow& row = PERMISSION_ROWS[i];
    if (i % 2 == 1) {
      ImGui::SameLine(0, 8);
    }
    if (kit::add_toggle_row(row.icon, row.title, row.description,
                            editor.allow.contains(row.permission), column)
            .clicked) {
      toggle_permission(editor, row.permission);
    }
  }
  if (kit::add_toggle_row(kit::IconKind::Port, "Open ports",
                          "Web pages, databases and other services, through their TCP ports. "
                          "This is a rule of its own",
                          editor.ports.has_value(), ImGui::GetContentRegionAvail().x)
          .clicked) {
    toggle_open_ports(editor);
  }
  // Read after the toggles have run, so the field comes or goes in the frame of the click. It
  // edits the string inside the optional directly.
  if (editor.ports) {
    kit::add_text_field(*editor.ports, "Ports, such as 443, 5432, 8000-8100");
  }
}

void show_where(RuleEditor& editor, const RuleEditorLists& lists) {
  kit::add_colored_label("Where", kit::MUTED);
  // Without approvals there is no network to reach behind a machine, so that entry is left out. A
  // draft already set to it keeps its choice and its field.
  const std::size_t shown = lists.approvals.empty() ? 3 : 4;
  if (auto picked = kind_combo("##rule-to", WHERE_ITEMS, static_cast<int>(editor.where), shown)) {
    choose_where(editor, static_cast<WhereKind>(*picked));
  }
  ImGui::SameLine();
  const float rest = ImGui::GetContentRegionAvail().x;
  switch (editor.where) {
  case WhereKind::Machine:
    kit::pick_with_search("rule-machine", rest, editor.machine, RULE_MACHINE_MISSING,
                          std::span<const kit::Choice<std::string>>(lists.machines));
    break;
  case WhereKind::MachineTag:
    pick_tag("Tag on machines", editor.machine_tag, lists.machine_tags);
    break;
  case WhereKind::Behind:
    kit::add_text_field(editor.behind, "Address or name, such as 192.168.1.20");
    kit::add_colored_label(behind_machine_hint(lists.approvals), kit::MUTED);
    break;
  case WhereKind::AllMachines:
    ImGui::NewLine();
    break;
  }
}

} // namespace

// Draws one frame of the dialog and reports what the person asked for; starting the save is left
// to the caller. `check` was made before this frame, so edits made while drawing count from the
// next check on, and the rule handed back is the checked one, not a fresh reading of the fields.
RuleEditorAsked show_rule_editor(RuleEditor& editor, const RuleEditorLists& lists,
                                 const RuleCheck& check, const std::function<void()>& preview) {
  AddRuleDialog dialog;
  const bool running = editor.add.running.has_value();
  // A running save disables the dialog's saving, so a second click or Enter cannot ask for the
  // same rule twice.
  dialog.enabled = std::holds_alternative<NewRule>(check) && !running;
  if (const auto* message = std::get_if<std::string>(&check)) {
    dialog.problem = *message;
  }
  dialog.busy = running;
  const bool open = show_add_rule_dialog(dialog, [&] {
    show_who(editor, lists);
    show_can(editor);
    show_where(editor, lists);
    ImGui::Dummy({0, 4});
    if (preview) {
      preview();
    }
    if (editor.error) {
      kit::add_colored_label(*editor.error, kit::RED);
    }
    // Enter acts like the save button and obeys the same condition. It is read inside the
    // callback, while the dialog's content is being drawn.
    if (dialog.enabled && kit::enter_pressed()) {
      dialog.save = true;
    }
  });
  RuleEditorAsked asked;
  if (dialog.save && dialog.enabled) {
    asked.save = std::get<NewRule>(check);
  }
  asked.close = !open || dialog.cancel;
  return asked;
}

} // namespace quorvel::desktop
