/*
 * Puts people in the order of the list: by name, or by email where the name is blank, without
 * regard to case. It sorts pairs of a lowered label and an index, then moves the people into place
 * by those indexes.
 */
#include "quorvel/desktop/people/people_order.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quorvel::desktop {

// The result is a view into person, so it must not outlive it.
std::string_view person_sort_label(const proto::User& person) {
  const std::string_view name = base::trim_white_space(person.name);
  return name.empty() ? std::string_view(person.email) : name;
}

std::vector<proto::User> sort_people_for_list(std::span<const proto::User> people) {
  std::vector<proto::User> sorted(people.begin(), people.end());
  if (sorted.size() < 2) {
    return sorted;
  }
  // Each label is lowered once, not once per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    keys.emplace_back(base::lower_case(person_sort_label(sorted[i])), i);
  }
  // std::string compares its chars as unsigned bytes, the order of UTF-8.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<proto::User> ordered;
  ordered.reserve(sorted.size());
  for (const auto& [label, at] : keys) {
    // Each index occurs once among the keys, so no person is moved from twice.
    ordered.push_back(std::move(sorted[at]));
  }
  return ordered;
}

} // namespace quorvel::desktop
