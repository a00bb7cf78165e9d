#pragma once
// A section of the Settings page: its heading (the title and the help button of the topic of
// that name) across the free width, then the section's content.

#include <functional>
#include <string_view>

namespace quorvel::desktop {

// The title in HEADING_FONT and, when the title names a help topic, its help button beside it,
// both on the middle of one line.
void show_section_title(std::string_view title);

// The heading of the Who decides tab and card, alike wherever it stands, with the help of that
// topic.
void show_who_decides_title();

// The area takes the whole free width: the heading, then `content` below it.
void show_titled_section(std::string_view title, const std::function<void()>& content);

} // namespace quorvel::desktop
