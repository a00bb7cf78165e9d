#include "quorvel/desktop/files/paths/entry_order.h"

#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/mesh/agent_client/files/partial_file_name.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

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

// A name's natural order as plain byte order: its lower-case name with each run of digits
// written as a digit byte, the length of its value in two bytes, the value's digits and the
// run's length in two bytes. A run then compares with another by value, then by its leading
// zeros, as the natural order has it, and with any other byte as a digit does, since no other
// byte lies among the digits.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void append_natural_key(std::string& key, std::string_view lower_name) {
  const auto append_length = [&key](std::size_t length) {
    const auto capped = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF));
    key.push_back(static_cast<char>(capped >> 8));
    key.push_back(static_cast<char>(capped & 0xFF));
  };
  std::size_t at = 0;
  while (at < lower_name.size()) {
    if (!is_digit(lower_name[at])) {
      key.push_back(lower_name[at++]);
      continue;
    }
    std::size_t end = at;
    while (end < lower_name.size() && is_digit(lower_name[end])) {
      ++end;
    }
    std::size_t value = at;
    while (value < end && lower_name[value] == '0') {
      ++value;
    }
    key.push_back('0');
    append_length(end - value);
    key.append(lower_name.substr(value, end - value));
    append_length(end - at);
    at = end;
  }
}

// An entry to be ordered: its natural key's place in the keys of all entries, with the key's
// first bytes packed so that comparing two packs compares those bytes (an end sorts before
// every byte of a longer key, as the zeros that stand for it do: no key has a zero byte right
// where another key ends, because a zero appears only inside a run's lengths).
struct SortItem {
  std::uint64_t head = 0;
  std::uint32_t key_at = 0;
  std::uint32_t key_size = 0;
  std::size_t index = 0;
};

std::uint64_t packed_head(std::string_view key) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < sizeof head; ++i) {
    const auto byte = i < key.size() ? static_cast<unsigned char>(key[i]) : 0U;
    head = (head << 8) | byte;
  }
  return head;
}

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
  std::string keys;
  std::vector<SortItem> items;
  items.reserve(order.size());
  for (const std::size_t index : order) {
    const std::size_t key_at = keys.size();
    append_natural_key(keys, entries[index].lower_name);
    const std::string_view key = std::string_view(keys).substr(key_at);
    items.push_back({packed_head(key), static_cast<std::uint32_t>(key_at),
                     static_cast<std::uint32_t>(key.size()), index});
  }
  const auto name_order = [&keys, &entries](const SortItem& a, const SortItem& b) {
    if (a.head != b.head) {
      return a.head <=> b.head;
    }
    const std::string_view all(keys);
    const int natural = all.substr(a.key_at, a.key_size).compare(all.substr(b.key_at, b.key_size));
    if (natural != 0) {
      return natural < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    const int raw = std::string_view(entries[a.index].name).compare(entries[b.index].name);
    return raw < 0 ? std::strong_ordering::less
                   : (raw > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  };
  const auto before = [&](const SortItem& a, const SortItem& b) {
    const ListedEntry& first = entries[a.index];
    const ListedEntry& second = entries[b.index];
    std::strong_ordering order = std::strong_ordering::equal;
    if (column == SortColumn::Name && is_folder(first) == is_folder(second)) {
      order = name_order(a, b);
      if (descending) {
        order = reversed(order);
      }
    } else {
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
