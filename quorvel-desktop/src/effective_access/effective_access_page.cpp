/*
 * Draws the page that shows who can do what, with one entry per person or per machine.
 * draw_effective_access builds the rows from the inputs, filters them by the search text, cuts
 * them to the pages shown and draws one entry for each index left. An entry has a title on the
 * left and groups of equal access on the right, where each member is a chip whose tooltip explains
 * its access. Choice, search, pages and expanded groups live in EffectiveViewState; the rest is
 * built again in each frame, and chips point into that data.
 */
#include "quorvel/desktop/effective_access/effective_access_page.h"

#include "quorvel/desktop/page_parts/device_lines.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/proto/port_ranges.h"

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour OFFLINE_GREY{106, 113, 125, 179};
constexpr float CHIP_HEIGHT = 24;
// A text wider than this breaks into more lines inside its chip, which then grows higher than
// CHIP_HEIGHT.
constexpr float CHIP_WRAP = 260;
constexpr float CHIP_ROUNDING = 12;

void muted_text(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Draws a panel behind content whose height is not known beforehand. The body goes to the upper of
// two layers first, then the background is drawn to the lower one with the measured height, and
// the merge puts the lower one underneath.
template <class Body> void card(Body&& body) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  constexpr float inset = 13;
  ImGui::SetCursorScreenPos(ImVec2(top.x + inset, top.y + inset));
  ImGui::BeginGroup();
  // Limits the body to the card's sides. The bottom is left open because the height is not known
  // yet.
  ImGui::PushClipRect(top, ImVec2(top.x + width, FLT_MAX), true);
  // Wrap positions count from the window, not from the screen, so this starts from GetCursorPosX
  // and not from top.x. In a card 600 wide, the body gets 600 - 26 = 574.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * inset);
  body(width - 2 * inset);
  ImGui::PopTextWrapPos();
  ImGui::PopClipRect();
  ImGui::EndGroup();
  // The rectangle is that of the group just closed, so this has to be read before another item is
  // added.
  const ImVec2 bottom(top.x + width, ImGui::GetItemRectMax().y + inset);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top, bottom, kit::to_imgui(kit::PANEL), 10);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), 10, ImDrawFlags_None, 1);
  layers.Merge(&painter);
  // The cursor goes back and one empty item of the card's full size is added, so the layout counts
  // the lower inset too and whatever follows starts under the border.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(bottom.x - top.x, bottom.y - top.y));
}

std::string permissions_text(const proto::Permissions& allow) {
  std::string text;
  // Walks the enumerators by number, so the names come out in the enum's order whatever order they
  // were granted in. No permissions give an empty text.
  for (std::uint32_t i = 0; i < proto::variant_count(proto::Permission{}); ++i) {
    const auto permission = static_cast<proto::Permission>(i);
    if (allow.contains(permission)) {
      if (!text.empty()) {
        text += ", ";
      }
      text += proto::to_string(permission);
    }
  }
  return text;
}

// What a chip stands for: its text, a status dot or an avatar, and the pair it explains.
struct Chip {
  std::string text;
  std::optional<bool> online;
  std::optional<std::string> avatar_key;
  // Both pointers are borrowed from the rows and inputs of the current frame. They start as null,
  // but the tooltip dereferences them, so whoever builds a chip has to set both.
  const AccessRow* row = nullptr;
  const proto::Device* machine = nullptr;
};

// Draws one chip at the cursor and returns whether the mouse is over it, which draw_group_chips
// uses for the tooltip.
bool draw_access_chip(const Chip& chip, std::size_t index) {
  const kit::FontChoice font =
      kit::kit_context().fonts().find(kit::FontKey{kit::FontFamily::Proportional, 13});
  const ImVec2 text = font.font->CalcTextSizeA(font.size, FLT_MAX, CHIP_WRAP, chip.text.c_str());
  const bool marked = chip.online.has_value() || chip.avatar_key.has_value();
  // A dot or an avatar needs 24 on the left, a bare text 10. With a text 100 wide and a dot, the
  // chip is 24 + 100 + 10 = 134 wide.
  const float left = marked ? 24 : 10;
  const ImVec2 size(left + text.x + 10, std::max(CHIP_HEIGHT, text.y + 8));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(static_cast<int>(index));
  // Made from the index and the text together, so members with the same name in a group do not
  // share an ID.
  const ImGuiID id = ImGui::GetID(chip.text.c_str());
  ImGui::PopID();
  const bool hovered = kit::add_area_button(at, ImVec2(at.x + size.x, at.y + size.y), id).hovered;
  // The area above is placed by coordinates; this item is what moves the layout on by the chip's
  // size.
  ImGui::Dummy(size);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  painter.AddRectFilled(at, end, kit::to_imgui(hovered ? kit::BORDER : kit::SURFACE),
                        CHIP_ROUNDING);
  const float middle = at.y + size.y / 2;
  // The dot wins if both marks are set. Person cards fill in online and machine cards the avatar
  // key, so here a chip has at most one of them.
  if (chip.online) {
    painter.AddCircleFilled(ImVec2(at.x + 13, middle), 3.5f,
                            kit::to_imgui(*chip.online ? kit::GREEN : OFFLINE_GREY));
  } else if (chip.avatar_key) {
    kit::paint_avatar(painter, ImVec2(at.x + 3, middle - 9), ImVec2(at.x + 21, middle + 9),
                      chip.text, *chip.avatar_key);
  }
  painter.AddText(font.font, font.size, ImVec2(at.x + left, middle - text.y / 2),
                  kit::to_imgui(kit::TEXT), chip.text.c_str(), nullptr, CHIP_WRAP);
  return hovered;
}

// Chips from left to right, on to the next line where one no longer fits.
template <class Explain>
void draw_group_chips(std::span<const Chip> chips, float width, const Explain& explain) {
  // Taken before the first chip, while the cursor is still at the left edge.
  const float right = ImGui::GetCursorScreenPos().x + width;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    if (i > 0) {
      // The cursor is first put behind the last chip to see where the next one would start;
      // NewLine then takes it to a new line if the chip would go over the edge.
      ImGui::SameLine();
      const kit::FontChoice font =
          kit::kit_context().fonts().find(kit::FontKey{kit::FontFamily::Proportional, 13});
      // The 34 is the room beside the text of a marked chip, 24 + 10. With the cursor at 300, a
      // text 80 wide and the edge at 400, the chip would end at 414 and moves to the next line.
      const float next =
          font.font->CalcTextSizeA(font.size, FLT_MAX, CHIP_WRAP, chips[i].text.c_str()).x + 34;
      if (ImGui::GetCursorScreenPos().x + next > right) {
        ImGui::NewLine();
      }
    }
    if (draw_access_chip(chips[i], i)) {
      ImGui::BeginTooltip();
      explain(chips[i]);
      ImGui::EndTooltip();
    }
  }
}

// Bundles what the cards need while one frame is drawn. It owns nothing, so the rows and inputs
// have to outlive it.
struct CardContext {
  EffectiveViewState& state;
  const EffectiveInputs& inputs;
  std::span<const proto::User> users;
  std::span<const AccessRow> rows;
};

template <class Member>
void draw_access_group(CardContext& context, const std::string& key, std::size_t index,
                       const EqualAccessGroup<Member>& group, std::size_t of, bool on_person_card,
                       std::vector<Chip> chips, float width) {
  // No access means neither a permission nor a port. Such a group is folded away completely until
  // it is expanded.
  const bool no_access = group.access.allow.bits == 0 && group.access.ports.empty();
  const bool expanded = context.state.expanded_groups.contains({key, index});
  std::size_t shown = chips.size();
  if (!expanded) {
    // A group of up to CHIPS_SHOWN_WHOLE is shown whole; a larger one shows one chip less than
    // that. With one member too many, two are hidden, so the button never reads "1 more".
    shown =
        no_access ? 0 : (chips.size() <= CHIPS_SHOWN_WHOLE ? chips.size() : CHIPS_SHOWN_WHOLE - 1);
  }
  ImGui::PushID(static_cast<int>(index));
  bool toggle = false;
  ImGui::TextUnformatted(
      access_group_heading(group.access, group.members.size(), of, on_person_card).c_str());
  if (no_access) {
    ImGui::SameLine();
    toggle = kit::add_accent_text_button(expanded ? HIDE_GROUP : SHOW_GROUP).clicked;
  }
  // The heading above counts the members and not the chips, so cutting the list here does not
  // change it. shown is at most the list's size, so this only shortens.
  chips.resize(shown);
  draw_group_chips(std::span<const Chip>(chips), width, [&](const Chip& chip) {
    draw_access_explanation(context.inputs.access, context.inputs.ports, *chip.row, *chip.machine,
                            context.users);
  });
  // The callers add one chip per member, so shown cannot be larger than the number of members and
  // the subtraction does not wrap round.
  const std::size_t hidden = group.members.size() - shown;
  if (!no_access && hidden > 0) {
    toggle = kit::add_accent_text_button(fmt::format("{} more", hidden)).clicked || toggle;
  } else if (!no_access && expanded) {
    toggle = kit::add_accent_text_button(SHOW_LESS).clicked || toggle;
  }
  ImGui::PopID();
  // Done after drawing, so the group keeps its shape for this frame and changes in the next.
  if (toggle) {
    toggle_effective_group(context.state, key, index);
  }
}

void draw_row_title(const AccessRow& row) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The email is the avatar's key where there is one, as on the chips of machine cards; otherwise
  // the name takes its place.
  kit::paint_avatar(*ImGui::GetWindowDrawList(), at, ImVec2(at.x + 24, at.y + 24), row.name,
                    row.email ? *row.email : row.name);
  // The avatar is painted without taking up room, so this reserves its square before the name is
  // put beside it.
  ImGui::Dummy(ImVec2(24, 24));
  ImGui::SameLine();
  ImGui::BeginGroup();
  ImGui::TextUnformatted(row.name.c_str());
  if (!row.label.empty()) {
    muted_text(row.label);
  }
  if (row.is_own) {
    kit::add_pill_badge(THIS_COMPUTER_MARK, kit::ACCENT);
  }
  ImGui::EndGroup();
}

// One card: the title in a left column, the groups on the right.
template <class Title, class Groups> void draw_card_row(const Title& title, const Groups& groups) {
  const float available = ImGui::GetContentRegionAvail().x;
  // The title column takes 32 % of the width, up to 240: at 600 it is 192 wide, at 1000 it stays
  // at 240.
  const float left = std::min(0.32f * available, 240.0f);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + left - 8);
  title();
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(left - 8, 0));
  ImGui::EndGroup();
  // A short title still counts as 32 high, so the avatar has room and the row does not shrink to a
  // single line.
  const float title_bottom = std::max(ImGui::GetItemRectMax().y, top.y + 32);
  ImGui::SetCursorScreenPos(ImVec2(top.x + left, top.y));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  groups(available - left);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float bottom = std::max(title_bottom, ImGui::GetItemRectMax().y);
  // As in card, the row is closed with one item of its full size, as high as the taller column.
  // Otherwise the next row could start beside or inside this one.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(available, bottom - top.y));
}

void draw_divider(float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + width, at.y + 1),
                                            kit::to_imgui(kit::BORDER));
  ImGui::Dummy(ImVec2(width, 1));
}

// The groups hold indices into inputs.machines, and the chips point at the devices there and at
// this row. The total given for the heading is the number of machines that match the search, so
// "all" refers to those and not to the whole network.
void draw_person_card(CardContext& context, std::size_t row_index,
                      std::span<const std::size_t> machines) {
  const AccessRow& row = context.rows[row_index];
  const std::string key = person_card_key(row);
  const auto groups = person_card_groups(context.inputs, row, machines);
  draw_card_row(
      [&] { draw_row_title(row); },
      [&](float width) {
        for (std::size_t g = 0; g < groups.size(); ++g) {
          if (g > 0) {
            ImGui::Dummy(ImVec2(0, 6));
          }
          std::vector<Chip> chips;
          for (std::size_t machine : groups[g].members) {
            const proto::Device& device = context.inputs.machines[machine];
            chips.push_back(Chip{
                .text = device.name, .online = device.online, .row = &row, .machine = &device});
          }
          draw_access_group(context, key, g, groups[g], machines.size(), true, std::move(chips),
                            width);
        }
      });
}

void draw_machine_card(CardContext& context, const proto::Device& machine,
                       std::span<const std::size_t> rows) {
  const std::string key = machine_card_key(machine);
  const auto groups = machine_card_groups(context.inputs, context.rows, rows, machine);
  // Summed over the groups and not taken from the number of rows, so the heading says "all"
  // exactly when one group holds all the members on the card.
  std::size_t people = 0;
  for (const auto& group : groups) {
    people += group.members.size();
  }
  draw_card_row([&] { draw_device_title_row(machine); },
                [&](float width) {
                  for (std::size_t g = 0; g < groups.size(); ++g) {
                    if (g > 0) {
                      ImGui::Dummy(ImVec2(0, 6));
                    }
                    std::vector<Chip> chips;
                    for (const MachineCardMember& member : groups[g].members) {
                      const AccessRow& row = context.rows[member.row];
                      Chip chip{.row = &row, .machine = &machine};
                      // Where the member is marked as differing, the row's label is added, so that
                      // two entries with the same name can be told apart.
                      chip.text = member.differs ? row.name + " \u00b7 " + row.label : row.name;
                      // Without an email the chip gets no avatar and uses the narrow left margin.
                      if (row.email) {
                        chip.avatar_key = *row.email;
                      }
                      chips.push_back(std::move(chip));
                    }
                    draw_access_group(context, key, g, groups[g], people, false, std::move(chips),
                                      width);
                  }
                });
}

} // namespace

// Joins the permissions, the ports and the number of members with a middle dot, leaving out empty
// parts.
std::string access_group_heading(const mesh::EffectiveAccess& access, std::size_t members,
                                 std::size_t of, bool on_person_card) {
  std::vector<std::string> parts;
  if (access.allow.bits != 0) {
    parts.push_back(permissions_text(access.allow));
  }
  if (!access.ports.empty()) {
    parts.push_back("ports " + proto::format_port_ranges(access.ports));
  }
  // Has to come before the count is added, since after that parts is no longer empty.
  if (parts.empty()) {
    parts.push_back(std::string(NO_ACCESS_GROUP));
  }
  const std::string noun = on_person_card ? (members == 1 ? "machine" : "machines")
                                          : (members == 1 ? "person" : "people");
  // One member is tested first, so one of one reads "1 machine" and not "all 1 machine". On a
  // person card, three of three gives "all 3 machines" and three of five "3 machines".
  if (members == 1) {
    parts.push_back("1 " + noun);
  } else if (members == of && of > 1) {
    parts.push_back(fmt::format("all {} {}", members, noun));
  } else {
    parts.push_back(fmt::format("{} {}", members, noun));
  }
  std::string heading;
  for (const std::string& part : parts) {
    heading += heading.empty() ? part : " \u00b7 " + part;
  }
  return heading;
}

void draw_effective_access(EffectiveViewState& state, const EffectiveInputs& inputs,
                           std::span<const proto::User> users) {
  // Each return below has to pop this ID first, as the two early ones do.
  ImGui::PushID("effective-access");
  // Top bar: the heading block, then the choice and the search.
  ImGui::BeginGroup();
  ImGui::PushFont(kit::kit_context().fonts().find(kit::HEADING_FONT).font);
  ImGui::TextUnformatted(WHO_CAN_DO_WHAT.data(), WHO_CAN_DO_WHAT.data() + WHO_CAN_DO_WHAT.size());
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 2));
  muted_text(WHO_CAN_DO_WHAT_NOTE);
  ImGui::EndGroup();
  ImGui::SameLine();
  const std::array<kit::Choice<EffectiveBy>, 2> choices = {
      kit::Choice<EffectiveBy>{EffectiveBy::Person, std::string(BY_PERSON)},
      kit::Choice<EffectiveBy>{EffectiveBy::Machine, std::string(BY_MACHINE)},
  };
  // The picker writes to a copy, so state.by still holds the old choice when choose_effective_by
  // makes the change.
  EffectiveBy picked = state.by;
  if (kit::pick_with_search<EffectiveBy>("effective-by", 130, picked,
                                         state.by == EffectiveBy::Person ? BY_PERSON : BY_MACHINE,
                                         choices)) {
    choose_effective_by(state, picked);
  }
  if (inputs.people.size() + inputs.machines.size() > ENTRIES_WITHOUT_SEARCH) {
    ImGui::SameLine();
    // The child window gives the field a fixed size of 220 by 32 beside the picker.
    ImGui::BeginChild("search", ImVec2(220, 32), false, ImGuiWindowFlags_NoScrollbar);
    kit::add_text_field(state.search, FIND_PERSON_OR_MACHINE);
    ImGui::EndChild();
  }
  ImGui::Dummy(ImVec2(0, 2));

  if (inputs.machines.empty()) {
    muted_text(NO_MACHINES_FOR_ACCESS);
    ImGui::PopID();
    return;
  }
  // Chips and the card context point into this list, so it must stay alive and unchanged until the
  // card is drawn.
  const std::vector<AccessRow> rows = build_access_rows(inputs);
  const EffectiveMatches matches = search_effective(rows, inputs.machines, state.search);
  // A card pairs people with machines, so if either side has no match there is nothing to show.
  if (matches.rows.empty() || matches.machines.empty()) {
    muted_text(NO_ACCESS_MATCHES);
    ImGui::PopID();
    return;
  }
  const bool by_person = state.by == EffectiveBy::Person;
  // Counts the entries of the chosen view. The other list is not paged: it goes whole into each
  // card and fills its groups.
  const std::size_t total = by_person ? matches.rows.size() : matches.machines.size();
  const EffectivePaging paging = page_effective_items(total, state.shown_pages);
  CardContext context{state, inputs, users, rows};
  card([&](float width) {
    for (std::size_t i = 0; i < paging.shown; ++i) {
      if (i > 0) {
        draw_divider(width);
      }
      // Keeps the entries' items apart, since the group indices used as IDs inside start at 0
      // again in each entry.
      ImGui::PushID(static_cast<int>(i));
      if (by_person) {
        // The matches are indices, not objects: matches.rows points into rows and matches.machines
        // into inputs.machines. The full list of the other side goes along.
        draw_person_card(context, matches.rows[i], matches.machines);
      } else {
        draw_machine_card(context, inputs.machines[matches.machines[i]], matches.rows);
      }
      ImGui::PopID();
    }
  });
  if (paging.left > 0) {
    ImGui::Dummy(ImVec2(0, 4));
    if (kit::add_filled_button(kit::NO_ICON, fmt::format(fmt::runtime(SHOW_MORE_LEFT), paging.left),
                               kit::SECONDARY_BUTTON)
            .clicked) {
      // Paging was already worked out for this frame, so the further entries appear in the next
      // one.
      ++state.shown_pages;
    }
  }
  ImGui::PopID();
}

} // namespace quorvel::desktop
