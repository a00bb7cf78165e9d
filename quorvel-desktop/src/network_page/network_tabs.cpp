/*
 * Keeps the fixed table of network tabs and draws the tab bar from it. The page first narrows its
 * tab to one that is offered, then draws the bar, and a click comes back as a true result with the
 * new tab in the caller's variable. Nothing is remembered here between frames, so the caller must
 * store the choice.
 */
#include "quorvel/desktop/network_page/network_tabs.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "kit/control.h"

#include <imgui.h>

#include <array>
#include <string>

namespace quorvel::desktop {

namespace {

// network_tab_item indexes this table with the enum's value, so each row must stand at the
// position of its tab's value. The bar shows the rows in the same order.
constexpr std::array<NetworkTabItem, 6> NETWORK_TABS{{
    {NetworkTab::ThisComputer, "This computer",
     "How this computer takes part in your network: who may reach it and what it uses"},
    {NetworkTab::Map, "Map",
     "Live communication map of your devices, machines, relays and security posture"},
    {NetworkTab::Joining, "Joining",
     "How devices come into your network, how long their access lasts, keys, and company "
     "sign-in"},
    {NetworkTab::Relays, "Relays",
     "Where traffic goes when devices cannot reach each other directly"},
    {NetworkTab::Names, "Names",
     "DNS for the computers of your network, while their private network is on"},
    {NetworkTab::WhoDecides, "Who decides",
     "Whether the network's server or the admins' devices decide who may do what"},
}};
// Counted from the front of the table: 2 leaves This computer and Map, so a row moved into those
// places is offered outside the admin view too.
constexpr std::size_t NETWORK_TABS_OUTSIDE_ADMIN_VIEW = 2;
constexpr float NETWORK_ITEM_GAP = 22;
constexpr float NETWORK_UNDERLINE_BELOW = 6;
constexpr float NETWORK_BAR_LINE_BELOW = 7;
constexpr float NETWORK_SPACE_AFTER_BAR = 20;
constexpr kit::FontKey NETWORK_TAB_FONT{kit::FontFamily::Proportional, 14.5f};

} // namespace

std::span<const NetworkTabItem> offered_network_tabs(bool admin_view) {
  return std::span<const NetworkTabItem>(NETWORK_TABS)
      .first(admin_view ? NETWORK_TABS.size() : NETWORK_TABS_OUTSIDE_ADMIN_VIEW);
}

NetworkTab shown_network_tab(NetworkTab current, bool admin_view) {
  for (const NetworkTabItem& item : offered_network_tabs(admin_view)) {
    if (item.tab == current) {
      return current;
    }
  }
  // Relays, for example, stays Relays in the admin view and becomes This computer outside it.
  return NetworkTab::ThisComputer;
}

const NetworkTabItem& network_tab_item(NetworkTab tab) {
  return NETWORK_TABS[static_cast<std::size_t>(tab)];
}

bool show_network_tab_items(std::span<const NetworkTabItem> items, NetworkTab& current) {
  bool changed = false;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NetworkTabItem& item = items[i];
    if (i > 0) {
      ImGui::SameLine(0, NETWORK_ITEM_GAP);
    }
    const bool is_current = item.tab == current;
    const std::string key = std::string("network-tab-") + std::string(item.label);
    const ImVec2 size = kit::measure_text(item.label, NETWORK_TAB_FONT);
    const auto [response, visible] =
        kit::detail::add_control(kit::detail::id_of(key), size, kit::detail::Sense::Click);
    if (visible) {
      kit::paint_text_job(painter, response.min.x, kit::detail::centre_of(response).y, size.x,
                          item.label, NETWORK_TAB_FONT, is_current ? kit::TEXT : kit::MUTED);
      const float y = response.max.y + NETWORK_UNDERLINE_BELOW;
      if (is_current || response.hovered) {
        painter.AddLine(ImVec2(response.min.x, y), ImVec2(response.max.x, y),
                        kit::to_imgui(is_current ? kit::ACCENT : kit::BORDER), 2);
      }
      kit::detail::paint_focus_ring(painter, response);
    }
    // A click on the current tab is no change. The variable changes inside the loop, so tabs drawn
    // later in this frame are compared with the new choice.
    if (response.clicked && !is_current) {
      current = item.tab;
      changed = true;
    }
  }
  return changed;
}

bool show_network_tab_bar(std::span<const NetworkTabItem> items, NetworkTab& current) {
  const bool changed = show_network_tab_items(items, current);
  // Reads the rectangle of the last item submitted, so this must directly follow the tabs and
  // needs at least one of them.
  const float y = ImGui::GetItemRectMax().y + NETWORK_BAR_LINE_BELOW;
  const float left = ImGui::GetWindowPos().x;
  const float right = left + ImGui::GetWindowWidth();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(left, y), ImVec2(right, y), kit::to_imgui(kit::BORDER),
                                      1);
  // Lines painted into the draw list take no room in the layout, so this empty item reserves 7 +
  // 20 = 27 below the tabs.
  ImGui::Dummy(ImVec2(0, NETWORK_BAR_LINE_BELOW + NETWORK_SPACE_AFTER_BAR));
  return changed;
}

} // namespace quorvel::desktop
