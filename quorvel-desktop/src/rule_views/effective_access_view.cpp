/*
 * Prepares the data for a view of who can reach what, from the side of people or of machines.
 * build_access_rows makes one row per set of a person's devices with equal access;
 * search_effective picks rows and machines by index, and page_effective_items limits how many are
 * shown. The two card functions then look up the access for those indexes again and group equal
 * results, which group_order sorts. Nothing is drawn here, and the view's own state changes just
 * in the last two functions.
 */
#include "quorvel/desktop/rule_views/effective_access_view.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <map>

namespace quorvel::desktop {

namespace {

bool has_access(const mesh::EffectiveAccess& access) {
  return access.allow.bits != 0 || !access.ports.empty();
}

// Entry i belongs to inputs.machines[i], so two devices' results can be compared with a plain ==
// that covers all machines.
std::vector<mesh::EffectiveAccess> access_everywhere(const EffectiveInputs& inputs,
                                                     const proto::Device& device) {
  std::vector<mesh::EffectiveAccess> everywhere;
  everywhere.reserve(inputs.machines.size());
  for (const proto::Device& machine : inputs.machines) {
    everywhere.push_back(mesh::access_between(inputs.access, inputs.ports, device, machine));
  }
  return everywhere;
}

// Adds `member` to the group of `access`, or to a new group at the end.
template <class Member>
void add_to_group(std::vector<EqualAccessGroup<Member>>& groups,
                  const mesh::EffectiveAccess& access, Member member) {
  for (EqualAccessGroup<Member>& group : groups) {
    if (group.access == access) {
      group.members.push_back(std::move(member));
      return;
    }
  }
  groups.push_back(EqualAccessGroup<Member>{access, {std::move(member)}});
}

// Rows without an email don't count as the same person, even if their names agree.
bool same_person(const AccessRow& a, const AccessRow& b) {
  return a.email && b.email && *a.email == *b.email;
}

// The searched texts are lower-cased like the query, so a typed name finds a machine or tag
// written with capitals.
bool contains_folded(std::string_view text, std::string_view folded_query) {
  return base::lower_case(text).find(folded_query) != std::string::npos;
}

} // namespace

// Names the client devices, adding the short id where a name occurs more than once: laptop, laptop
// and phone become two laptops with their ids and a plain phone. Other kinds of device are left
// out, so positions in the result need not match those in `devices`. Counting takes its own pass
// because the first laptop must already know about the second.
std::vector<std::string> device_short_names(std::span<const proto::Device> devices) {
  std::map<std::string, std::size_t> uses;
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Client) {
      ++uses[device.name];
    }
  }
  std::vector<std::string> names;
  for (const proto::Device& device : devices) {
    if (device.kind != proto::DeviceKind::Client) {
      continue;
    }
    names.push_back(uses[device.name] > 1 ? device.name + " (" + device.id.short_id() + ")"
                                          : device.name);
  }
  return names;
}

// Splits each person into rows by access. If a laptop and a phone reach everything alike but a
// tablet differs, the person gets two rows. Without machines there is nothing to compare and no
// rows result; a person with an empty device list gets none either.
std::vector<AccessRow> build_access_rows(const EffectiveInputs& inputs) {
  std::vector<AccessRow> rows;
  if (inputs.machines.empty()) {
    return rows;
  }
  for (const EffectivePerson& person : inputs.people) {
    struct Group {
      std::vector<mesh::EffectiveAccess> everywhere;
      std::vector<proto::Device> devices;
    };
    std::vector<Group> groups;
    for (const proto::Device& device : person.devices) {
      std::vector<mesh::EffectiveAccess> everywhere = access_everywhere(inputs, device);
      auto found = std::find_if(groups.begin(), groups.end(),
                                [&](const Group& group) { return group.everywhere == everywhere; });
      if (found == groups.end()) {
        groups.push_back(Group{std::move(everywhere), {device}});
      } else {
        found->devices.push_back(device);
      }
    }
    for (const Group& group : groups) {
      // The first device stands for the whole group in later access lookups. That works because
      // the group's members have equal access to each machine; front() is valid because a group is
      // created with a device in it.
      AccessRow row{
          .device = group.devices.front(),
          .name = person.name,
          .email = person.email,
      };
      // The order counts: the missing email is handled first, so the later branches may
      // dereference it. A person with a single group needs no device names, and the email is left
      // out where it would repeat the name.
      if (!person.email) {
        row.label = BELONGS_TO_NOBODY;
      } else if (person.no_device_yet) {
        row.label = ACCESS_ROW_NO_DEVICE_YET;
      } else if (groups.size() < 2) {
        row.label = *person.email != person.name ? *person.email : "";
      } else {
        const std::vector<std::string> names = device_short_names(group.devices);
        row.label = fmt::format(fmt::runtime(WITH_DEVICES), kit::join_with_and(names));
      }
      row.is_own = inputs.own && std::any_of(group.devices.begin(), group.devices.end(),
                                             [&](const proto::Device& device) {
                                               return device.id == inputs.own->id;
                                             });
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Returns indexes into `rows` and `machines`, not copies. Hits on both sides narrow both; a hit on
// one side keeps the other side whole, so a search for a person still shows all machines to
// compare against. No hit at all gives two empty lists, while a blank search gives everything.
EffectiveMatches search_effective(std::span<const AccessRow> rows,
                                  std::span<const proto::Device> machines,
                                  std::string_view search) {
  const std::string query = base::lower_case(base::trim_white_space(search));
  EffectiveMatches all;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    all.rows.push_back(i);
  }
  for (std::size_t i = 0; i < machines.size(); ++i) {
    all.machines.push_back(i);
  }
  if (query.empty()) {
    return all;
  }
  EffectiveMatches found;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AccessRow& row = rows[i];
    if (contains_folded(row.name, query) || (row.email && contains_folded(*row.email, query)) ||
        contains_folded(row.label, query)) {
      found.rows.push_back(i);
    }
  }
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const proto::Device& machine = machines[i];
    if (contains_folded(machine.name, query) ||
        std::any_of(machine.tags.begin(), machine.tags.end(),
                    [&](const std::string& tag) { return contains_folded(tag, query); })) {
      found.machines.push_back(i);
    }
  }
  if (!found.rows.empty()) {
    if (found.machines.empty()) {
      found.machines = std::move(all.machines);
    }
    return found;
  }
  if (!found.machines.empty()) {
    found.rows = std::move(all.rows);
    return found;
  }
  return {};
}

EffectivePaging page_effective_items(std::size_t total, std::size_t shown_pages) {
  // shown_pages counts the extra pages, so 0 still shows the first one. The min also keeps total -
  // shown from wrapping below zero.
  const std::size_t shown = std::min(total, EFFECTIVE_PAGE_SIZE * (shown_pages + 1));
  return {shown, total - shown};
}

// `machines` holds indexes into inputs.machines, and the groups carry the same indexes. Machines
// the row can't reach are grouped too; they end up last.
std::vector<EqualAccessGroup<std::size_t>>
person_card_groups(const EffectiveInputs& inputs, const AccessRow& row,
                   std::span<const std::size_t> machines) {
  std::vector<EqualAccessGroup<std::size_t>> groups;
  for (std::size_t machine : machines) {
    add_to_group(
        groups,
        mesh::access_between(inputs.access, inputs.ports, row.device, inputs.machines[machine]),
        machine);
  }
  group_order(groups);
  return groups;
}

std::vector<EqualAccessGroup<MachineCardMember>>
machine_card_groups(const EffectiveInputs& inputs, std::span<const AccessRow> rows,
                    std::span<const std::size_t> shown_rows, const proto::Device& machine) {
  // Filled by position in shown_rows, not by row index: access[i] belongs to rows[shown_rows[i]].
  // Computing it up front spares a lookup for each pair in the loops below.
  std::vector<mesh::EffectiveAccess> access;
  access.reserve(shown_rows.size());
  for (std::size_t row : shown_rows) {
    access.push_back(mesh::access_between(inputs.access, inputs.ports, rows[row].device, machine));
  }
  std::vector<EqualAccessGroup<MachineCardMember>> groups;
  for (std::size_t i = 0; i < shown_rows.size(); ++i) {
    const AccessRow& row = rows[shown_rows[i]];
    bool skipped = false;
    bool differs = false;
    bool other_has_access = false;
    // Compares the row with the same person's other shown rows. Take three rows with access A, A
    // and none: the first stays and is marked as differing, the second repeats it and is skipped,
    // and the third is dropped because the others have access. A person whose rows all lack access
    // is still listed once.
    for (std::size_t j = 0; j < shown_rows.size(); ++j) {
      if (j == i || !same_person(row, rows[shown_rows[j]])) {
        continue;
      }
      if (j < i && access[j] == access[i]) {
        skipped = true;
      }
      differs = differs || access[j] != access[i];
      other_has_access = other_has_access || has_access(access[j]);
    }
    if (skipped || (!has_access(access[i]) && other_has_access)) {
      continue;
    }
    add_to_group(groups, access[i], MachineCardMember{shown_rows[i], differs});
  }
  group_order(groups);
  return groups;
}

// More permissions come first, counted and not compared by value: 011 has two and goes before 100
// with one. On a tie, groups with ports precede those without, and remaining ties keep their
// order.
template <class Member> void group_order(std::vector<EqualAccessGroup<Member>>& groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const EqualAccessGroup<Member>& a, const EqualAccessGroup<Member>& b) {
                     const int a_bits = std::popcount(a.access.allow.bits);
                     const int b_bits = std::popcount(b.access.allow.bits);
                     if (a_bits != b_bits) {
                       return a_bits > b_bits;
                     }
                     return !a.access.ports.empty() && b.access.ports.empty();
                   });
}

// The template's body is in this source file, so other files can link only to the instances made
// here. A further member type needs its own line.
template void group_order(std::vector<EqualAccessGroup<std::size_t>>& groups);
template void group_order(std::vector<EqualAccessGroup<MachineCardMember>>& groups);

std::string person_card_key(const AccessRow& row) {
  // A person can have several rows, so the row's device name joins the email, or the name where
  // there is no email.
  return (row.email ? *row.email : row.name) + "/" + row.device.name;
}

std::string machine_card_key(const proto::Device& machine) {
  return machine.name;
}

void choose_effective_by(EffectiveViewState& state, EffectiveBy by) {
  // Choosing the side already shown keeps the pages opened so far; a real change goes back to the
  // first page.
  if (state.by != by) {
    state.by = by;
    state.shown_pages = 0;
  }
}

void toggle_effective_group(EffectiveViewState& state, const std::string& card_key,
                            std::size_t group) {
  const std::pair<std::string, std::size_t> key{card_key, group};
  // erase returns how many keys it removed, so 0 means the group was closed and is now opened.
  if (!state.expanded_groups.erase(key)) {
    state.expanded_groups.insert(key);
  }
}

} // namespace quorvel::desktop
