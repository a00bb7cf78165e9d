#pragma once
// What changed in a version: its title and named sections of short items, drawn in order; the
// notes text that lists the releases, read line by line into them.
//
// The notes text is read with these line rules and nothing else (it is no general markup):
//
//     "# "     a chapter: after the first release it ends the reading (the title is skipped)
//     "## "    a new release, its heading trimmed
//     "### "   a new group of the last release
//     "- "     a bullet of the last group
//     "  "     continues the last bullet of the last group, joined with one space
//     other    ignored, as are groups before a release and bullets before a group

#include "quorvel/desktop/kit/palette.h"

#include <cstddef>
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

// The notes this build carries, newest release first.
extern const std::string_view BUILT_IN_RELEASE_NOTES;

// Trimmed, without any "`", then without any "**".
std::string plain_release_note_text(std::string_view line);
// The releases of `text` in its order, each group a section; a "\r" before "\n" is dropped.
std::vector<ReleaseNotes> parse_release_notes(std::string_view text);
// What the release list calls a release: its heading, without a range of builds after " · ".
std::string release_list_label(std::string_view heading);

} // namespace quorvel::desktop
