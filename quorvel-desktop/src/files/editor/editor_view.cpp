/*
 * Draws one frame of the file editor and gathers what the person asked for into an EditorFrame,
 * which the caller acts on after drawing. draw_editor goes from the top of the page down: header
 * buttons, a failed save, a note on characters, the body, and last the question dialog. The body
 * follows the state of the load: a spinner, the text or its preview, or a failure panel. Requests
 * from these parts meet in frame.asked, and as the question is handled last, its exit replaces one
 * asked for earlier in the frame.
 */
#include "quorvel/desktop/files/editor/editor_view.h"

#include "quorvel/desktop/files/editor/text_editor.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour SAVE_ERROR_FILL{34, 18, 19, 36};
constexpr float SAVE_ERROR_MARGIN_X = 12;
constexpr float SAVE_ERROR_MARGIN_Y = 8;

// A wrap position of 0 makes ImGui break lines at the right edge of the window's content. The text
// is passed as a start and an end because a string_view need not end in a zero byte.
void wrapped(std::string_view text, kit::Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(colour));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A sentence on a tinted box across the width: the fill goes behind the text once its height
// is known.
void show_boxed_sentence(std::string_view text, kit::Colour colour, kit::Colour fill) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // ImGui paints in call order, so the fill would cover the text. The text goes into channel 1,
  // the fill later into channel 0, and the merge puts channel 0 underneath.
  painter.ChannelsSplit(2);
  painter.ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + SAVE_ERROR_MARGIN_X, start.y + SAVE_ERROR_MARGIN_Y));
  // The cursor has already moved in by the left margin, so both margins are taken off the width.
  // In a box 400 wide the text starts at 12 and wraps at 12 + 400 - 24 = 388, which leaves 12 on
  // the right.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * SAVE_ERROR_MARGIN_X);
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  // GetItemRectMax speaks of the last item, so it has to be read before another item follows the
  // text.
  const float bottom = ImGui::GetItemRectMax().y + SAVE_ERROR_MARGIN_Y;
  painter.ChannelsSetCurrent(0);
  painter.AddRectFilled(start, ImVec2(start.x + width, bottom), kit::to_imgui(fill), 7.0f);
  painter.ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  // Moving the cursor alone does not grow the window's content. This empty item makes ImGui count
  // the lower margin and the full width.
  ImGui::Dummy(ImVec2(width, 0));
}

// The failure panel in the middle of the body; true when its button was pressed.
bool show_failure_panel(const EditorLoad::Failed& failed) {
  const ImVec2 area = ImGui::GetContentRegionAvail();
  // In an area 1000 wide the panel is 420 wide and begins 290 in. The icon begins at 290 + 210 -
  // 16 = 484, so its 32 pixels are centred on 500.
  const float width = std::min(area.x, 420.0f);
  const float left = ImGui::GetCursorPosX() + (area.x - width) / 2;
  // Below a height of 180 the offset would turn negative and pull the panel above the body, so it
  // stops at 0.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(area.y / 2 - 90, 0.0f));
  ImGui::SetCursorPosX(left + width / 2 - 16);
  const ImVec2 icon = ImGui::GetCursorScreenPos();
  kit::paint_icon(*ImGui::GetWindowDrawList(), icon, ImVec2(icon.x + 32, icon.y + 32),
                  kit::IconKind::File, kit::MUTED);
  // Painting on the draw list takes up no layout space; this item reserves the icon's square so
  // that the title starts below it.
  ImGui::Dummy(ImVec2(32, 32));
  ImGui::SetCursorPosX(left);
  // The group keeps its starting column for each new line, so the detail and the button line up
  // with the title.
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(left + width);
  wrapped(failed.failure.title, kit::TEXT);
  if (!failed.failure.detail.empty()) {
    wrapped(failed.failure.detail, kit::MUTED);
  }
  ImGui::PopTextWrapPos();
  const std::string_view label = failed.offer_download ? DOWNLOAD_INSTEAD : kit::RETRY_LOAD;
  const bool pressed = kit::add_filled_button(kit::NO_ICON, label, kit::SECONDARY_BUTTON).clicked;
  ImGui::EndGroup();
  return pressed;
}

// Only the loaded state can return a link, the one clicked in the preview. The failure panel
// answers through `frame` instead: its one button asks either for a download, which also closes
// the editor, or for a reload.
std::optional<std::string> show_body(EditorState& editor, EditorFrame& frame) {
  return std::visit(
      base::Overloaded{
          [&](const EditorLoad::Loading&) -> std::optional<std::string> {
            const ImVec2 area = ImGui::GetContentRegionAvail();
            ImGui::SetCursorPos(
                ImVec2(ImGui::GetCursorPosX() + std::max(area.x - EDITOR_SPINNER_SIZE, 0.0f) / 2,
                       ImGui::GetCursorPosY() + std::max(area.y - EDITOR_SPINNER_SIZE, 0.0f) / 2));
            kit::add_spinner(EDITOR_SPINNER_SIZE, kit::ACCENT);
            return std::nullopt;
          },
          [&](const EditorLoad::Loaded&) -> std::optional<std::string> {
            ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::PANEL));
            ImGui::PushStyleColor(ImGuiCol_Border, kit::to_imgui(kit::BORDER));
            ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4.0f);
            ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
            ImGui::BeginChild("editor-frame", ImVec2(0, 0), true,
                              ImGuiWindowFlags_AlwaysUseWindowPadding);
            // ImGui reads the child's fill, border, rounding and padding in BeginChild. Popping
            // them here keeps them from the widgets inside; the counts must match the three
            // variables and two colours pushed above.
            ImGui::PopStyleVar(3);
            ImGui::PopStyleColor(2);
            const float height = ImGui::GetContentRegionAvail().y;
            std::optional<std::string> link =
                draw_editor_body(EditorBody{0, editor_editable(editor), editor.current.text,
                                            editor.preview, editor.focus_text, height});
            ImGui::EndChild();
            return link;
          },
          [&](const EditorLoad::Failed& failed) -> std::optional<std::string> {
            if (show_failure_panel(failed)) {
              if (failed.offer_download) {
                frame.asked.exit = EditorExit::CloseAndDownload;
              } else {
                frame.asked.reload = true;
              }
            }
            return std::nullopt;
          },
      },
      editor.load.value);
}

void show_question(EditorState& editor, std::string_view machine_name, EditorFrame& frame) {
  if (!editor.question) {
    return;
  }
  EditorQuestionDialog dialog{*editor.question};
  const std::string text =
      *editor.question == EditorQuestion::Conflict
          ? fmt::format(fmt::runtime(CHANGED_MEANWHILE_TEXT), machine_name, editor.name)
          : std::string(UNSAVED_TEXT);
  const bool open =
      show_editor_question_dialog(dialog, editor.name, [&] { wrapped(text, kit::MUTED); });
  // A dialog that closed without either button counts as cancelled, so that the question is
  // answered and not left standing.
  if (!open && !dialog.first && !dialog.second) {
    dialog.cancel = true;
  }
  if (!open || dialog.first || dialog.second || dialog.cancel) {
    const EditorAsked answered = answer_editor_question(editor, dialog);
    // The answer is merged into what the header and the body asked for in this frame: flags are
    // only ever added, and the exit is replaced only by a real one.
    frame.asked.save = frame.asked.save || answered.save;
    frame.asked.force = frame.asked.force || answered.force;
    frame.asked.reload = frame.asked.reload || answered.reload;
    if (answered.exit != EditorExit::Keep) {
      frame.asked.exit = answered.exit;
    }
  }
}

// Ctrl+S, taken out of this frame's input so that nothing drawn later reads it as well.
bool take_save_shortcut() {
  std::vector<InputEvent>& input = kit::kit_context().frame_input();
  const auto is_save = [](const InputEvent& event) {
    const auto* key = std::get_if<input_event::Key>(&event);
    return key != nullptr && key->pressed && key->key == TerminalKey::S && key->modifiers.command &&
           !key->modifiers.alt && !key->modifiers.shift;
  };
  // remove_if moves the events to keep to the front and returns the leftover tail. A tail that is
  // not empty means at least one Ctrl+S was there; several in one frame count as one request.
  const auto removed = std::ranges::remove_if(input, is_save);
  const bool pressed = removed.begin() != input.end();
  input.erase(removed.begin(), removed.end());
  return pressed;
}

} // namespace

EditorFrame draw_editor(EditorState& editor, std::string_view machine_name) {
  EditorFrame frame;
  bool save_requested = false;
  bool back_requested = false;
  // Read before the body is drawn, so the Save button and the shortcut share one answer within a
  // frame, and a key typed in this frame counts from the next one.
  const bool changed = editor_changed(editor);
  kit::show_page_header(editor.name, editor_subtitle(editor, machine_name), [&] {
    draw_editor_header_actions(EditorHeader{
        editor.name, editor_editable(editor), editor.current.text, editor.saving, editor.preview,
        editor.focus_text, editor_loaded(editor), changed, save_requested, back_requested});
  });
  // The shortcut is called first in the condition, so the key is taken out of the input even when
  // there is nothing to save.
  if (take_save_shortcut() && changed) {
    save_requested = true;
  }
  if (editor.save_error) {
    show_boxed_sentence(
        kit::sentence_with_detail(editor.save_error->title, editor.save_error->detail), kit::RED,
        SAVE_ERROR_FILL);
    ImGui::Dummy(ImVec2(0, 4));
  }
  if (editor_loaded(editor) && editor.characters_not_kept) {
    wrapped(CHARACTERS_NOT_KEPT, kit::AMBER);
  }
  frame.open_link = show_body(editor, frame);
  if (save_requested) {
    frame.asked.save = true;
  }
  // The back button only asks. editor_back_asked decides, and while it answers Keep, an exit
  // requested by the body stays as it was.
  if (back_requested) {
    const EditorAsked back = editor_back_asked(editor);
    if (back.exit != EditorExit::Keep) {
      frame.asked.exit = back.exit;
    }
  }
  show_question(editor, machine_name, frame);
  return frame;
}

} // namespace quorvel::desktop
