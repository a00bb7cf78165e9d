#pragma once
// A machine's tags as an admin edits them: which tags a saved text adds and removes, the "Save
// tags" button of the machine's details, and the check of a tag typed as a rule's subject.

#include "quorvel/proto/access_rule.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view SAVE_TAGS = "Save tags";
inline constexpr std::string_view TAGS_HAVE_ONLY = "Tags have only letters, digits and dashes";
inline constexpr std::string_view CHOOSE_DEVICES_TAG = "Choose a tag for the devices";
inline constexpr std::string_view CHOOSE_MACHINES_TAG = "Choose a tag for the machines";
inline constexpr std::size_t LONGEST_TAG = 32;

struct TagChanges {
  // The typed tags, in typed order, that are no current tag (twice when typed twice).
  std::vector<std::string> added;
  // The current tags, in their order, that were not typed.
  std::vector<std::string> removed;
  friend bool operator==(const TagChanges&, const TagChanges&) = default;
};

// What saving `typed` (split by `split_tags`) changes of `current`, compared as exact text.
TagChanges tag_changes(std::span<const std::string> current, std::string_view typed);

// "Save tags" in the accent colours. A click sets `action_started` and returns the changes to
// start the tags action with, none when nothing changes.
std::optional<TagChanges> show_save_tags_button(std::span<const std::string> current,
                                                std::string_view typed, bool& action_started);

// The tag a rule's subject names: the text trimmed and lower-cased; `empty_message` when that
// leaves nothing; "Tags have only letters, digits and dashes" unless it is at most 32 of a-z,
// 0-9 and "-" and does not begin with "-".
std::expected<proto::Selector::Tag, std::string> check_rule_tag(std::string_view typed,
                                                                std::string_view empty_message);

} // namespace quorvel::desktop
