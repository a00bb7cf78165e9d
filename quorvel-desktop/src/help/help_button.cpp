/*
 * Draws the help buttons and links and remembers which help topic was chosen. A click stores the
 * topic as an int in the kit's memory under one shared key, and it stays there until another
 * choice replaces it or it is forgotten. A name that is no topic draws nothing, so callers can
 * pass a title without checking it first.
 */
#include "quorvel/desktop/help/help_button.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_header.h"

#include <fmt/format.h>

#include <string>

namespace quorvel::desktop {

namespace {

// One key for the whole app, whichever window or area the button sits in.
ImGuiID help_id() {
  return kit::combine_id(0, "help");
}

} // namespace

// The position in HELP_TOPIC_NAMES is the value of the enum, so both must keep the same order. The
// match is exact: “Ports” finds a topic, “ports” does not.
std::optional<HelpTopic> help_topic_named(std::string_view name) {
  for (std::size_t i = 0; i < HELP_TOPIC_NAMES.size(); ++i) {
    if (HELP_TOPIC_NAMES[i] == name) {
      return static_cast<HelpTopic>(i);
    }
  }
  return std::nullopt;
}

void add_help_button(std::string_view name) {
  const std::optional<HelpTopic> topic = help_topic_named(name);
  if (!topic) {
    return;
  }
  if (kit::add_icon_button(kit::IconKind::Help, fmt::format(HELP_TOOLTIP, name)).clicked) {
    choose_help_topic(*topic);
  }
}

void add_help_link(std::string_view text, std::string_view name) {
  const std::optional<HelpTopic> topic = help_topic_named(name);
  if (!topic) {
    return;
  }
  if (kit::add_accent_text_button(text).clicked) {
    choose_help_topic(*topic);
  }
}

void show_page_header_with_help(std::string_view title, std::string_view subtitle,
                                const std::function<void()>& actions) {
  std::function<void()> beside_title;
  // Without a topic the function stays empty. The lambda keeps only a view of the title, so the
  // title's text must outlive the call that runs it.
  if (help_topic_named(title)) {
    beside_title = [title] {
      add_help_button(title);
    };
  }
  kit::show_page_header(title, subtitle, actions, beside_title);
}

std::optional<HelpTopic> chosen_help_topic() {
  // Read as int because choose_help_topic stores an int; change both types together.
  const int* topic = kit::kit_context().memory().get<int>(help_id());
  return topic != nullptr ? std::optional(static_cast<HelpTopic>(*topic)) : std::nullopt;
}

void choose_help_topic(HelpTopic topic) {
  kit::kit_context().memory().set(help_id(), static_cast<int>(topic));
}

void forget_chosen_help_topic() {
  kit::kit_context().memory().forget(help_id());
}

} // namespace quorvel::desktop
