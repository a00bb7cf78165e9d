#include "quorvel/desktop/files/paths/entry_order.h"

#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/mesh/agent_client/files/partial_file_name.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quorvel::desktop::files {

namespace {

bool is_folder(const ListedEntry& entry) {
  return entry.kind == proto::FileKind::Dir;
}

std::strong_ordering by_name(const ListedEntry& a, const ListedEntry& b) {
  if (auto natural = natural_name_order(a.lower_name, b.lower_name); natural != 0) {
    return natural;
  }
  // std::string_view compares its bytes as unsigned, the shorter of a prefix first.
  const int raw = std::string_view(a.name).compare(b.name);
  return raw < 0 ? std::strong_ordering::less
                 : (raw > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering by_key(const ListedEntry& a, const ListedEntry& b, SortColumn column) {
  switch (column) {
  case SortColumn::Name:
    return by_name(a, b);
  case SortColumn::Size:
    if (is_folder(a) && is_folder(b)) {
      return std::strong_ordering::equal;
    }
    return a.size <=> b.size;
  case SortColumn::Modified:
    // No time is older than any time.
    return a.modified_ms <=> b.modified_ms;
  }
  return std::strong_ordering::equal;
}

std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

// The first bytes of an entry's lower-case name, packed so that comparing two packs compares
// those bytes, with the count of them that decide the natural order alone: up to the first
// digit, which starts a run compared by its value, or all of them when the name ends before
// (an end sorts before every byte, as the zero that stands for it does).
struct NamePrefix {
  std::uint64_t bytes = 0;
  unsigned usable = 0;
};

constexpr unsigned PREFIX_BYTES = sizeof(std::uint64_t);

NamePrefix name_prefix(std::string_view lower_name) {
  NamePrefix prefix;
  unsigned taken = 0;
  for (; taken < PREFIX_BYTES && taken < lower_name.size(); ++taken) {
    const auto byte = static_cast<unsigned char>(lower_name[taken]);
    if (byte >= '0' && byte <= '9') {
      break;
    }
    prefix.bytes |= std::uint64_t{byte} << (8 * (PREFIX_BYTES - 1 - taken));
  }
  prefix.usable = taken == lower_name.size() ? PREFIX_BYTES : taken;
  return prefix;
}

// The natural order of two names when their prefixes decide it: they differ at a byte that
// both prefixes may use. None when the names must be compared whole.
std::optional<std::strong_ordering> prefix_order(const NamePrefix& a, const NamePrefix& b) {
  const std::uint64_t differing = a.bytes ^ b.bytes;
  if (differing == 0) {
    return std::nullopt;
  }
  const auto at = static_cast<unsigned>(std::countl_zero(differing)) / 8;
  if (at >= a.usable || at >= b.usable) {
    return std::nullopt;
  }
  return a.bytes <=> b.bytes;
}

struct SortItem {
  NamePrefix prefix;
  std::size_t index = 0;
};

} // namespace

void sort_by(SortSetting& setting, SortColumn column) {
  if (setting.column == column) {
    setting.descending = !setting.descending;
    return;
  }
  setting.column = column;
  switch (column) {
  case SortColumn::Name:
    setting.descending = false;
    return;
  case SortColumn::Size:
  case SortColumn::Modified:
    setting.descending = true;
    return;
  }
}

void toggle_hidden(SortSetting& setting) {
  setting.show_hidden = !setting.show_hidden;
}

kit::SortArrow header_arrow(const SortSetting& setting, SortColumn column) {
  if (setting.column != column) {
    return kit::SortArrow::None;
  }
  return setting.descending ? kit::SortArrow::Descending : kit::SortArrow::Ascending;
}

std::string prepare_filter(std::string_view filter_text) {
  return base::lower_case(base::trim_white_space(filter_text));
}

bool is_hidden_entry(std::string_view name) {
  return name.starts_with('.') || name.ends_with(mesh::PARTIAL_FILE_SUFFIX);
}

bool entry_is_visible(const ListedEntry& entry, bool show_hidden,
                      std::string_view prepared_filter) {
  if (!show_hidden && is_hidden_entry(entry.name)) {
    return false;
  }
  return prepared_filter.empty() ||
         std::string_view(entry.lower_name).find(prepared_filter) != std::string_view::npos;
}

std::strong_ordering compare_entries(const ListedEntry& a, const ListedEntry& b, SortColumn column,
                                     bool descending) {
  if (is_folder(a) != is_folder(b)) {
    return is_folder(a) ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const std::strong_ordering key = by_key(a, b, column);
  if (key != 0) {
    return descending ? reversed(key) : key;
  }
  return by_name(a, b);
}

void sort_entries(const std::vector<ListedEntry>& entries, std::vector<std::size_t>& order,
                  SortColumn column, bool descending) {
  std::vector<SortItem> items;
  items.reserve(order.size());
  for (const std::size_t index : order) {
    items.push_back({name_prefix(entries[index].lower_name), index});
  }
  const auto before = [&entries, column, descending](const SortItem& a, const SortItem& b) {
    const ListedEntry& first = entries[a.index];
    const ListedEntry& second = entries[b.index];
    std::strong_ordering order = std::strong_ordering::equal;
    if (column == SortColumn::Name && is_folder(first) == is_folder(second)) {
      if (const std::optional<std::strong_ordering> by_prefix = prefix_order(a.prefix, b.prefix)) {
        order = descending ? reversed(*by_prefix) : *by_prefix;
      }
    }
    if (order == 0) {
      order = compare_entries(first, second, column, descending);
    }
    return order != 0 ? order < 0 : a.index < b.index;
  };
  std::sort(items.begin(), items.end(), before);
  for (std::size_t i = 0; i < items.size(); ++i) {
    order[i] = items[i].index;
  }
}

} // namespace quorvel::desktop::files
