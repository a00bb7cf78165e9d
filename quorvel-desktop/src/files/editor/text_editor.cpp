/*
 * Draws the inside of the editor: either the text field or the Markdown preview, and the buttons
 * of the page header. The two share state through references in EditorHeader and EditorBody: the
 * preview button fills or empties the preview, and the body then shows whichever is there.
 * Requests to save or go back are only noted for the caller.
 */
#include "quorvel/desktop/files/editor/text_editor.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

std::optional<std::string> show_editor_preview(const MarkdownPreview& preview, float height) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      ImVec2(EDITOR_PREVIEW_MARGIN_X, EDITOR_PREVIEW_MARGIN_Y));
  ImGui::BeginChild("editor-preview-frame", ImVec2(0, height), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  // ImGui takes the padding in BeginChild, so it is popped at once and the preview's own child
  // window does not inherit it.
  ImGui::PopStyleVar();
  std::optional<std::string> link = show_markdown_view("editor-preview", preview);
  ImGui::EndChild();
  return link;
}

void show_editor_text(const EditorBody& body) {
  ImGui::PushID("editor");
  const auto* salt = reinterpret_cast<const char*>(&body.salt);
  // The salt's bytes become part of the widget's id. ImGui keeps cursor, selection and undo by id,
  // so another salt gives a field with fresh state.
  ImGui::PushID(salt, salt + sizeof body.salt);
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::TEXT));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(EDITOR_TEXT_MARGIN_X, EDITOR_TEXT_MARGIN_Y));
  // ImGui's field scrolls inside itself: it is as high as the body allows, so that a short file
  // still fills the body.
  const ImVec2 size(-FLT_MIN, std::max(body.height - 4, 0.0f));
  // Read-only keeps the text as it is, but lets the person select and copy it.
  const ImGuiInputTextFlags flags = body.editable ? 0 : ImGuiInputTextFlags_ReadOnly;
  ImGui::InputTextMultiline("##text", &body.text, size, flags);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  if (body.focus_wanted) {
    body.focus_wanted = false;
    // -1 means the item just drawn, so this must directly follow the text field. The flag is
    // cleared first, so the keyboard is asked for once and not in every frame.
    ImGui::SetKeyboardFocusHere(-1);
  }
  ImGui::PopID();
  ImGui::PopID();
}

} // namespace

std::optional<std::string> draw_editor_body(const EditorBody& body) {
  if (body.preview) {
    return show_editor_preview(*body.preview, body.height);
  }
  show_editor_text(body);
  return std::nullopt;
}

void draw_editor_header_actions(const EditorHeader& header) {
  bool drawn = false;
  // Puts a button on the line of the one before it. The first one drawn gets no SameLine,
  // whichever buttons are left out.
  const auto next = [&] {
    if (drawn) {
      ImGui::SameLine();
    }
    drawn = true;
  };
  // A file that is read-only or not text gets no Save button, and save_requested then keeps the
  // value the caller gave it.
  if (header.editable && header.is_text) {
    next();
    const bool enabled = header.changed && !header.saving;
    const kit::Response save =
        kit::add_enabled_button(enabled, kit::IconKind::Check, SAVE_FILE,
                                enabled ? kit::PRIMARY_BUTTON : kit::SECONDARY_BUTTON);
    if (save.hovered) {
      ImGui::BeginTooltip();
      ImGui::TextUnformatted(SAVE_SHORTCUT.data(), SAVE_SHORTCUT.data() + SAVE_SHORTCUT.size());
      ImGui::EndTooltip();
    }
    header.save_requested = save.clicked;
  }
  if (header.is_text && is_markdown_name(header.file_name)) {
    next();
    const kit::IconKind icon = !header.preview   ? kit::IconKind::Eye
                               : header.editable ? kit::IconKind::Pencil
                                                 : kit::IconKind::File;
    const std::string_view label = !header.preview ? PREVIEW : header.editable ? EDIT : SHOW_TEXT;
    if (kit::add_filled_button(icon, label, kit::SECONDARY_BUTTON).clicked) {
      if (header.preview) {
        header.preview.reset();
      } else {
        // The preview is built once, from the text as it is at the press, and not again while it
        // shows; the text field is not drawn during that time.
        header.preview = build_markdown_preview(header.text);
      }
      // Set in both directions, but only the text field clears it, so after opening the preview
      // the wish waits until the text is shown again.
      header.focus_wanted = true;
    }
  }
  next();
  header.back_requested =
      kit::add_filled_button(kit::IconKind::ArrowLeft, BACK_TO_FILES, kit::SECONDARY_BUTTON)
          .clicked;
}

} // namespace quorvel::desktop
