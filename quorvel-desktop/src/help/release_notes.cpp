/*
 * Turns the text of a changelog into releases with sections and bullets, and draws one of them.
 * The parser reads line by line and adds each line to the last release or section it has opened,
 * so text before the first release is dropped. Drawing needs nothing but the parsed result.
 */
#include "quorvel/desktop/help/release_notes.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"

#include <imgui.h>

#include <cstdint>
#include <string>

namespace quorvel::desktop {

namespace {

void label(std::string_view text, kit::Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

constexpr std::string_view NOTE_SPACES = " \t\r\n";

// Returns a view into the argument, without a copy. A line of nothing but spaces has no first
// character to keep, and substr would throw on npos.
std::string_view trimmed_note(std::string_view text) {
  const std::size_t first = text.find_first_not_of(NOTE_SPACES);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(NOTE_SPACES);
  return text.substr(first, last - first + 1);
}

// Searches again from the same place, because the rest of the text has moved up to it. The part
// must not be empty, or the loop would not end.
void erase_every(std::string& text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

} // namespace

// “ Use `qv logs` **now** ” becomes “Use qv logs now”. Single asterisks stay.
std::string plain_release_note_text(std::string_view line) {
  std::string text(trimmed_note(line));
  erase_every(text, "`");
  erase_every(text, "**");
  return text;
}

std::vector<ReleaseNotes> parse_release_notes(std::string_view text) {
  std::vector<ReleaseNotes> releases;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; the rest is then empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // A top heading before the first release is skipped as the title of the document; one after it
    // ends the reading.
    if (line.starts_with("# ")) {
      if (!releases.empty()) {
        break;
      }
    } else if (line.starts_with("## ")) {
      releases.push_back(ReleaseNotes{std::string(trimmed_note(line.substr(3))), {}});
    } else if (line.starts_with("### ") && line.size() > 3) {
      if (!releases.empty()) {
        releases.back().sections.push_back(
            ReleaseSection{std::string(trimmed_note(line.substr(4))), {}});
      }
    } else if (!releases.empty() && !releases.back().sections.empty()) {
      std::vector<std::string>& bullets = releases.back().sections.back().items;
      if (line.starts_with("- ")) {
        // An indented line continues the bullet above: “- Fix the” and “  list” give “Fix the
        // list”.
        bullets.push_back(plain_release_note_text(line.substr(2)));
      } else if (line.starts_with("  ") && !bullets.empty()) {
        bullets.back() += ' ';
        bullets.back() += plain_release_note_text(line);
      }
    }
  }
  return releases;
}

// “1.4 · builds 7 to 9” becomes “1.4”, while “1.4 · beta” stays whole.
std::string release_list_label(std::string_view heading) {
  constexpr std::string_view SEPARATOR = " \u00b7 ";
  const std::size_t at = heading.find(SEPARATOR);
  if (at != std::string_view::npos &&
      heading.substr(at + SEPARATOR.size()).starts_with("builds ")) {
    return std::string(heading.substr(0, at));
  }
  return std::string(heading);
}

// Names other than these two, compared exactly, get the plain text colour.
kit::Colour release_section_colour(std::string_view name) {
  if (name == "New") {
    return kit::ACCENT;
  }
  if (name == "Fixed") {
    return kit::GREEN;
  }
  return kit::TEXT;
}

void show_release_notes(const ReleaseNotes& notes) {
  const kit::KitContext& kit = kit::kit_context();
  ImGui::PushFont(kit.fonts().find(kit::HEADING_FONT).font);
  label(notes.title, kit::TEXT);
  ImGui::PopFont();
  for (const ReleaseSection& section : notes.sections) {
    ImGui::Dummy(ImVec2(0, 8));
    const kit::Colour colour = release_section_colour(section.name);
    ImGui::PushFont(kit.fonts().find(kit::BODY_SEMIBOLD_FONT).font);
    label(section.name, colour);
    ImGui::PopFont();
    for (const std::string& item : section.items) {
      kit::add_list_item("\u2022", colour, item);
    }
  }
}

} // namespace quorvel::desktop
