#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop {

namespace {

void gap(float points) {
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

void wrapped(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
}

std::string version_line(const proto::SignedRelease& offer) {
  return fmt::format(OFFERED_VERSION, offer.release.version, offer.release.build);
}

struct Pressed {
  bool update = false;
  bool later = false;
};

Pressed draw_content(const AppUpdater& updater, const std::optional<std::string>& status_line,
                     const std::optional<std::string>& busy_text) {
  Pressed pressed;
  ImGui::Dummy(ImVec2(UPDATE_DIALOG_WIDTH, 0));
  if (status_line) {
    wrapped(*status_line);
    kit::add_muted_text(CLOSES_AND_OPENS);
    gap(8);
    pressed.later = kit::add_filled_button(kit::NO_ICON, HIDE, kit::SECONDARY_BUTTON).clicked;
    return pressed;
  }
  const proto::SignedRelease& offer = *updater.offer();
  if (updater.dialog_error()) {
    kit::add_colored_label(std::string(UPDATE_NOT_INSTALLED) + *updater.dialog_error(), kit::RED);
  }
  if (updater.asked()) {
    wrapped(ADMIN_ASKS_TO_UPDATE);
  }
  wrapped(version_line(offer));
  ImGui::PushTextWrapPos(0.0f);
  kit::add_muted_text(fmt::format(DOWNLOADS_AND_OPENS, offer_size_text(offer.release.size)));
  ImGui::PopTextWrapPos();
  if (busy_text) {
    kit::add_colored_label(*busy_text, kit::AMBER);
  }
  gap(8);
  pressed.update =
      kit::add_filled_button(kit::NO_ICON, updater.dialog_error() ? TRY_UPDATE_AGAIN : UPDATE_NOW,
                             kit::PRIMARY_BUTTON)
          .clicked;
  ImGui::SameLine();
  pressed.later = kit::add_filled_button(kit::NO_ICON, LATER, kit::SECONDARY_BUTTON).clicked;
  return pressed;
}

} // namespace

std::string offer_size_text(std::uint64_t bytes) {
  if (bytes < 1000) {
    return fmt::format("{} B", bytes);
  }
  constexpr std::array<std::string_view, 4> UNITS{"KB", "MB", "GB", "TB"};
  double size = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  while (size >= 1000 && unit + 1 < UNITS.size()) {
    size /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", size, UNITS[unit]);
}

std::optional<std::string> update_status_line(const AppUpdater& updater) {
  switch (updater.stage()) {
  case AppUpdater::Stage::Installing:
    return std::string(INSTALLING);
  case AppUpdater::Stage::Downloading:
    return fmt::format(DOWNLOADING, updater.download_percent());
  case AppUpdater::Stage::Idle:
    return std::nullopt;
  }
  return std::nullopt;
}

void show_update_dialog(AppUpdater& updater, const std::optional<std::string>& busy_text,
                        const UpdateDialogServices& services) {
  if (!updater.show_dialog()) {
    return;
  }
  if (!updater.offer()) {
    updater.set_show_dialog(false);
    return;
  }
  const std::optional<std::string> status_line = update_status_line(updater);
  Pressed pressed;
  const bool open =
      services.modal(kit::ModalRequest{UPDATE_DIALOG_ID, UPDATE_DIALOG_TITLE, UPDATE_DIALOG_WIDTH},
                     [&] { pressed = draw_content(updater, status_line, busy_text); });
  if (pressed.update) {
    services.start_update();
  } else if (!open || pressed.later) {
    updater.defer();
  }
}

void draw_update_panel(AppUpdater& updater, const SessionState& snapshot) {
  if (!updater.installer()) {
    wrapped(CANNOT_UPDATE_ITSELF);
    return;
  }
  if (const std::optional<std::string> status_line = update_status_line(updater)) {
    wrapped(*status_line);
    return;
  }
  if (const auto& offer = updater.offer()) {
    kit::add_colored_label(version_line(*offer) + std::string(IS_AVAILABLE), kit::ACCENT);
    if (kit::add_filled_button(kit::NO_ICON, UPDATE_QUORVEL, kit::PRIMARY_BUTTON).clicked) {
      updater.set_show_dialog(true);
    }
    return;
  }
  const bool connected = snapshot.phase.is_connected();
  if (connected) {
    if (updater.looking()) {
      wrapped(LOOKING_FOR_VERSION);
    } else if (updater.last_check_error()) {
      kit::add_colored_label(std::string(COULD_NOT_LOOK) + *updater.last_check_error(), kit::AMBER);
    } else if (updater.looked_once()) {
      wrapped(NEWEST_VERSION);
    }
  } else {
    wrapped(LOOKS_WHILE_CONNECTED);
  }
  ImGui::BeginDisabled(!connected || updater.looking());
  if (kit::add_filled_button(kit::NO_ICON, CHECK_NOW, kit::SECONDARY_BUTTON).clicked) {
    updater.check_now();
  }
  ImGui::EndDisabled();
}

std::vector<UpdateTargetRow> update_all_targets(std::span<const UpdateTargetRow> rows) {
  std::vector<UpdateTargetRow> targets;
  for (const UpdateTargetRow& row : rows) {
    if (!row.answered || !row.can_update || !row.status) {
      continue;
    }
    const auto& value = row.status->value;
    if (std::holds_alternative<UpdateStatus::Ready>(value) ||
        std::holds_alternative<UpdateStatus::Newest>(value) ||
        std::holds_alternative<UpdateStatus::Failed>(value)) {
      targets.push_back(row);
    }
  }
  return targets;
}

} // namespace quorvel::desktop
