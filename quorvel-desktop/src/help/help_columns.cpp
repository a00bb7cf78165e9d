/*
 * Lays out a list on the left and the chosen text on the right, for the help and for the release
 * notes. Both use the same scroll column and differ in widths, ids and content.
 */
#include "quorvel/desktop/help/help_columns.h"

#include <fmt/format.h>

#include <imgui.h>

#include <string>

namespace quorvel::desktop {

namespace {

// A column of `width` × `height` holding a vertical scroll area named `id`.
void scroll_column(const char* column, const std::string& id, float width, float height,
                   const std::function<void()>& content) {
  // The outer child fixes the size and does not scroll; the inner one fills it and does. Each
  // BeginChild needs its EndChild, whatever it returned.
  ImGui::BeginChild(column, ImVec2(width, height), false, ImGuiWindowFlags_NoScrollbar);
  ImGui::BeginChild(id.c_str(), ImVec2(0, 0), false);
  content();
  ImGui::EndChild();
  ImGui::EndChild();
}

} // namespace

void show_help_columns(float height, int chosen_topic, const std::function<void()>& topics,
                       const std::function<void()>& text) {
  scroll_column("help-topics-column", "help-topics", 200, height, topics);
  ImGui::SameLine(0, 14);
  // The topic is part of the id, so each text keeps its own scroll position instead of taking over
  // the last one's.
  scroll_column("help-text-column", fmt::format("help-text-{}", chosen_topic), 0, height, text);
}

void show_release_notes_columns(float height, std::size_t chosen,
                                std::span<const ReleaseNotes> releases,
                                const std::function<void()>& release_list) {
  scroll_column("releases-column", "releases", 220, height, release_list);
  ImGui::SameLine(0, 14);
  scroll_column("release-column", fmt::format("release-{}", chosen), 0, height, [&] {
    // An index past the end, such as 0 with no releases, leaves the column empty.
    if (chosen < releases.size()) {
      show_release_notes(releases[chosen]);
    }
  });
}

} // namespace quorvel::desktop
