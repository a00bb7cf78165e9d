#include "quorvel/desktop/files/header/files_header_actions.h"

#include "quorvel/desktop/files/list/entry_menus.h"
#include "quorvel/desktop/files/machines/machine_rows.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/file_widgets.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel::desktop::files {

namespace {

constexpr float MENU_GAP = 2.0f;
constexpr const char* NEW_ENTRY_MENU_ID = "new-entry-menu";
constexpr const char* MACHINE_PICKER_ID = "machine-picker";

void tooltip(std::string_view text) {
  ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

void draw_new_entry_menu(const kit::Response& button, PageActions& actions) {
  if (button.clicked) {
    ImGui::OpenPopup(NEW_ENTRY_MENU_ID);
  }
  ImGui::SetNextWindowPos(ImVec2(button.min.x, button.max.y + MENU_GAP));
  ImGui::SetNextWindowSize(ImVec2(NEW_ENTRY_MENU_WIDTH, 0));
  if (ImGui::BeginPopup(NEW_ENTRY_MENU_ID)) {
    new_entry_menu_items(true, actions);
    ImGui::EndPopup();
  }
}

void draw_machine_picker(const kit::Response& button, const HeaderActionsInput& input,
                         PageActions& actions) {
  if (button.clicked) {
    ImGui::OpenPopup(MACHINE_PICKER_ID);
  }
  ImGui::SetNextWindowPos(ImVec2(button.min.x, button.max.y + MENU_GAP));
  ImGui::SetNextWindowSize(ImVec2(MACHINE_PICKER_WIDTH, 0));
  if (!ImGui::BeginPopup(MACHINE_PICKER_ID)) {
    return;
  }
  ImGui::PushItemWidth(-1);
  kit::add_text_field(input.picker.filter, kit::MACHINE_SEARCH_HINT);
  ImGui::PopItemWidth();
  std::optional<page_action::ChooseMachine> chosen;
  picker_machine_rows(input.picker.machines, input.picker.filter, input.machine.endpoint_id,
                      chosen);
  if (chosen) {
    actions.push_back(std::move(*chosen));
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

} // namespace

HeaderActionState header_action_state(const MachineEntry& machine, const FolderBrowser& pane,
                                      std::string_view offline_text) {
  const std::uint64_t files = pane.view ? pane.view->selected_files : 0;
  const std::uint64_t folders = pane.view ? pane.view->selected_folders : 0;
  HeaderActionState state;
  state.read_only_text = fmt::format(fmt::runtime(READ_ONLY_FORMAT), machine.name);
  state.download_label =
      files <= 1 ? std::string(DOWNLOAD_LABEL)
                 : fmt::format(fmt::runtime(DOWNLOAD_COUNT_FORMAT), kit::format_with_commas(files));
  state.download_usable = machine.online && files >= 1 && !pane.fresh_folder;
  if (!machine.online) {
    state.download_hint = offline_text;
  } else if (folders != 0) {
    state.download_hint = FOLDERS_NOT_DOWNLOADABLE;
  } else {
    state.download_hint = SELECT_FILES_FIRST;
  }
  state.change_usable =
      machine.online && machine.can_write && pane.view.has_value() && !pane.fresh_folder;
  if (!machine.can_write) {
    state.change_hint = state.read_only_text;
  } else if (!machine.online) {
    state.change_hint = offline_text;
  } else {
    state.change_hint = OPEN_FOLDER_FIRST;
  }
  state.administrator = pane.target.admin_password.has_value();
  state.read_only = !machine.can_write;
  return state;
}

float machine_name_width(float width) {
  return std::clamp(width * MACHINE_NAME_SHARE, MACHINE_NAME_LEAST, MACHINE_NAME_MOST);
}

void draw_files_transfer_bar(const HeaderActionsInput& input, PageActions& actions) {
  const HeaderActionState state =
      header_action_state(input.machine, input.pane, input.offline_text);

  const kit::Response download = kit::add_enabled_button(
      state.download_usable, kit::IconKind::Download, state.download_label,
      state.download_usable ? kit::PRIMARY_BUTTON : kit::SECONDARY_BUTTON, state.download_hint);
  if (state.download_usable && download.hovered) {
    tooltip(DOWNLOAD_TOOLTIP);
  }
  if (download.clicked) {
    actions.push_back(page_action::Download{});
  }

  ImGui::SameLine();
  const kit::Response upload =
      kit::add_enabled_button(state.change_usable, kit::IconKind::Upload, UPLOAD_LABEL,
                              kit::SECONDARY_BUTTON, state.change_hint);
  if (state.change_usable && upload.hovered) {
    tooltip(UPLOAD_TOOLTIP);
  }
  if (upload.clicked) {
    actions.push_back(page_action::Upload{});
  }

  ImGui::SameLine();
  const kit::Response new_entry = kit::add_enabled_icon_button(
      state.change_usable, kit::IconKind::Plus, NEW_ENTRY_TOOLTIP, state.change_hint);
  draw_new_entry_menu(new_entry, actions);

  ImGui::SameLine();
  const kit::Response machine = kit::add_dropdown_button(kit::IconKind::Machine, input.machine.name,
                                                         machine_name_width(input.width));
  draw_machine_picker(machine, input, actions);

  if (input.width <= HEADER_BADGES_FROM_WIDTH) {
    return;
  }
  if (state.administrator) {
    ImGui::SameLine();
    if (kit::add_pill_badge(ADMINISTRATOR_BADGE, kit::AMBER).hovered) {
      tooltip(fmt::format(fmt::runtime(ADMINISTRATOR_FORMAT), input.machine.name));
    }
  }
  if (state.read_only) {
    ImGui::SameLine();
    if (kit::add_pill_badge(READ_ONLY_BADGE, kit::AMBER).hovered) {
      tooltip(state.read_only_text);
    }
  }
}

} // namespace quorvel::desktop::files
