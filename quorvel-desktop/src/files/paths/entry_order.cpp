#include "quorvel/desktop/files/paths/entry_order.h"

#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/mesh/agent_client/files/partial_file_name.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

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

} // namespace quorvel::desktop::files
