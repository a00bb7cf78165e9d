/*
 * Works out which tags a typed text adds to or removes from a machine, and checks a single typed
 * tag for use in a rule. The save button yields changes only when it was clicked and something
 * differs.
 */
#include "quorvel/desktop/machines/machine_tags.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/people/tag_lists.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>

namespace quorvel::desktop {

namespace {

bool is_rule_is_tag_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

// Two passes give the difference both ways: current a, b against wanted b, c adds c and removes a.
// Tags are compared as exact text.
TagChanges tag_changes(std::span<const std::string> current, std::string_view typed) {
  const std::vector<std::string> wanted = split_tags(typed);
  TagChanges changes;
  for (const std::string& tag : wanted) {
    if (std::ranges::find(current, tag) == current.end()) {
      changes.added.push_back(tag);
    }
  }
  for (const std::string& tag : current) {
    if (std::ranges::find(wanted, tag) == wanted.end()) {
      changes.removed.push_back(tag);
    }
  }
  return changes;
}

std::optional<TagChanges> show_save_tags_button(std::span<const std::string> current,
                                                std::string_view typed, bool& action_started) {
  if (!kit::add_filled_button(kit::NO_ICON, SAVE_TAGS, kit::PRIMARY_BUTTON).clicked) {
    return std::nullopt;
  }
  // Set on every click, even when no tag differs and nothing is returned.
  action_started = true;
  TagChanges changes = tag_changes(current, typed);
  if (changes.added.empty() && changes.removed.empty()) {
    return std::nullopt;
  }
  return changes;
}

std::expected<proto::Selector::Tag, std::string> check_rule_tag(std::string_view typed,
                                                                std::string_view empty_message) {
  // Trimming and lowering come first, so " Web " is checked and returned as web.
  const std::string tag = base::lower_case(base::trim_white_space(typed));
  if (tag.empty()) {
    return std::unexpected(std::string(empty_message));
  }
  // The return for an empty tag above is what lets front() be called here. A hyphen may stand
  // inside or at the end, but not first.
  if (tag.size() > LONGEST_TAG || tag.front() == '-' ||
      !std::ranges::all_of(tag, is_rule_is_tag_character)) {
    return std::unexpected(std::string(TAGS_HAVE_ONLY));
  }
  return proto::Selector::Tag{tag};
}

} // namespace quorvel::desktop
