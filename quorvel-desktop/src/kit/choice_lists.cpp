/*
 * Builds the option lists for several settings and shows the pickers that choose from them. Every
 * picker goes through pick_new, directly or by way of pick_when_enabled, and returns true only
 * when the user's pick changed the caller's value. Apart from the invite picker, which builds its
 * own list, the pickers take their items from the caller.
 */
#include "quorvel/desktop/kit/choice_lists.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::kit {

namespace {

constexpr float UPDATE_CHANNEL_WIDTH = 130;
constexpr float ACTIVITY_KEEP_WIDTH = 130;
constexpr float RUN_AS_WIDTH = 260;
constexpr float LIFETIME_WIDTH = 110;

// A picker whose new choice is one that differs from the key it was given.
template <class V>
bool pick_new(std::string_view id, float width, V& current, std::string_view placeholder,
              std::span<const Choice<V>> items) {
  // The search picker works on a copy, so `current` changes only for a real change. With 30
  // current, picking 30 again returns false, while picking 90 stores 90 and returns true.
  V picked = current;
  if (!pick_with_search<V>(id, width, picked, placeholder, items) || picked == current) {
    return false;
  }
  current = std::move(picked);
  return true;
}

// The result is held until EndDisabled has run, so the disabled state never leaks into the items
// that follow.
template <class V>
bool pick_when_enabled(bool enabled, std::string_view id, float width, V& current,
                       std::string_view placeholder, std::span<const Choice<V>> items) {
  ImGui::BeginDisabled(!enabled);
  const bool chosen = pick_new(id, width, current, placeholder, items);
  ImGui::EndDisabled();
  return chosen;
}

// Leaves the cursor on the same line, so the next item lands right of the text; the alignment puts
// the text level with a framed widget. The end pointer is passed because a string_view need not
// end in a null.
void text_before_row(std::string_view text) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(TEXT));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::SameLine();
}

} // namespace

std::vector<Choice<UpdateChannel>> update_channel_items() {
  return {{UpdateChannel::Stable, "Stable"}, {UpdateChannel::Dev, "Dev"}};
}

std::vector<Choice<std::uint32_t>> activity_keep_items(std::uint32_t current) {
  std::vector<Choice<std::uint32_t>> items{
      {0, "Keep forever"}, {30, "Keep 30 days"}, {90, "Keep 90 days"}, {365, "Keep a year"}};
  // A value outside the presets gets an entry of its own at the end, so the picker has a label for
  // it: 45 adds a fifth entry, while 0 matches "Keep forever" and adds none.
  if (std::ranges::none_of(items, [&](const auto& item) { return item.value == current; })) {
    items.push_back({current, "Keep " + count_with_noun(current, "day", "days")});
  }
  return items;
}

// The two fixed choices come first, also when there are no accounts. Accounts keep the order
// given, and duplicates are not removed.
std::vector<Choice<RunAsChoice>> run_as_items(std::span<const std::string> accounts) {
  std::vector<Choice<RunAsChoice>> items{{FollowWider{}, "As the wider choice says"},
                                         {AgentAccount{}, "The agent's own account"}};
  for (const std::string& account : accounts) {
    items.push_back({NamedAccount{account}, account});
  }
  return items;
}

// Values are in seconds, such as 7 × 86'400 = 604'800 for a week; 0 stands for a key that never
// ends.
std::vector<Choice<std::uint64_t>> key_lifetime_items() {
  return {{3'600, "1 hour"},
          {86'400, "1 day"},
          {604'800, "7 days"},
          {2'592'000, "30 days"},
          {0, "Never"}};
}

// Unlike the key list, this one offers no endless lifetime.
std::vector<Choice<std::uint64_t>> invite_lifetime_items() {
  return {{3'600, "1 hour"}, {86'400, "1 day"}, {604'800, "7 days"}};
}

bool show_update_channel_choice(bool enabled, UpdateChannel& current,
                                std::span<const Choice<UpdateChannel>> items) {
  return pick_when_enabled(enabled, UPDATE_CHANNEL_ID, UPDATE_CHANNEL_WIDTH, current, "Channel",
                           items);
}

bool show_activity_keep_choice(bool enabled, std::uint32_t& days,
                               std::span<const Choice<std::uint32_t>> items) {
  return pick_when_enabled(enabled, ACTIVITY_KEEP_ID, ACTIVITY_KEEP_WIDTH, days, "Keep", items);
}

bool show_run_as_choice(bool enabled, std::string_view machine, RunAsChoice& current,
                        std::span<const Choice<RunAsChoice>> items) {
  // Each machine's picker keeps its own open state and search text.
  const std::string id = std::string(RUN_AS_ID_PREFIX) + std::string(machine);
  return pick_when_enabled(enabled, id, RUN_AS_WIDTH, current, "Choose", items);
}

bool show_key_lifetime_choice(std::uint64_t& seconds,
                              std::span<const Choice<std::uint64_t>> items) {
  // A value the list does not hold, such as 5'000 with key_lifetime_items, is replaced before the
  // picker is drawn. That replacement alone does not make the result true, so read `seconds` after
  // the call either way.
  if (current_choice_label<std::uint64_t>(items, seconds) == nullptr) {
    seconds = KEY_LIFETIME_DEFAULT_SECS;
  }
  text_before_row(IT_ENDS_AFTER_TEXT);
  return pick_new(KEY_LIFETIME_ID, LIFETIME_WIDTH, seconds, "Lifetime", items);
}

bool show_invite_lifetime_choice(std::uint64_t& seconds) {
  const std::vector<Choice<std::uint64_t>> items = invite_lifetime_items();
  text_before_row(THE_INVITE_EXPIRES_AFTER);
  // The span is spelled out because template deduction does not convert a vector to a span.
  // `items` lives until the call returns.
  return pick_new(INVITE_LIFETIME_ID, LIFETIME_WIDTH, seconds, "Lifetime",
                  std::span<const Choice<std::uint64_t>>(items));
}

} // namespace quorvel::desktop::kit
