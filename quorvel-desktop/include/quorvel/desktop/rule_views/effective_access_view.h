#pragma once
// What the "Who can do what" view of the Access page computes each frame from the page's
// lists: one row per group of a person's devices that the rules treat alike, the rows and
// machines a search leaves, the items of the pages shown, and on each card the groups of
// equal access. Nothing is cached; the lists are one network's.

#include "quorvel/desktop/rule_views/access_explanation.h"

#include "quorvel/mesh/rules/access/effective_access.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view BELONGS_TO_NOBODY = "Belongs to nobody";
inline constexpr std::string_view ACCESS_ROW_NO_DEVICE_YET = "No device yet";
// "{}" are the short names of the group's devices.
inline constexpr std::string_view WITH_DEVICES = "With {}";
inline constexpr std::size_t EFFECTIVE_PAGE_SIZE = 25;
inline constexpr std::string_view NO_MACHINES_FOR_ACCESS =
    "Machines you add to the network appear here.";
inline constexpr std::string_view NO_ACCESS_MATCHES = "Nothing matches.";
// "{}" is how many items are not shown yet.
inline constexpr std::string_view SHOW_MORE_LEFT = "Show more ({} left)";

enum class EffectiveBy : std::uint8_t { Person = 0, Machine = 1 };

// One entry of the people list as the Access page hands it over.
struct EffectivePerson {
  std::string name;
  std::vector<proto::Device> devices;
  // None for the entry that collects the devices that belong to nobody.
  std::optional<std::string> email;
  bool no_device_yet = false;
};

struct EffectiveInputs {
  std::span<const proto::Rule> access;
  std::span<const proto::PortRule> ports;
  std::span<const EffectivePerson> people;
  std::span<const proto::Device> machines;
  // This computer, when the app knows it.
  const proto::Device* own = nullptr;
};

// The view's state, kept in the Access page's state.
struct EffectiveViewState {
  std::string search;
  std::size_t shown_pages = 0;
  EffectiveBy by = EffectiveBy::Person;
  // (card key, group index) of the groups shown whole.
  std::set<std::pair<std::string, std::size_t>> expanded_groups;
};

// The names of the client devices among `devices` for a sentence; two that share a name are
// told apart by their short ids.
std::vector<std::string> device_short_names(std::span<const proto::Device> devices);

// The rows of every person, in order; none without machines.
std::vector<AccessRow> build_access_rows(const EffectiveInputs& inputs);

// Indices of the rows and machines that a search for `search` leaves.
struct EffectiveMatches {
  std::vector<std::size_t> rows;
  std::vector<std::size_t> machines;
};
EffectiveMatches search_effective(std::span<const AccessRow> rows,
                                  std::span<const proto::Device> machines, std::string_view search);

// How many of `total` items the pages show, and how many are left for "Show more".
struct EffectivePaging {
  std::size_t shown = 0;
  std::size_t left = 0;
  friend bool operator==(const EffectivePaging&, const EffectivePaging&) = default;
};
EffectivePaging page_effective_items(std::size_t total, std::size_t shown_pages);

// A set of members that share one access on a card.
template <class Member> struct EqualAccessGroup {
  mesh::EffectiveAccess access;
  std::vector<Member> members;
};

// On a machine's card: a row, and whether the same person has another row with a different
// access there.
struct MachineCardMember {
  std::size_t row = 0;
  bool differs = false;
  friend bool operator==(const MachineCardMember&, const MachineCardMember&) = default;
};

// A person row's card: the shown machines (indices into `machines`) grouped by the row's
// access, in `group_order`.
std::vector<EqualAccessGroup<std::size_t>>
person_card_groups(const EffectiveInputs& inputs, const AccessRow& row,
                   std::span<const std::size_t> machines);

// A machine's card: the rows to show, grouped by their access on the machine, in
// `group_order`.
std::vector<EqualAccessGroup<MachineCardMember>>
machine_card_groups(const EffectiveInputs& inputs, std::span<const AccessRow> rows,
                    std::span<const std::size_t> shown_rows, const proto::Device& machine);

// More permissions first; with as many, ports before none; else as they came.
template <class Member> void group_order(std::vector<EqualAccessGroup<Member>>& groups);

// The key of a card in `expanded_groups`.
std::string person_card_key(const AccessRow& row);
std::string machine_card_key(const proto::Device& machine);

// The choice changed: back to the first page; the search and the open groups stay.
void choose_effective_by(EffectiveViewState& state, EffectiveBy by);
// Opens a group that is folded, folds one that is open.
void toggle_effective_group(EffectiveViewState& state, const std::string& card_key,
                            std::size_t group);

} // namespace quorvel::desktop
