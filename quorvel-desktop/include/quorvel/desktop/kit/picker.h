#pragma once
// The one control for choosing an item of a list that can grow long: a drop-down button showing
// the current choice; a list of more than 10 choices gets a search field that filters it as one
// types. The search text lives in the kit's memory while the list is open.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvel::desktop::kit {

inline constexpr std::string_view SEARCH_HINT = "Search";
inline constexpr std::string_view NOTHING_MATCHES = "Nothing matches";
// More choices than this get a search field.
inline constexpr std::size_t PICKER_CHOICES_WITHOUT_SEARCH = 10;
inline constexpr float PICKER_LIST_HEIGHT = 320.0f;

template <class V> struct Choice {
  V value;
  std::string label;
};

namespace detail {
struct PickerEntry {
  std::string_view label;
  bool current = false; // holds the current value
};
// The picker over labels alone; returns the index picked in this frame.
std::optional<std::size_t> pick_index(std::string_view id_salt, float width,
                                      std::string_view prompt,
                                      std::span<const PickerEntry> entries);
} // namespace detail

// Shows the picker; returns true in the frame a choice was picked, `current` then holding its
// value (also when it was the current one already). `id_salt` is unique among the pickers of
// one area.
template <class V>
bool pick_with_search(std::string_view id_salt, float width, V& current, std::string_view prompt,
                      std::span<const Choice<std::type_identity_t<V>>> choices) {
  std::vector<detail::PickerEntry> entries;
  entries.reserve(choices.size());
  for (const Choice<V>& choice : choices) {
    entries.push_back({choice.label, choice.value == current});
  }
  const std::optional<std::size_t> picked = detail::pick_index(id_salt, width, prompt, entries);
  if (!picked) {
    return false;
  }
  current = choices[*picked].value;
  return true;
}

} // namespace quorvel::desktop::kit
