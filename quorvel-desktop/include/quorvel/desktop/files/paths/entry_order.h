#pragma once
// Which entries of a folder the list shows and in which order: hidden entries (names that start
// with a dot, and the partial files of uploads under way) unless asked for, the entries whose
// names hold the filter text, folders first, then by the sort column.

#include "quorvel/desktop/kit/sort_header.h"

#include "quorvel/proto/agent_messages.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::files {

enum class SortColumn : std::uint8_t { Name = 0, Size = 1, Modified = 2 };

// The settings of the whole page, shared by all its panes.
struct SortSetting {
  SortColumn column = SortColumn::Name;
  // False: smallest, oldest and A first.
  bool descending = false;
  bool show_hidden = false;
  friend bool operator==(const SortSetting&, const SortSetting&) = default;
};

// One entry of a loaded folder.
struct ListedEntry {
  std::optional<std::uint64_t> modified_ms;
  // As the machine sent it.
  std::string name;
  // `name` in full Unicode lower case, made once when the listing arrives.
  std::string lower_name;
  std::uint64_t size = 0;
  proto::FileKind kind = proto::FileKind::File;
  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

// The same column again turns the order round; a new column starts at A for names and at the
// largest or newest entry for sizes and times.
void sort_by(SortSetting& setting, SortColumn column);
void toggle_hidden(SortSetting& setting);
// The arrow of `column`'s header under `setting`.
kit::SortArrow header_arrow(const SortSetting& setting, SortColumn column);

// The filter text as `entry_is_visible` takes it: trimmed and lower-cased, once per rebuild.
std::string prepare_filter(std::string_view filter_text);

bool is_hidden_entry(std::string_view name);
// Whether the list shows `entry`; `prepared_filter` from `prepare_filter`, matched against the
// lower-cased name only.
bool entry_is_visible(const ListedEntry& entry, bool show_hidden, std::string_view prepared_filter);

// Less when `a` is listed before `b`. Folders come first in both directions; ties of sizes and
// times go by name, always from A. Only entries of the very same name are equal, so any sort
// gives one order.
std::strong_ordering compare_entries(const ListedEntry& a, const ListedEntry& b, SortColumn column,
                                     bool descending);

// Puts `order` (indices into `entries`) in the order of `compare_entries`, entries of the same
// name in the order of their indices. The names' first bytes are compared in place, so that a
// large folder is ordered without following every comparison into its names.
void sort_entries(const std::vector<ListedEntry>& entries, std::vector<std::size_t>& order,
                  SortColumn column, bool descending);

} // namespace quorvel::desktop::files
