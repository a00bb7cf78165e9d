#pragma once
// The help texts of the app's pages and features, one per topic of the help button, and the two
// views of them: the list of topics to pick from, and the page of one topic.

#include "quorvel/desktop/help/help_button.h"

#include <span>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view HOW_TO_USE_IT = "How to use it";
inline constexpr std::string_view GOOD_TO_KNOW = "Good to know";

struct HelpText {
  std::string_view title;
  std::string_view intro;
  std::span<const std::string_view> how_to;
  std::span<const std::string_view> good_to_know;
};

// The text of `topic`; a number past the last topic (kept from an older list) reads as the last.
const HelpText& help_text(int topic);

// The title as the views show it: "Who decides" is headed "Signed rules".
std::string_view shown_help_title(const HelpText& text);

// Every topic's shown title as a selectable line, `chosen` selected; a click (or Enter or Space
// on the focused line) writes its topic into `chosen`.
void show_help_topic_list(int& chosen);

// The page of `topic`: its shown title, the intro, then "How to use it" numbered and "Good to
// know" with bullets; an empty list shows no heading either.
void show_help_topic(int topic);

} // namespace quorvel::desktop
