#include "quorvel/desktop/machine_actions/machine_actions.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/base/ascii_text.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

using proto::Permission;

// Possible when granted and online; else offline when granted, else not allowed.
std::optional<std::string_view> online_with(bool granted, bool online, std::string_view refused) {
  if (!granted) {
    return refused;
  }
  if (!online) {
    return MACHINE_OFFLINE;
  }
  return std::nullopt;
}

kit::IconKind icon_of(MachineAction action) {
  switch (action) {
  case MachineAction::Terminal:
    return kit::IconKind::Terminal;
  case MachineAction::Screen:
    return kit::IconKind::Screen;
  case MachineAction::Files:
    return kit::IconKind::Folder;
  case MachineAction::OpenPort:
    return kit::IconKind::Port;
  case MachineAction::Logs:
    return kit::IconKind::File;
  }
  return kit::IconKind::Machine;
}

} // namespace

std::array<ActionState, 5> machine_action_states(const proto::Device& machine, bool here,
                                                 bool has_port_grant, bool ports_always) {
  const proto::Permissions access = mesh::device_access_set(machine.access);
  const bool online = machine.online;
  std::optional<std::string_view> screen =
      here ? std::optional<std::string_view>(THIS_COMPUTER)
           : online_with(access.contains(Permission::Screen), online, NO_SCREEN);
  return {{
      {MachineAction::Terminal, "Terminal",
       online_with(access.contains(Permission::Shell), online, NO_SHELLS)},
      {MachineAction::Screen, "Screen", screen},
      {MachineAction::Files, "Files",
       online_with(access.contains(Permission::Read), online, NO_FILES)},
      {MachineAction::OpenPort, "Open a port",
       ports_always || has_port_grant ? std::nullopt : std::optional<std::string_view>(NO_PORTS)},
      {MachineAction::Logs, "Logs",
       online_with(access.contains(Permission::Read), online, NO_LOGS)},
  }};
}

bool port_grant_names(const SessionState& session, const crypto::EndpointId& machine) {
  if (!session.allowed_ports) {
    return false;
  }
  return std::any_of(session.allowed_ports->begin(), session.allowed_ports->end(),
                     [&](const proto::PortGrant& grant) { return grant.device == machine; });
}

kit::Response show_screen_button(bool enabled, bool compact, std::string_view disabled_reason) {
  if (compact) {
    return kit::add_enabled_icon_button(enabled, kit::IconKind::Screen, "Screen", disabled_reason);
  }
  return kit::add_enabled_button(enabled, kit::IconKind::Screen, "Screen", kit::SECONDARY_BUTTON,
                                 disabled_reason);
}

bool draw_machine_actions(AppState& state, const crypto::EndpointId& id,
                          const proto::Device& machine, bool ports_always, ActionStyle style) {
  const bool here = state.here.is_here(id, &machine);
  const auto actions =
      machine_action_states(machine, here, port_grant_names(state.session, id), ports_always);
  bool logs = false;
  bool first = true;
  for (const ActionState& action : actions) {
    if (!first) {
      ImGui::SameLine();
    }
    first = false;
    ImGui::PushID(static_cast<int>(action.action));
    const bool possible = !action.reason.has_value();
    const std::string_view reason = action.reason.value_or(std::string_view());
    const bool filled = style == ActionStyle::Filled && (action.action == MachineAction::Terminal ||
                                                         action.action == MachineAction::Screen ||
                                                         action.action == MachineAction::Files);
    const kit::Response response =
        action.action == MachineAction::Screen ? show_screen_button(possible, !filled, reason)
        : filled
            ? kit::add_enabled_button(possible, icon_of(action.action), action.label,
                                      kit::SECONDARY_BUTTON, reason)
            : kit::add_enabled_icon_button(possible, icon_of(action.action), action.label, reason);
    ImGui::PopID();
    if (!response.clicked) {
      continue;
    }
    switch (action.action) {
    case MachineAction::Terminal:
      state.commands.push_back(command::OpenTerminal{machine.name, std::nullopt, id});
      break;
    case MachineAction::Screen:
      state.commands.push_back(command::OpenScreen{machine.name, id});
      break;
    case MachineAction::Files:
      state.commands.push_back(command::OpenFiles{machine.name, id});
      break;
    case MachineAction::OpenPort:
      state.commands.push_back(command::AddPortFor{id});
      break;
    case MachineAction::Logs:
      logs = true;
      break;
    }
  }
  return logs;
}

void draw_machine_access(AppState& state, const proto::Device& machine,
                         const crypto::EndpointId& id) {
  bool first = true;
  for (const std::string& tag : machine.tags) {
    if (!first) {
      ImGui::SameLine();
    }
    first = false;
    kit::add_pill_badge(tag, kit::ACCENT);
  }
  if (mesh::device_access_set(machine.access).bits == 0 && !port_grant_names(state.session, id)) {
    if (!first) {
      ImGui::SameLine();
    }
    kit::add_pill_badge(NO_ACCESS, kit::AMBER);
  }
}

std::string os_word(std::string_view os) {
  if (os == "linux") {
    return "Linux";
  }
  if (os == "macos") {
    return "macOS";
  }
  if (os == "windows") {
    return "Windows";
  }
  return std::string(os);
}

std::vector<ScreenPickRow> screen_pick_rows(AppState& state, std::string_view filter,
                                            std::span<const proto::Device> machines) {
  std::vector<ScreenPickRow> rows;
  for (const proto::Device& machine : machines) {
    if (base::ascii_lower(machine.name).find(filter) == std::string::npos) {
      continue;
    }
    std::optional<std::string_view> reason;
    if (state.here.is_here(machine.id, &machine)) {
      reason = THIS_COMPUTER;
    } else if (mesh::device_access_set(machine.access).contains(Permission::Screen)) {
      if (!machine.online) {
        reason = PICKER_OFFLINE;
      }
    } else {
      reason = NO_SCREEN;
    }
    rows.push_back({machine.name, os_word(machine.info.os), machine.online, reason, machine.id});
  }
  return rows;
}

bool draw_screen_machine_list(AppState& state, std::string_view filter,
                              std::span<const proto::Device> machines,
                              std::optional<ScreenSelection>& selection) {
  bool picked = false;
  for (const ScreenPickRow& row : screen_pick_rows(state, filter, machines)) {
    ImGui::PushID(row.id.to_string().c_str());
    const bool selected = selection && selection->id == row.id;
    // The rows of the Files page's machine list come with that page; until then a plain row:
    // the name, the OS word, and online or offline or the reason.
    const std::string status =
        row.reason ? std::string(*row.reason) : std::string(row.online ? "online" : "offline");
    const std::string text = row.name + "  ·  " + row.os_word + "  ·  " + status;
    const bool clicked =
        ImGui::Selectable(text.c_str(), selected,
                          row.reason ? ImGuiSelectableFlags_Disabled : ImGuiSelectableFlags_None);
    if (clicked && !row.reason) {
      selection = ScreenSelection{row.name, row.id};
      picked = true;
    }
    ImGui::PopID();
  }
  return picked;
}

} // namespace quorvel::desktop
