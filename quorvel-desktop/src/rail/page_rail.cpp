/*
 * Draws the navigation rail with ImGui, anew on each frame: the brand mark, the scrolling page
 * entries and a foot with Network, Settings, Help, the status and the version. Control starts in
 * draw_page_rail, which reads a RailView and reports the clicked page and the update click in a
 * RailAsked, leaving the caller to act on them. The other public functions work out what the rail
 * needs from session data: status text and colour, badge texts, and who sees the administration
 * pages. Between frames the code here keeps one thing, the measured height of the foot, in ImGui's
 * state storage.
 */
#include "quorvel/desktop/rail/page_rail.h"

#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/rail_entry.h"
#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/tray/tray_icon_picture.h"

#include "quorvel/base/overloaded.h"

#include <imgui.h>

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace quorvel::desktop {

namespace {

constexpr float BRAND_MARK = 26;
constexpr std::string_view RAIL_HELP = "Help";
constexpr float RAIL_STATUS_SPACE = 8;
constexpr float RAIL_STATUS_GAP = 10;
constexpr float RAIL_VERSION_GAP = 10;
constexpr float RAIL_BOTTOM_SPACE = 4;
constexpr float RAIL_STATUS_DOT = 8;
constexpr float RAIL_UPDATE_GAP = 6;

struct RailPage {
  Page page;
  kit::IconKind icon;
};

// Entries appear in the order of these tables; their badges come from badge_of and their titles
// from page_title.
constexpr RailPage FIRST_PAGES[] = {{Page::Machines, kit::IconKind::Machine},
                                    {Page::Terminals, kit::IconKind::Terminal},
                                    {Page::Screens, kit::IconKind::Screen},
                                    {Page::Files, kit::IconKind::Folder}};
constexpr RailPage BRING_HERE_PAGES[] = {{Page::Ports, kit::IconKind::Port},
                                         {Page::Devices, kit::IconKind::OpenOut}};
// This table does two jobs: it lists the entries drawn for an admin view, and
// is_administration_page searches it. A page added here is therefore also one that page_for_role
// moves plain members away from.
constexpr RailPage ADMINISTRATION_PAGES[] = {{Page::People, kit::IconKind::People},
                                             {Page::Access, kit::IconKind::Shield},
                                             {Page::Activity, kit::IconKind::Activity},
                                             {Page::Updates, kit::IconKind::Download},
                                             {Page::Console, kit::IconKind::WebApp}};

void draw_brand_mark() {
  // The horizontal spacing of 6 becomes the gap that SameLine leaves between the mark and the
  // name.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, ImGui::GetStyle().ItemSpacing.y));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Painting into the draw list takes up no layout space, so the Dummy reserves the square. The
  // position has to be read first, because the Dummy moves the cursor on.
  ImGui::Dummy(ImVec2(BRAND_MARK, BRAND_MARK));
  paint_logo(*ImGui::GetWindowDrawList(), at, BRAND_MARK);
  ImGui::SameLine();
  ImGui::PushFont(kit::kit_context().fonts().find(kit::HEADING_FONT).font);
  // Centres the name on the mark: with a font size of 18 it moves down (26 - 18) / 2 = 4 pixels.
  // GetFontSize reports the font pushed just above, so the push must come first.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (BRAND_MARK - ImGui::GetFontSize()) / 2);
  ImGui::TextUnformatted("Quorvel");
  ImGui::PopFont();
  ImGui::PopStyleVar();
}

void add_rail_heading(bool compact, std::string_view text) {
  ImGui::Dummy(ImVec2(0, compact ? 4 : 14));
  ImGui::PushFont(kit::kit_context().fonts().find(kit::SMALL_FONT).font);
  kit::add_colored_label(text, kit::MUTED);
  ImGui::PopFont();
}

// Gives the badge text for a page, or an empty view for pages that have none. The switch has no
// default, so a compiler that checks enum switches can point out a new Page here; the last return
// covers values outside the enum.
std::string_view badge_of(const RailBadges& badges, Page page) {
  switch (page) {
  case Page::Machines:
    return badges.machines;
  case Page::Terminals:
    return badges.terminals;
  case Page::Screens:
    return badges.screens;
  case Page::Files:
    return badges.files;
  case Page::Ports:
    return badges.ports;
  case Page::Devices:
    return badges.devices;
  case Page::Console:
    return badges.console;
  case Page::People:
  case Page::Access:
  case Page::Names:
  case Page::Activity:
  case Page::Updates:
  case Page::Network:
  case Page::Settings:
    return {};
  }
  return {};
}

// The status dot, then the network's name (the product's while there is none) over the phase in
// grey; while reconnecting, the whole line tells why when the pointer rests on it.
void draw_rail_status_line(const SessionState& session) {
  const RailStatus status = rail_status(session.phase);
  ImGui::Dummy(ImVec2(0, RAIL_STATUS_GAP));
  // The outer group turns dot and text into one item, which is what the hover test at the end asks
  // about.
  ImGui::BeginGroup();
  const ImVec2 dot = ImGui::GetCursorScreenPos();
  const float line = ImGui::GetTextLineHeight();
  // The dot's centre lies 8 / 2 + 2 = 6 pixels in, so it spans pixels 2 to 10, and the text starts
  // at 8 + 10 = 18.
  ImGui::GetWindowDrawList()->AddCircleFilled(
      ImVec2(dot.x + RAIL_STATUS_DOT / 2 + 2, dot.y + line / 2), RAIL_STATUS_DOT / 2,
      kit::to_imgui(status.colour));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + RAIL_STATUS_DOT + 10);
  // SetCursorPosX moves just the current line. The inner group takes that position as its left
  // edge, so the phase text lines up under the name instead of falling back below the dot.
  ImGui::BeginGroup();
  kit::add_colored_label(session.network_name ? std::string_view(*session.network_name)
                                              : std::string_view(RAIL_NO_NETWORK_NAME),
                         kit::TEXT);
  kit::add_colored_label(status.text, kit::MUTED);
  ImGui::EndGroup();
  ImGui::EndGroup();
  // IsItemHovered refers to the last item, here the outer group, so nothing may be drawn between
  // its EndGroup and this test. In other phases get_if gives null and no tooltip appears.
  if (const auto* reconnecting = std::get_if<SessionPhase::Reconnecting>(&session.phase.value);
      reconnecting && ImGui::IsItemHovered()) {
    const std::string why = fmt::format("{}\n{}", RECONNECTING_NOTE, reconnecting->error);
    // The text goes through "%s" because an error message may contain percent signs, which
    // SetTooltip would otherwise read as format directives.
    ImGui::SetTooltip("%s", why.c_str());
  }
}

} // namespace

// Maps each phase to the short text and colour of the status line. The sign-in steps count as
// connecting, and a failed join looks the same as having no network. There is no catch-all
// handler, so a new phase alternative won't compile until it gets a status here.
RailStatus rail_status(const SessionPhase& phase) {
  return std::visit(
      base::Overloaded{
          [](const SessionPhase::NotInNetwork&) { return RailStatus{"No network", kit::MUTED}; },
          [](const SessionPhase::JoinFailed&) { return RailStatus{"No network", kit::MUTED}; },
          [](const SessionPhase::Joining&) { return RailStatus{"Connecting…", kit::AMBER}; },
          [](const SessionPhase::SignInPrompt&) { return RailStatus{"Connecting…", kit::AMBER}; },
          [](const SessionPhase::EmailCode&) { return RailStatus{"Connecting…", kit::AMBER}; },
          [](const SessionPhase::Connecting&) { return RailStatus{"Connecting…", kit::AMBER}; },
          [](const SessionPhase::Connected&) { return RailStatus{"Connected", kit::GREEN}; },
          [](const SessionPhase::Reconnecting&) { return RailStatus{"Reconnecting…", kit::AMBER}; },
          [](const SessionPhase::MembershipEnded&) { return RailStatus{"Removed", kit::RED}; },
      },
      phase.value);
}

// True for any role other than Member, and false while this device's own entry isn't known yet.
bool is_admin_view(const SessionState& session) {
  return session.this_device && session.this_device->role != proto::MemberRole::Member;
}

bool is_administration_page(Page page) {
  for (const RailPage& entry : ADMINISTRATION_PAGES) {
    if (entry.page == page) {
      return true;
    }
  }
  return false;
}

// Names the page to move to when the current one is closed to this device's role; nullopt means
// stay. A member on Access is sent to Machines. The separate this_device test matters because
// is_admin_view is also false while the role is unknown, and without it an admin would be moved
// off the page before the role arrives.
std::optional<Page> page_for_role(const SessionState& session, Page current) {
  if (session.this_device && !is_admin_view(session) && is_administration_page(current)) {
    return Page::Machines;
  }
  return std::nullopt;
}

std::string machines_rail_badge(std::size_t waiting) {
  // fmt::runtime puts off the check of the format text until the call, so a placeholder that
  // doesn't fit a count throws here instead of failing to compile.
  return waiting == 0 ? std::string() : fmt::format(fmt::runtime(WAITING_DEVICES_BADGE), waiting);
}

std::string terminals_rail_badge(std::size_t panes) {
  return panes == 0 ? std::string() : std::to_string(panes);
}

std::string screens_rail_badge(bool view_open) {
  return view_open ? "1" : "";
}

// A waiting wish outranks an open console: with both true the badge reads "asks", not "open".
std::string console_rail_badge(bool wish_waits, bool console_open) {
  if (wish_waits) {
    return "asks";
  }
  return console_open ? "open" : "";
}

// The button is drawn just when `button` holds its text, while the version line appears either
// way. Returns whether the button was clicked in this frame.
bool show_update_rail_entry(const std::optional<std::string>& button) {
  bool clicked = false;
  if (button) {
    clicked = kit::add_filled_button(kit::NO_ICON, *button, kit::PRIMARY_BUTTON).clicked;
    ImGui::Dummy(ImVec2(0, RAIL_UPDATE_GAP));
  }
  kit::add_colored_label(APP_VERSION, kit::MUTED);
  return clicked;
}

RailAsked draw_page_rail(const RailView& view) {
  // Measured before anything is drawn, while the available height is still that of the whole rail.
  const bool compact = ImGui::GetContentRegionAvail().y < COMPACT_RAIL_BELOW;
  std::optional<Page> chosen;
  auto entry = [&](const RailPage& page, std::string_view badge = {}) {
    // The page's value goes on the ID stack, which keeps the entries' ImGui ids apart whatever
    // their titles are.
    ImGui::PushID(static_cast<int>(page.page));
    if (kit::add_rail_entry(page.icon, page_title(page.page), badge, view.page == page.page,
                            compact)
            .clicked) {
      chosen = page.page;
    }
    ImGui::PopID();
  };
  // Holds for the whole rail until the pop at the end. The estimate below reads the spacing back
  // from the style, so it must come after this push.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
  ImGui::Dummy(ImVec2(0, 6));
  draw_brand_mark();
  ImGui::Dummy(ImVec2(0, 18));
  // The foot, below the scrolling pages: Network, Settings and Help, the status line (two lines)
  // and the version line. Its height is measured as it is drawn and kept for the next frame;
  // the first frame estimates it.
  const float entry_height = compact ? kit::COMPACT_RAIL_ENTRY_HEIGHT : kit::RAIL_ENTRY_HEIGHT;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float foot_gap = compact ? 2 : 6;
  // Outside compact mode the fixed parts come to 6 + 8 + 10 + 10 + 4 = 38 pixels, plus 10 gaps of
  // 3; three entries and three text lines are added to that. The update button isn't counted, so
  // the measurement corrects the value when it is shown.
  const float estimate = foot_gap + 3 * (entry_height + spacing) + RAIL_STATUS_SPACE +
                         RAIL_STATUS_GAP + 2 * line + RAIL_VERSION_GAP + line + RAIL_BOTTOM_SPACE +
                         10 * spacing;
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  // Compact and roomy rails store their heights under separate keys, so switching between them
  // doesn't start from the other's height.
  const ImGuiID foot_key = ImGui::GetID(compact ? "rail-foot-compact" : "rail-foot");
  const float foot = storage.GetFloat(foot_key, estimate);
  kit::show_rail_scroll(
      [&] {
        for (const RailPage& page : FIRST_PAGES) {
          entry(page, badge_of(view.badges, page.page));
        }
        add_rail_heading(compact, "Bring here");
        for (const RailPage& page : BRING_HERE_PAGES) {
          entry(page, badge_of(view.badges, page.page));
        }
        if (is_admin_view(view.session)) {
          add_rail_heading(compact, "Administration");
          for (const RailPage& page : ADMINISTRATION_PAGES) {
            entry(page, badge_of(view.badges, page.page));
          }
        }
      },
      foot);
  // The foot is measured from the bottom of the item that show_rail_scroll leaves behind, so this
  // must be read before the next Dummy becomes the last item.
  const float foot_top = ImGui::GetItemRectMax().y;
  ImGui::Dummy(ImVec2(0, foot_gap));
  entry({Page::Network, kit::IconKind::Broadcast});
  entry({Page::Settings, kit::IconKind::Sliders});
  // Never shown as chosen: the help window stands beside the pages, not in place of one.
  if (kit::add_rail_entry(kit::IconKind::Help, RAIL_HELP, {}, false, compact).clicked) {
    // Help is acted on at once and doesn't show up in the returned RailAsked.
    choose_help_topic(HelpTopic{});
  }
  ImGui::Dummy(ImVec2(0, RAIL_STATUS_SPACE));
  draw_rail_status_line(view.session);
  ImGui::Dummy(ImVec2(0, RAIL_VERSION_GAP));
  const bool update = show_update_rail_entry(view.update_button);
  ImGui::Dummy(ImVec2(0, RAIL_BOTTOM_SPACE));
  const float measured = ImGui::GetItemRectMax().y - foot_top;
  // If the stored height was 300 and a new button makes the foot 340, this frame was laid out with
  // the old value, so 340 is saved and another frame is requested. The half-pixel tolerance keeps
  // tiny rounding differences from asking for repaints without end.
  if (std::abs(measured - foot) > 0.5f) {
    storage.SetFloat(foot_key, measured);
    kit::kit_context().requests().repaint_now = true;
  }
  ImGui::PopStyleVar();
  return RailAsked{chosen, update};
}

} // namespace quorvel::desktop
