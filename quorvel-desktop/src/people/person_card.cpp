/*
 * Draws the parts of a person's card in immediate mode: a controls row with a menu button and
 * either a devices toggle or an offer of a new invite, then captioned sections for devices and
 * access. Clicks on the controls are returned to the caller rather than acted on, and the caller
 * supplies the contents of the menu, popups and access row as callbacks. Whether a card is open is
 * passed in; toggle_expanded_person flips one email in a set the caller owns.
 */
#include "quorvel/desktop/people/person_card.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/page_parts/device_lines.h"
#include "quorvel/desktop/people/computer_row.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr kit::FontKey CARD_TOGGLE_FONT{kit::FontFamily::Proportional, 13.0f};
// The width beyond the text: 24 before it and 14 + 8 for the chevron and its margin, which leaves
// a gap of 6.
constexpr float CARD_TOGGLE_EXTRA_WIDTH = 52;
constexpr float CARD_TOGGLE_DOT_LEFT = 14;
constexpr float CARD_TOGGLE_TEXT_LEFT = 24;
constexpr float CARD_CHEVRON_SIZE = 14;
constexpr float CARD_CHEVRON_RIGHT = 8;
constexpr float CARD_CORNER_RADIUS = 7;
constexpr float CARD_CAPTION_SPACE = 10;

} // namespace

std::size_t online_computer_count(std::span<const mesh::ComputerEntry> computers) {
  return static_cast<std::size_t>(
      std::ranges::count_if(computers, [](const mesh::ComputerEntry& computer) {
        return is_computer_online(computer.devices);
      }));
}

// Computers are counted but worded as devices. Three with two online gives "3 devices, 2 online";
// with none online the second part is dropped.
std::string person_devices_text(std::size_t computers, std::size_t online) {
  std::string text =
      computers == 1 ? std::string("1 device") : fmt::format("{} devices", computers);
  if (online > 0) {
    text = fmt::format("{}, {} online", text, online);
  }
  return text;
}

// The last word names what a click will do, not the current state, so an open list reads "hide".
std::string devices_toggle_label(std::string_view person_label, std::size_t computers,
                                 std::size_t online, bool open) {
  return fmt::format("{}: {}, {}", person_label, person_devices_text(computers, online),
                     open ? "hide" : "show");
}

void toggle_expanded_person(std::set<std::string>& expanded_people, std::string_view email) {
  const auto found = expanded_people.find(std::string(email));
  if (found != expanded_people.end()) {
    expanded_people.erase(found);
  } else {
    expanded_people.emplace(email);
  }
}

kit::Response show_person_devices_toggle(std::size_t computers, std::size_t online, bool open) {
  const std::string text = person_devices_text(computers, online);
  const ImVec2 text_size = kit::measure_text(text, CARD_TOGGLE_FONT);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 size(text_size.x + CARD_TOGGLE_EXTRA_WIDTH, DEVICES_TOGGLE_HEIGHT);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  // Reserves the space in the layout; the button is then placed over the same rectangle by its
  // coordinates.
  ImGui::Dummy(size);
  // The id is hashed with the current ID stack, so the caller must have pushed something unique to
  // the person, as show_person_card_controls does. Otherwise the toggles of several cards would
  // share one id.
  const kit::Response response = kit::add_area_button(min, max, ImGui::GetID("devices-toggle"));
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (response.hovered || response.focused) {
    // The highlight goes first, since the draw list paints in call order and would otherwise cover
    // the dot, text and chevron.
    painter.AddRectFilled(min, max, kit::to_imgui(kit::SURFACE), CARD_CORNER_RADIUS);
  }
  const float middle = (min.y + max.y) / 2;
  painter.AddCircleFilled(ImVec2(min.x + CARD_TOGGLE_DOT_LEFT, middle), 3.5f,
                          kit::to_imgui(online > 0 ? kit::GREEN : DIMMED_STATUS));
  kit::paint_text_job(painter, min.x + CARD_TOGGLE_TEXT_LEFT, middle, text_size.x + 1, text,
                      CARD_TOGGLE_FONT, kit::MUTED);
  const float chevron_right = max.x - CARD_CHEVRON_RIGHT;
  kit::paint_icon(painter,
                  ImVec2(chevron_right - CARD_CHEVRON_SIZE, middle - CARD_CHEVRON_SIZE / 2),
                  ImVec2(chevron_right, middle + CARD_CHEVRON_SIZE / 2),
                  open ? kit::IconKind::ChevronUp : kit::IconKind::ChevronDown, kit::MUTED);
  return response;
}

PersonCardAsked show_person_card_controls(const proto::User& person,
                                          std::span<const mesh::ComputerEntry> computers, bool open,
                                          const std::function<void()>& menu_body) {
  PersonCardAsked asked;
  // The email keeps ids such as "person-menu" apart between cards. Opening and beginning the popup
  // must both happen inside this scope, because its name resolves through the ID stack, and no
  // path may return before the PopID.
  ImGui::PushID(person.email.data(), person.email.data() + person.email.size());
  if (kit::add_icon_button(kit::IconKind::More, PERSON_MENU_TOOLTIP).clicked) {
    ImGui::OpenPopup("person-menu");
  }
  // The menu hangs under the button that opened it.
  const ImVec2 below(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
  // Applied only when the menu appears, so an open menu isn't moved again on later frames. The
  // position comes from the last item's rectangle and so has to be read before another item is
  // added.
  ImGui::SetNextWindowPos(below, ImGuiCond_Appearing);
  if (ImGui::BeginPopup("person-menu")) {
    menu_body();
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  if (!computers.empty()) {
    asked.toggle_open =
        show_person_devices_toggle(computers.size(), online_computer_count(computers), open)
            .clicked;
  } else {
    asked.new_invite = kit::add_accent_text_button(NEW_INVITE).clicked;
    ImGui::SameLine();
    // Unwrapped: the header measures its controls, and a wrapped label would narrow itself.
    kit::add_muted_text(NO_DEVICE_YET);
  }
  ImGui::PopID();
  return asked;
}

void show_section_caption(std::string_view text) {
  ImGui::Dummy(ImVec2(0, CARD_CAPTION_SPACE));
  kit::add_muted_label(text);
}

void show_person_devices_section(std::span<const mesh::ComputerEntry> computers,
                                 const proto::Device* own,
                                 const std::function<void(const mesh::ComputerEntry& computer,
                                                          bool is_this_computer)>& popup_body,
                                 std::uint64_t now_ms) {
  if (computers.empty()) {
    return;
  }
  show_section_caption(USES_QUORVEL_ON);
  for (const mesh::ComputerEntry& computer : computers) {
    // The row passes in is_this_computer and the lambda adds the computer, so popup_body receives
    // both.
    show_computer_row(
        computer.name, computer.devices, own,
        [&](bool is_this_computer) { popup_body(computer, is_this_computer); }, now_ms);
  }
}

void show_person_access_section(std::string_view summary, const std::function<void()>& row) {
  show_section_caption(summary);
  row();
}

void show_device_list(std::span<const proto::Device> devices, std::uint64_t now_ms) {
  for (const proto::Device& device : devices) {
    // The id pushed by this helper is popped directly below; the pair must stay balanced for each
    // device.
    push_device_id(device);
    show_device_dot_line(device, now_ms);
    ImGui::PopID();
  }
}

kit::Response show_people_search_field(std::string& text) {
  return kit::add_text_field(text, PEOPLE_SEARCH_HINT);
}

kit::Response show_access_search_field(std::string& text) {
  return kit::add_text_field(text, ACCESS_SEARCH_HINT);
}

} // namespace quorvel::desktop
