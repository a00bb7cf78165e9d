#pragma once
// The two columns of the "Help" and "What's new" windows: the list to choose from, and the
// chosen entry's text in a scroll area of its own per entry, so each keeps its scroll position.

#include "quorvel/desktop/help/release_notes.h"

#include <cstddef>
#include <functional>
#include <span>

namespace quorvel::desktop {

// A 200-wide column with `topics`, 14 points, and the rest with the chosen topic's text in a
// scroll area of its own per topic.
void show_help_columns(float height, int chosen_topic, const std::function<void()>& topics,
                       const std::function<void()>& text);

// A 220-wide column with `releases`, 14 points, and the rest with the chosen release's notes in
// a scroll area of its own per release; nothing there when `chosen` is past the list.
void show_release_notes_columns(float height, std::size_t chosen,
                                std::span<const ReleaseNotes> releases,
                                const std::function<void()>& release_list);

} // namespace quorvel::desktop
