#include "quorvel/desktop/files/list/entry_menus.h"

#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <utility>

namespace quorvel::desktop::files {
namespace {

void menu_separator() {
  ImGui::Separator();
}

} // namespace

void add_action_menu_item(bool enabled, kit::IconKind icon, std::string_view label,
                          PageActions& actions, PageAction action) {
  const kit::Colour colour =
      std::holds_alternative<page_action::Delete>(action) ? kit::RED : kit::TEXT;
  if (kit::add_enabled_menu_item(enabled, icon, label, colour).clicked) {
    actions.push_back(std::move(action));
  }
}

void new_entry_menu_items(bool enabled, PageActions& actions) {
  add_action_menu_item(enabled, kit::IconKind::Files, MENU_NEW_FOLDER, actions,
                       page_action::Create{true});
  add_action_menu_item(enabled, kit::IconKind::File, MENU_NEW_TEXT_FILE, actions,
                       page_action::Create{false});
}

void entry_menu(const RowMenuData& data, PageActions& actions) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(ImGui::GetStyle().ItemSpacing.x, ENTRY_MENU_SPACING));
  ImGui::Dummy(ImVec2(ENTRY_MENU_WIDTH, 0));
  const bool exactly_one = data.selected_files + data.selected_folders == 1;
  if (exactly_one) {
    if (data.opens_as_text) {
      const kit::IconKind icon =
          data.kind == proto::FileKind::Dir ? kit::IconKind::Files : kit::IconKind::File;
      add_action_menu_item(true, icon, MENU_OPEN, actions, page_action::OpenSelected{});
    } else {
      add_action_menu_item(true, kit::IconKind::File, MENU_OPEN_AS_TEXT, actions,
                           page_action::OpenAsText{});
    }
  }
  if (data.selected_files > 0) {
    add_action_menu_item(true, kit::IconKind::Download, MENU_DOWNLOAD, actions,
                         page_action::Download{});
  }
  menu_separator();
  if (exactly_one) {
    add_action_menu_item(data.writable, kit::IconKind::Pencil, MENU_RENAME, actions,
                         page_action::Rename{});
  }
  add_action_menu_item(data.writable, kit::IconKind::ArrowRight, MENU_MOVE, actions,
                       page_action::Move{});
  add_action_menu_item(data.writable, kit::IconKind::Trash, MENU_DELETE, actions,
                       page_action::Delete{});
  menu_separator();
  new_entry_menu_items(data.writable, actions);
  if (exactly_one) {
    menu_separator();
    // Acts at once: putting text on the clipboard changes nothing the page applies.
    if (kit::add_enabled_menu_item(true, kit::IconKind::Copy, MENU_COPY_PATH, kit::TEXT).clicked) {
      ImGui::SetClipboardText(data.full_path.c_str());
    }
  }
  ImGui::PopStyleVar();
}

void background_menu(bool writable, PageActions& actions) {
  ImGui::Dummy(ImVec2(ENTRY_MENU_WIDTH, 0));
  new_entry_menu_items(writable, actions);
  menu_separator();
  add_action_menu_item(writable, kit::IconKind::Upload, MENU_UPLOAD, actions,
                       page_action::Upload{});
  add_action_menu_item(true, kit::IconKind::Refresh, MENU_REFRESH, actions, page_action::Refresh{});
}

} // namespace quorvel::desktop::files
