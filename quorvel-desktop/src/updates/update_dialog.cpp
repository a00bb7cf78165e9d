/*
 * Draws with ImGui what a person sees of updates: the app's own prompt and panel, the dialogs and
 * rows for other devices, and the window with release notes. The body functions write clicks into
 * the struct they are given. The functions that open a modal return its result or, for the app's
 * own prompt, pass the click on to the updater and its services. The release chosen in the notes
 * window lives in the kit's memory between frames.
 */
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/session/device_description.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace quorvel::desktop {

namespace {

// The empty item brings ImGui's own spacing with it, so that is taken off: gap(8) with a spacing
// of 3 makes it 5 high. A spacing larger than the gap leaves a height of 0.
void gap(float points) {
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

// Passing both ends lets a view without a closing zero be drawn; a wrap position of 0 breaks lines
// at the window's edge.
void wrapped(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
}

std::string version_line(const proto::Release& release) {
  return fmt::format(OFFERED_VERSION, release.version, release.build);
}

// The text, and the link beside it when the line has room for it, else under it.
bool text_with_link(std::string_view text, std::string_view link) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The accent text button's box: its text and 6 points on either side, 4 above and below.
  const ImVec2 link_text = kit::measure_text(link, kit::ACCENT_TEXT_FONT);
  const float link_width = link_text.x + 12;
  const float text_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  // Measured before the text is drawn, since drawing moves the cursor. With 200 for the text, 8
  // for spacing and 92 for the link, a width of 300 holds both and 299 does not.
  const bool one_line = text_width + spacing + link_width <= ImGui::GetContentRegionAvail().x;
  wrapped(text);
  if (one_line) {
    ImGui::SameLine();
    // The link's box is higher than the line: centred on it, its text sits on the same line.
    const float box = link_text.y + 8;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - (box - ImGui::GetTextLineHeight()) / 2);
  }
  return kit::add_accent_text_button(link).clicked;
}

float pill_height(std::string_view pill) {
  return kit::measure_text(pill, kit::BADGE_FONT).y + 6;
}

} // namespace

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

std::optional<std::string> rail_update_text(const AppUpdater& updater) {
  // A running update comes first, because the offer can still be there while it downloads and
  // installs.
  if (std::optional<std::string> running = update_status_line(updater)) {
    return running;
  }
  if (updater.offer()) {
    return std::string(UPDATE_QUORVEL);
  }
  return std::nullopt;
}

void draw_update_prompt_body(UpdatePrompt& prompt) {
  ImGui::Dummy(ImVec2(UPDATE_DIALOG_WIDTH, 0));
  if (prompt.status) {
    wrapped(*prompt.status);
    kit::add_muted_label(CLOSES_AND_OPENS);
    gap(8);
    // Nothing can be started while an update runs; Hide is reported as later, which for a running
    // update only closes the dialog.
    prompt.start = false;
    prompt.later = kit::add_filled_button(kit::NO_ICON, HIDE, kit::SECONDARY_BUTTON).clicked;
    return;
  }
  if (prompt.error) {
    kit::show_error_box(fmt::format(UPDATE_NOT_INSTALLED, *prompt.error));
    gap(4);
  }
  if (prompt.asked) {
    wrapped(ADMIN_ASKS_TO_UPDATE);
  }
  if (text_with_link(fmt::format(IS_READY, version_line(prompt.release), APP_VERSION), WHATS_NEW)) {
    // Set only on a click and not cleared here, unlike start and later; show_update_dialog makes a
    // new prompt for each frame.
    prompt.whats_new = true;
  }
  kit::add_muted_label(fmt::format(DOWNLOADS_AND_OPENS, kit::byte_count_text(prompt.release.size)));
  if (prompt.note) {
    kit::add_colored_label(*prompt.note, WARNING);
  }
  gap(8);
  prompt.start = kit::add_filled_button(kit::NO_ICON, prompt.error ? TRY_UPDATE_AGAIN : UPDATE_NOW,
                                        kit::PRIMARY_BUTTON)
                     .clicked;
  ImGui::SameLine();
  prompt.later = kit::add_filled_button(kit::NO_ICON, LATER, kit::SECONDARY_BUTTON).clicked;
}

void show_update_dialog(AppUpdater& updater, const std::optional<std::string>& note,
                        const UpdateDialogServices& services) {
  if (!updater.show_dialog()) {
    return;
  }
  // A later check may have taken the offer away; the wish to show the dialog is dropped with it,
  // so that it does not linger until the next offer.
  if (!updater.offer()) {
    updater.set_show_dialog(false);
    return;
  }
  UpdatePrompt prompt{
      .status = update_status_line(updater),
      .error = updater.dialog_error(),
      .asked = updater.asked(),
      .release = updater.offer()->release,
      .note = note,
  };
  const bool open =
      services.modal(kit::ModalRequest{UPDATE_DIALOG_ID, UPDATE_DIALOG_TITLE, UPDATE_DIALOG_WIDTH},
                     [&] { draw_update_prompt_body(prompt); });
  if (prompt.whats_new && services.open_whats_new) {
    services.open_whats_new();
  }
  // A start goes before the closing, and closing the modal by other means counts as later: defer
  // then also answers an open ask.
  if (prompt.start) {
    services.start_update();
  } else if (!open || prompt.later) {
    updater.defer();
  }
}

void draw_update_installed_body(UpdateInstalled& installed) {
  ImGui::Dummy(ImVec2(UPDATE_DIALOG_WIDTH, 0));
  wrapped(NEW_VERSION_INSTALLED);
  kit::add_muted_label(REOPENS_BY_ITSELF);
  if (installed.note) {
    kit::add_colored_label(*installed.note, WARNING);
  }
  gap(8);
  installed.open_now =
      kit::add_filled_button(kit::NO_ICON, OPEN_IT_NOW, kit::PRIMARY_BUTTON).clicked;
  ImGui::SameLine();
  installed.later = kit::add_filled_button(kit::NO_ICON, LATER, kit::SECONDARY_BUTTON).clicked;
}

bool show_update_installed_dialog(UpdateInstalled& installed, const kit::ModalFrame& modal) {
  return modal(kit::ModalRequest{UPDATE_DIALOG_ID, UPDATE_INSTALLED_TITLE, UPDATE_DIALOG_WIDTH},
               [&] { draw_update_installed_body(installed); });
}

std::string update_devices_title(std::size_t count) {
  return fmt::format("Update {} {}?", count, count == 1 ? "device" : "devices");
}

void draw_update_devices_row(UpdateDevicesDialog& dialog, bool running) {
  // Disabled while the update runs, so it cannot be confirmed twice; Cancel stays usable.
  dialog.confirm =
      kit::add_enabled_button(!running, kit::NO_ICON, UPDATE, kit::PRIMARY_BUTTON).clicked;
  ImGui::SameLine();
  dialog.cancel = kit::add_filled_button(kit::NO_ICON, CANCEL, kit::SECONDARY_BUTTON).clicked;
  if (running) {
    ImGui::SameLine();
    kit::show_dialog_spinner();
  }
}

void draw_update_devices_body(UpdateDevicesDialog& dialog, bool running) {
  ImGui::Dummy(ImVec2(UPDATE_DEVICES_DIALOG_WIDTH, 0));
  wrapped(GETS_SIGNED_NEWEST);
  wrapped(UNREACHABLE_FOR_A_MINUTE);
  gap(8);
  draw_update_devices_row(dialog, running);
}

bool show_update_devices_dialog(UpdateDevicesDialog& dialog, bool running,
                                const kit::ModalFrame& modal) {
  const std::string title = update_devices_title(dialog.count);
  return modal(kit::ModalRequest{UPDATE_DEVICES_DIALOG_ID, title, UPDATE_DEVICES_DIALOG_WIDTH},
               [&] { draw_update_devices_body(dialog, running); });
}

void draw_whats_new_body(WhatsNewWindow& window, const std::function<void()>& notes) {
  if (window.unpublished_build) {
    kit::show_tinted_note(fmt::format(NOTES_NOT_PUBLISHED, *window.unpublished_build), kit::MUTED);
    gap(6);
  }
  // A child of fixed height scrolls long notes by itself and leaves Close below them. ImGui wants
  // EndChild after BeginChild whatever that returned.
  ImGui::BeginChild("notes", ImVec2(WHATS_NEW_WINDOW_WIDTH, window.available_height));
  notes();
  ImGui::EndChild();
  gap(8);
  window.close = kit::add_filled_button(kit::NO_ICON, kit::CLOSE, kit::SECONDARY_BUTTON).clicked;
}

bool show_whats_new_window(WhatsNewWindow& window, const kit::ModalFrame& modal,
                           const std::function<void()>& notes) {
  return modal(kit::ModalRequest{WHATS_NEW_WINDOW_ID, WHATS_NEW, WHATS_NEW_WINDOW_WIDTH},
               [&] { draw_whats_new_body(window, notes); });
}

void draw_app_update_button(const std::optional<std::string>& text, bool& open_prompt) {
  if (!text) {
    return;
  }
  gap(10);
  if (kit::add_filled_button(kit::NO_ICON, *text, kit::PRIMARY_BUTTON).clicked) {
    open_prompt = true;
  }
}

bool offers_update(const DeviceUpdateEntry& entry) {
  // States 1 to 5 hold the button back, and so does 255: an online device that can update gets it
  // in state 0 or 7, but not in state 3.
  const bool under_way = entry.update_state >= 1 && entry.update_state <= 5;
  return entry.online && entry.can_update && !under_way && entry.update_state != 255;
}

void draw_update_cell(const DeviceUpdateEntry& entry, std::string_view pill, kit::Colour colour,
                      std::optional<DeviceUpdateEntry>& pending) {
  const bool offered = offers_update(entry);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The pill stands in the middle of the button's height.
  const float lower = offered ? (kit::BUTTON_HEIGHT - pill_height(pill)) / 2 : 0.0f;
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + lower));
  kit::add_pill_badge(pill, colour);
  if (!offered) {
    return;
  }
  ImGui::SameLine();
  // SameLine goes back to the lowered pill's line, so the button's top is set to the cell's own
  // start.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
  if (kit::add_filled_button(kit::NO_ICON, UPDATE, kit::SECONDARY_BUTTON).clicked) {
    pending = entry;
  }
}

void draw_update_row(const DeviceUpdateEntry& entry, std::string_view pill, kit::Colour colour,
                     std::optional<DeviceUpdateEntry>& pending) {
  const auto& id = entry.device.bytes();
  const char* key = reinterpret_cast<const char*>(id.data());
  // The device's bytes are the ImGui id, so rows with the same name keep separate buttons.
  ImGui::PushID(key, key + id.size());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float available = ImGui::GetContentRegionAvail().x;
  const float left = std::max(available - UPDATE_ROW_CELL_WIDTH, 0.0f);
  ImGui::BeginGroup();
  // Wrap positions count from the window's left, not the screen's, hence GetCursorPosX here. Long
  // names break before the space kept for the pill and button.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + left);
  ImGui::TextUnformatted(entry.name.data(), entry.name.data() + entry.name.size());
  kit::add_muted_text(fmt::format("{} \u00b7 {}", entry.kind, entry.platform));
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float height = std::max(UPDATE_ROW_MIN_HEIGHT, ImGui::GetItemRectSize().y);

  // Right to left: the button at the right edge, the pill to its left.
  const bool offered = offers_update(entry);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The 16 and 26 stand for the room the badge and button take beside their text; if the kit's
  // sizes change, these must follow or the cell misses the right edge.
  const float pill_width = kit::measure_text(pill, kit::BADGE_FONT).x + 16;
  const float button_width = kit::measure_text(UPDATE, kit::BUTTON_FONT).x + 26;
  const float cell_width = pill_width + (offered ? spacing + button_width : 0.0f);
  const float cell_height = offered ? kit::BUTTON_HEIGHT : pill_height(pill);
  // With a start of 10, a width of 400 and a cell of 120, the cell begins at 290; a cell 28 high
  // in a row of 48 goes 10 down.
  ImGui::SetCursorScreenPos(
      ImVec2(start.x + available - cell_width, start.y + (height - cell_height) / 2));
  draw_update_cell(entry, pill, colour, pending);

  ImGui::SetCursorScreenPos(start);
  // The cell moved the cursor about, so the row is claimed again as one item from its start, and
  // the next row begins below all of it.
  ImGui::Dummy(ImVec2(available, height));
  ImGui::PopID();
}

namespace {

ImGuiID whats_new_selection_id() {
  // Seeded with 0 and not with a window's id, so reading, choosing and closing reach the same
  // entry wherever they are called from.
  return kit::combine_id(0, "whats-new");
}

} // namespace

std::optional<std::size_t> read_whats_new_selection() {
  const std::uint64_t* index =
      kit::kit_context().memory().get<std::uint64_t>(whats_new_selection_id());
  // No entry means that no release is chosen; open_whats_new_window stores 0 and close_whats_new
  // removes the entry.
  return index != nullptr ? std::optional<std::size_t>(*index) : std::nullopt;
}

void open_whats_new_window() {
  choose_whats_new_release(0);
}

void choose_whats_new_release(std::size_t index) {
  kit::kit_context().memory().set(whats_new_selection_id(), static_cast<std::uint64_t>(index));
}

void close_whats_new() {
  kit::kit_context().memory().forget(whats_new_selection_id());
}

void show_version_line() {
  kit::add_muted_text(fmt::format("Version {}", APP_VERSION));
  ImGui::SameLine();
  if (kit::add_accent_text_button(WHATS_NEW).clicked) {
    open_whats_new_window();
  }
}

void draw_update_panel(AppUpdater& updater, const SessionState& snapshot) {
  show_version_line();
  if (!updater.installer()) {
    wrapped(CANNOT_UPDATE_ITSELF);
    return;
  }
  if (const std::optional<std::string> status_line = update_status_line(updater)) {
    wrapped(*status_line);
    return;
  }
  if (const auto& offer = updater.offer()) {
    kit::add_colored_label(version_line(offer->release) + std::string(IS_AVAILABLE), kit::ACCENT);
    if (kit::add_filled_button(kit::NO_ICON, UPDATE_QUORVEL, kit::PRIMARY_BUTTON).clicked) {
      updater.set_show_dialog(true);
    }
    return;
  }
  const bool connected = snapshot.phase.is_connected();
  if (connected) {
    // The order matters: looked_once stays true after a later check fails, so the error has to be
    // tested before it, and a running look is named before either. Until a first look has ended,
    // no result is claimed.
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
  if (kit::add_enabled_button(connected && !updater.looking(), kit::NO_ICON, CHECK_NOW,
                              kit::SECONDARY_BUTTON)
          .clicked) {
    updater.check_now();
  }
}

std::vector<UpdateTargetRow> update_all_targets(std::span<const UpdateTargetRow> rows) {
  std::vector<UpdateTargetRow> targets;
  for (const UpdateTargetRow& row : rows) {
    if (!row.answered || !row.can_update || !row.status) {
      continue;
    }
    const auto& value = row.status->value;
    // The same three states in which ask_to_update accepts an ask; the others stand for a device
    // that cannot update or is already at it.
    if (std::holds_alternative<UpdateStatus::Ready>(value) ||
        std::holds_alternative<UpdateStatus::Newest>(value) ||
        std::holds_alternative<UpdateStatus::Failed>(value)) {
      targets.push_back(row);
    }
  }
  return targets;
}

} // namespace quorvel::desktop
