#pragma once
// What changed in a version: its title and named sections of short items, drawn in order.

#include "quorvel/desktop/kit/palette.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

struct ReleaseSection {
  std::string name;
  std::vector<std::string> items;
};

struct ReleaseNotes {
  std::string title;
  std::vector<ReleaseSection> sections;
};

// ACCENT for "New", GREEN for "Fixed", TEXT for any other name.
kit::Colour release_section_colour(std::string_view name);

void show_release_notes(const ReleaseNotes& notes);

} // namespace quorvel::desktop
