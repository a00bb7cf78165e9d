/*
 * Draws saved rules as clickable rows and a live preview of a rule being written. Both paths build
 * a sentence from the rule and a line about what it matches, choosing the preview_of overload by
 * rule type. show_rule_rows passes its three groups through show_group to show_rule_row and puts a
 * clicked rule into the editor slots. show_rule_preview handles unfinished and host name rules
 * itself and sends the rest to show_checked_rule_preview.
 */
#include "quorvel/desktop/rule_views/rule_list.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "kit/control.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr float ROW_MARGIN_X = 16.0f;
constexpr float ROW_MARGIN_Y = 10.0f;
// Between the sentence and the preview line.
constexpr float PREVIEW_GAP = 4.0f;
constexpr float NEW_GRANT_SPACING = 4.0f;

constexpr kit::FontKey PREVIEW_FONT = kit::SMALL_FONT;

MatchPreview preview_of(const proto::RuleSpec& rule, const SentenceContext& context) {
  return rule_match_preview(context.people_with_devices, rule.from, context.devices, rule.to);
}
MatchPreview preview_of(const proto::PortRuleSpec& rule, const SentenceContext& context) {
  return rule_match_preview(context.people_with_devices, rule.from, context.devices, rule.to);
}
// A network rule's target is an address, not a device, so it is checked against the approved
// networks as well.
MatchPreview preview_of(const mesh::SubnetRuleSpec& rule, const SentenceContext& context) {
  return network_rule_preview(context.people_with_devices, rule.from, context.devices,
                              context.approved_networks, rule.to.address);
}

// `first` is shared by reference across the groups, so the dividing line is missing above just the
// very first row of the list, even when the leading groups are empty.
template <class Rule, class OnClick>
void show_group(std::string_view group, const std::vector<KeyedRule<Rule>>& rules,
                const SentenceContext& context, float width, bool& first, OnClick on_click) {
  // Row ids are built from the rule's key alone, so the group name is pushed to tell rule 7 under
  // "access" from rule 7 under "ports".
  ImGui::PushID(group.data(), group.data() + group.size());
  for (const KeyedRule<Rule>& keyed : rules) {
    const kit::TextLayout sentence = paint_rule_sentence(
        rule_sentence_parts(keyed.rule, context.people), width - RULE_SENTENCE_INSET);
    if (show_rule_row(first, keyed.key, sentence, preview_of(keyed.rule, context))) {
      on_click(keyed);
    }
    first = false;
  }
  ImGui::PopID();
}

void label(std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

// The sentence, the preview line and, for an access rule, what it adds.
template <class Rule>
void show_checked_rule_preview(const Rule& rule, const SentenceContext& context, float width,
                               std::span<const proto::RuleSpec> saved_access_rules,
                               const NewGrants& new_grants) {
  kit::add_laid_out_label(paint_rule_sentence(rule_sentence_parts(rule, context.people), width));
  const MatchPreview preview = preview_of(rule, context);
  // A rule that matches nothing ends here in amber, before any question of what it would add.
  if (!preview.matches) {
    kit::add_colored_label(fmt::format("{}.", preview.text), kit::AMBER);
    return;
  }
  kit::add_colored_label(preview.text, kit::MUTED);
  // This part must be compiled out for the other rule types, since they can't be pushed into a
  // vector of RuleSpec.
  if constexpr (std::is_same_v<Rule, proto::RuleSpec>) {
    // `new_grants` may be empty, in which case the preview stops at the match line.
    if (!new_grants) {
      return;
    }
    // The callback receives the full set as it would be after saving, with the new rule last. An
    // empty answer means the rule adds nothing to what is already granted.
    std::vector<proto::RuleSpec> rules(saved_access_rules.begin(), saved_access_rules.end());
    rules.push_back(rule);
    const std::vector<std::string> grants = new_grants(rules);
    if (grants.empty()) {
      kit::add_colored_label(CHANGES_NOTHING, kit::AMBER);
      return;
    }
    kit::add_colored_label(NEW_WITH_THIS_RULE, kit::MUTED);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, NEW_GRANT_SPACING));
    for (const std::string& grant : grants) {
      kit::add_colored_label(grant, kit::TEXT);
    }
    ImGui::PopStyleVar();
  }
}

} // namespace

// Draws one row and returns whether it was clicked. `sentence` must already be laid out to fit, as
// its size goes straight into the row's height.
bool show_rule_row(bool first, std::uint64_t key, const kit::TextLayout& sentence,
                   const MatchPreview& preview) {
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (!first) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 1));
    painter.AddRectFilled(at, ImVec2(at.x + width, at.y + 1), to_imgui(kit::BORDER));
  }
  const kit::TextSection line[] = {
      {preview.text, PREVIEW_FONT, preview.matches ? kit::MUTED : kit::AMBER}};
  const kit::TextLayout preview_layout = kit::layout_sections(line, width - 2 * ROW_MARGIN_X);
  // The control needs its size before anything is painted, so both texts are laid out first. A
  // sentence 20 high and a preview 14 high give 2 * 10 + 20 + 4 + 14 = 58.
  const float height = 2 * ROW_MARGIN_Y + sentence.size.y + PREVIEW_GAP + preview_layout.size.y;
  const auto [response, visible] = kit::detail::add_control(
      kit::detail::id_of(fmt::format("rule-{}", key)), ImVec2(width, height));
  // Painting is skipped for a row that isn't visible, but the control has already claimed its
  // height, so the rows below stay in place.
  if (visible) {
    kit::detail::paint_hover_background(painter, response);
    kit::detail::paint_focus_ring(painter, response);
    const ImVec2 text_at(response.min.x + ROW_MARGIN_X, response.min.y + ROW_MARGIN_Y);
    kit::paint_layout(painter, text_at, sentence);
    kit::paint_layout(painter, ImVec2(text_at.x, text_at.y + sentence.size.y + PREVIEW_GAP),
                      preview_layout);
    kit::detail::point_while_hovered(response);
  }
  return response.clicked;
}

// Clicks leave through `slots`: an access rule replaces slots.access, while port and network rules
// both go to slots.ports.
void show_rule_rows(const RuleGroups& rules, const SentenceContext& context, EditorSlots& slots) {
  const float width = ImGui::GetContentRegionAvail().x;
  // Rows touch; the lines between them divide them.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::BeginGroup();
  bool first = true;
  show_group("access", rules.access, context, width, first,
             [&](const KeyedRule<proto::RuleSpec>& keyed) { slots.access = keyed; });
  show_group("ports", rules.ports, context, width, first,
             [&](const KeyedRule<proto::PortRuleSpec>& keyed) {
               slots.ports.emplace(keyed.key, keyed.rule);
             });
  show_group("networks", rules.networks, context, width, first,
             [&](const KeyedRule<mesh::SubnetRuleSpec>& keyed) {
               slots.ports.emplace(keyed.key, keyed.rule);
             });
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void show_rule_preview(const WrittenRule& rule, const SentenceContext& context,
                       std::span<const proto::RuleSpec> saved_access_rules,
                       const NewGrants& new_grants) {
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  // The wrap position is relative to the window, unlike `start`, which is in screen coordinates.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width);
  // Overload resolution prefers the two exact handlers, so the generic one receives the remaining
  // rule types.
  std::visit(
      base::Overloaded{
          [](const IncompleteRule& incomplete) {
            kit::add_colored_label(incomplete.hint, kit::MUTED);
          },
          [](const HostNameRule& host) {
            label(fmt::format(HOST_RULE_PORTS, proto::format_port_ranges(host.ports), host.host));
            kit::add_colored_label(fmt::format(HOST_RULE_NOTE, host.host), kit::MUTED);
          },
          [&](const auto& checked) {
            show_checked_rule_preview(checked, context, width, saved_access_rules, new_grants);
          },
      },
      rule);
  ImGui::PopTextWrapPos();
  const float used = ImGui::GetCursorScreenPos().y - start.y;
  // Fills up to the minimum height, so short and long previews take the same room while typing.
  // With a minimum of 50 and 30 used it adds 20; a taller preview adds 0, as the max rules out a
  // negative size.
  ImGui::Dummy(ImVec2(width, std::max(RULE_PREVIEW_MIN_HEIGHT - used, 0.0f)));
  ImGui::EndGroup();
}

} // namespace quorvel::desktop
