#include "quorvel/desktop/files/changes/name_dialog_body.h"

#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>

#include <imgui_internal.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr float TITLE_GAP = 6.0f;

bool same_name(std::string_view a, std::string_view b, files::NameRules rules) {
  switch (rules) {
  case files::NameRules::Windows:
    return base::ascii_equal_ignoring_case(a, b);
  case files::NameRules::Unix:
    return a == b;
  }
  return a == b;
}

// Where the toolkit keeps the stem selection that waits for the field to take the focus: the
// field's id with one more word hashed in.
ImGuiID pending_stem_key(ImGuiID field_id) {
  return ImHashStr("name stem", 0, field_id);
}

void select_in_state(ImGuiInputTextState& state, int length) {
  const int end = std::min(length, state.CurLenW);
  state.Stb.select_start = 0;
  state.Stb.select_end = end;
  state.Stb.cursor = end;
  state.CursorFollow = true;
}

// Once the field is active, the pending selection replaces whatever the activation chose.
void apply_pending_stem(ImGuiID field_id) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = pending_stem_key(field_id);
  const int pending = storage->GetInt(key, -1);
  if (pending < 0 || ImGui::GetActiveID() != field_id) {
    return;
  }
  if (ImGuiInputTextState* state = ImGui::GetInputTextState(field_id)) {
    select_in_state(*state, pending);
  }
  storage->SetInt(key, -1);
}

} // namespace

std::optional<std::string> find_name_problem(std::string_view name, const NameFolder& folder) {
  if (const std::optional<std::string_view> problem = files::check_file_name(name, folder.rules)) {
    return std::string(*problem);
  }
  for (const std::string& entry : folder.entry_names) {
    // The old name is compared byte for byte: renaming Notes.txt to notes.TXT is no clash.
    if (folder.old_name && entry == *folder.old_name) {
      continue;
    }
    if (same_name(entry, name, folder.rules)) {
      // The typed name, which is the one the person reads back.
      return fmt::format(fmt::runtime(NAME_TAKEN), name);
    }
  }
  return std::nullopt;
}

std::size_t name_stem_length(std::string_view name, bool whole_name) {
  std::size_t end = name.size();
  const std::size_t dot = name.rfind('.');
  if (!whole_name && dot != std::string_view::npos && dot != 0) {
    end = dot;
  }
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  return static_cast<std::size_t>(std::ranges::count_if(
      name.substr(0, end), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void select_name_stem(ImGuiID field_id, std::string_view name, bool whole_name) {
  const int length = static_cast<int>(name_stem_length(name, whole_name));
  if (ImGuiInputTextState* state = ImGui::GetInputTextState(field_id)) {
    select_in_state(*state, length);
  }
  ImGui::GetStateStorage()->SetInt(pending_stem_key(field_id), length);
  // The field was the last item drawn.
  ImGui::SetKeyboardFocusHere(-1);
}

void show_name_dialog_body(FileNameDialog& dialog, std::string& name_text, bool& initialised,
                           std::optional<files::FileErrorText>& last_change_error,
                           const NameFolder& folder) {
  ImGui::Dummy(ImVec2(0, TITLE_GAP));
  const kit::Response field = kit::add_text_field(name_text, NAME_HINT);
  // Read right after the field: the field is ImGui's last item.
  const bool left_field = ImGui::IsItemDeactivated();
  if (!initialised) {
    initialised = true;
    select_name_stem(field.id, name_text, folder.whole_name);
  }
  apply_pending_stem(field.id);
  if (field.changed) {
    last_change_error.reset();
  }
  dialog.problem = find_name_problem(name_text, folder);
  if (dialog.problem) {
    kit::add_colored_label(*dialog.problem, kit::AMBER);
  }
  dialog.confirm = left_field && kit::enter_pressed();
  if (last_change_error) {
    kit::show_error_note(kit::ShownError{last_change_error->title, last_change_error->detail});
  }
}

} // namespace quorvel::desktop
