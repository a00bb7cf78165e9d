/*
 * Draws the settings page and carries out what was clicked on it. In each frame show_page
 * refreshes the sign-in state if the page was just entered, builds a view, lets draw_settings
 * collect the clicks in a SettingsAsked and hands that to apply_settings_asked. Drawing changes no
 * preference. The switches report a click rather than a value, and the last step flips what the
 * store holds.
 */
#include "quorvel/desktop/settings_page/settings_page.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/settings_page/text_size.h"

#include <imgui.h>

#include <fmt/format.h>

#include <cfloat>

namespace quorvel::desktop {
namespace {

constexpr float COLUMN_WIDTH = 640;
constexpr float CARD_MARGIN = 16;
constexpr float CARD_ROUNDING = 10;

// A card of the page, `width` wide: its title, then `body`; the frame is drawn behind the body
// once its height is known.
template <class Body> void show_card(float width, std::string_view title, Body body) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // A splitter of its own, as tables nest theirs.
  ImDrawListSplitter layers;
  // Channel 1 takes the body now and channel 0 the frame later; Merge then orders them 0 before 1,
  // which puts the frame underneath.
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(top.x + CARD_MARGIN, top.y + CARD_MARGIN));
  // A table's one cell bounds the rows, which take the width that is available to them.
  const float inner = width - 2 * CARD_MARGIN;
  // Without cell padding the column keeps the full inner width: a card of 640 has 640 - 2 * 16 =
  // 608 for its rows.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0, 0));
  if (ImGui::BeginTable("card", 1, ImGuiTableFlags_None, ImVec2(inner, 0))) {
    ImGui::TableSetupColumn("body", ImGuiTableColumnFlags_WidthFixed, inner);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
    kit::add_heading(title);
    body();
    ImGui::PopTextWrapPos();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  // The table is the last item at this point, so its lower edge gives the card's height; the
  // margin is added once more below it.
  const ImVec2 bottom(top.x + width, ImGui::GetItemRectMax().y + CARD_MARGIN);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top, bottom, kit::to_imgui(kit::PANEL), CARD_ROUNDING);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), CARD_ROUNDING);
  layers.Merge(&painter);
  // Moving the cursor alone does not grow the enclosing group, so an empty item of full width
  // makes the layout count the card.
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom.y));
  ImGui::Dummy(ImVec2(width, 0));
}

// An empty step means there is no further size in that direction: the button is drawn disabled and
// asked is left alone.
void show_size_button(const char* label, std::optional<std::uint16_t> step, const char* tooltip,
                      std::optional<std::uint16_t>& asked) {
  const kit::Response pressed =
      kit::add_enabled_button(step.has_value(), kit::NO_ICON, label, kit::SECONDARY_BUTTON);
  // A disabled button does not count as hovered by default; the flag keeps the tooltip working at
  // the end of the range too.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", tooltip);
  }
  if (pressed.clicked && step) {
    asked = step;
  }
}

void show_text_size_row(std::uint16_t size, std::optional<std::uint16_t>& asked) {
  kit::add_colored_label("Text size", kit::TEXT);
  ImGui::SameLine();
  show_size_button("A\u2212", smaller_text_size(size), "Smaller (Ctrl and \u2212)", asked);
  ImGui::SameLine();
  const kit::LaidOutText value = kit::layout_elided_text(
      fmt::format("{}%", size), {kit::FontFamily::Semibold, 14.0f}, kit::TEXT, FLT_MAX);
  kit::paint_text(*ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), value);
  // Text painted straight to the draw list takes no room in the layout. The empty item reserves
  // it, so that SameLine puts the next button after the number.
  ImGui::Dummy(value.size);
  ImGui::SameLine();
  show_size_button("A+", larger_text_size(size), "Larger (Ctrl and +)", asked);
  if (size != NORMAL_TEXT_SIZE) {
    ImGui::SameLine();
    if (kit::add_accent_text_button("Normal size").clicked) {
      asked = NORMAL_TEXT_SIZE;
    }
  }
}

void show_on_this_computer(const SettingsView& view, SettingsAsked& asked) {
  const std::string tray = "tray";
  asked.start_at_sign_in =
      kit::add_switch_row("Start when I sign in",
                          view.has_tray ? "Quorvel waits in the " + tray + " until you need it."
                                        : std::string("Quorvel opens together with your desktop."),
                          view.start_at_sign_in)
          .clicked;
  // Without a tray the row is not drawn and asked.keep_running stays as it was, so there is no
  // click to apply.
  if (view.has_tray) {
    asked.keep_running =
        kit::add_switch_row("Keep running in the " + tray + " when the window is closed",
                            "Shells and file copies go on without the window.",
                            view.prefs.keep_running)
            .clicked;
  }
  asked.notify = kit::add_switch_row("Notify me when a machine goes offline or comes back",
                                     "Only while Quorvel is running. Short restarts are not "
                                     "mentioned.",
                                     view.prefs.notify)
                     .clicked;
  ImGui::Dummy(ImVec2(0, 6));
  show_text_size_row(view.prefs.text_size, asked.text_size);
  kit::add_muted_text("On top of the size your system sets. Ctrl with + or \u2212 changes it too, "
                      "and Ctrl with 0 goes back.");
}

// Writes the whole of store.prefs, so callers change the value in memory first.
base::Result<void> saved(const PreferencesStore& store) {
  return write_preferences_file(store.prefs, store.folder).context("{}", SETTINGS_NOT_SAVED);
}

} // namespace

// A gap in the frame numbers means the page was away: after frame 41, frame 42 is no entry but
// frame 44 is. It has to be called in each frame that shows the page, as a skipped call would look
// like an entry later.
bool settings_page_entered(SettingsPage& page, std::uint64_t frame) {
  const bool entered = !page.last_frame || frame > *page.last_frame + 1;
  page.last_frame = frame;
  return entered;
}

SettingsAsked draw_settings(const SettingsView& view) {
  SettingsAsked asked;
  kit::show_page_header("Settings", "This device and how the app behaves", [] {});
  ImGui::BeginChild("settings-scroll");
  ImGui::PushItemWidth(-1);
  // The column stops at COLUMN_WIDTH: 900 available gives 640, while 500 gives 500.
  const float width = std::min(ImGui::GetContentRegionAvail().x, COLUMN_WIDTH);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  kit::add_muted_text("Network settings of this computer are under");
  ImGui::SameLine();
  asked.network_tab = kit::add_accent_text_button("Network").clicked;
  ImGui::Dummy(ImVec2(0, 6));
  if (view.this_device) {
    // show_card runs the body before it returns, so the locals captured by reference are still
    // alive and asked.copied is set by then.
    show_card(width, THIS_DEVICE_SECTION,
              [&] { asked.copied = show_this_device_card(*view.this_device); });
    ImGui::Dummy(ImVec2(0, 10));
  }
  show_card(width, "Quorvel on this computer", [&] { show_on_this_computer(view, asked); });
  ImGui::Dummy(ImVec2(0, 10));
  asked.reset = kit::add_accent_text_button("Reset to defaults").clicked;
  ImGui::SameLine();
  kit::add_muted_text("The choices under \u201cQuorvel on this computer\u201d. Your network and "
                      "remote access stay.");
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  ImGui::EndChild();
  return asked;
}

void apply_settings_asked(PreferencesStore& store, const SettingsAsked& asked, Toasts& toasts,
                          AppCommands& commands) {
  if (asked.network_tab) {
    commands.push_back(command::ShowNetworkTab{NetworkTab::ThisComputer});
  }
  if (asked.copied) {
    toasts.push_success(fmt::format(fmt::runtime(VALUE_COPIED), *asked.copied));
  }
  // The card shows only its last failure of the frame.
  std::optional<base::Error> failure;
  // A success leaves an earlier failure in place, so the one toast at the end reports the last
  // step that failed, whatever succeeded after it.
  const auto keep = [&](base::Result<void> done) {
    if (!done) {
      failure = std::move(done.error());
    }
  };
  if (asked.start_at_sign_in) {
    keep(set_start_at_sign_in(store, !store.start_at_sign_in));
  }
  if (asked.keep_running) {
    store.prefs.keep_running = !store.prefs.keep_running;
    // Set on each click, whichever way the switch went.
    store.prefs.keep_running_chosen = true;
    keep(saved(store));
  }
  if (asked.notify) {
    store.prefs.notify = !store.prefs.notify;
    keep(saved(store));
  }
  // Asking for the size already in use writes nothing.
  if (asked.text_size && *asked.text_size != store.prefs.text_size) {
    store.prefs.text_size = *asked.text_size;
    keep(saved(store));
  }
  if (failure) {
    toasts.push_failure(failure->chain_text());
  }
  // Comes last, so a reset wins over a switch flipped in the same frame, and it reports its own
  // outcome apart from the failure above.
  if (asked.reset) {
    if (auto reset = reset_preferences(store); !reset) {
      toasts.push_failure(reset.error().chain_text());
    } else {
      toasts.push_success(std::string(SETTINGS_RESET));
    }
  }
}

void show_page(SettingsPage& page, PageContext& context) {
  PreferencesStore& preferences = context.state.preferences;
  // The call stands first in the condition because it also records the frame; placed after the
  // launch test it would be skipped whenever launch is not set.
  if (settings_page_entered(page, context.frame) && preferences.launch) {
    // The desktop's own start-up settings may have switched the entry off meanwhile.
    preferences.start_at_sign_in = start_at_sign_in_enabled(*preferences.launch);
  }
  // The view is given a this_device in any case, so the card is drawn here even when the session
  // has no device name.
  const SettingsAsked asked = draw_settings(SettingsView{
      .prefs = preferences.prefs,
      .start_at_sign_in = preferences.start_at_sign_in,
      .has_tray = context.state.has_tray,
      .this_device =
          ThisDeviceView{
              .name = context.state.session.device_name,
              .own = context.state.session.this_device,
              .id = context.device_id,
          },
  });
  apply_settings_asked(preferences, asked, context.state.toasts, context.state.commands);
}

} // namespace quorvel::desktop
