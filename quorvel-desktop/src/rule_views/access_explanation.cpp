/*
 * Explains why a device has the access it has to a machine. draw_access_explanation shows the
 * pair, the combined access from mesh::access_between, and below it the rules that
 * rules_naming_pair found for the two, or a note when there are none.
 */
#include "quorvel/desktop/rule_views/access_explanation.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/rule_text.h"

#include <fmt/format.h>

#include <imgui.h>

#include <map>

namespace quorvel::desktop {
namespace {

void text_line(std::string_view text) {
  // A string_view need not end in a null character, so the end is passed along.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

} // namespace

std::vector<NumberedRuleText> rules_naming_pair(std::span<const proto::Rule> access,
                                                std::span<const proto::PortRule> ports,
                                                const proto::Device& device,
                                                const proto::Device& machine,
                                                std::span<const proto::User> people) {
  // The map sorts by rule number, which mixes both kinds into one list: access rules 2 and 7 with
  // port rule 5 come out as 2, 5, 7. A rule must match both the device and the machine to be
  // listed.
  std::map<std::uint64_t, std::string> by_number;
  for (const proto::Rule& rule : access) {
    if (mesh::principal_matches(rule.spec.from, device) &&
        mesh::principal_matches(rule.spec.to, machine)) {
      by_number.insert_or_assign(rule.id, describe_access_rule(rule.spec, people));
    }
  }
  for (const proto::PortRule& rule : ports) {
    if (mesh::principal_matches(rule.spec.from, device) &&
        mesh::principal_matches(rule.spec.to, machine)) {
      by_number.insert_or_assign(rule.id, describe_port_rule(rule.spec, people));
    }
  }
  std::vector<NumberedRuleText> lines;
  lines.reserve(by_number.size());
  // Bound by non-const reference so the texts can be moved out; the map isn't read again.
  for (auto& [number, text] : by_number) {
    lines.push_back({number, std::move(text)});
  }
  return lines;
}

void draw_access_explanation(std::span<const proto::Rule> access,
                             std::span<const proto::PortRule> ports, const AccessRow& who,
                             const proto::Device& machine, std::span<const proto::User> people) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(ImGui::GetStyle().ItemSpacing.x, ACCESS_EXPLANATION_SPACING));
  // ImGui takes the wrap position in window coordinates, not as a width, so the cursor's x is
  // added. The wrap and the spacing must both be popped at the end, or they would carry over into
  // whatever is drawn next.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ACCESS_EXPLANATION_WIDTH);
  ImGui::BeginGroup();
  ImGui::PushFont(kit::kit_context().fonts().find(kit::BODY_SEMIBOLD_FONT).font);
  text_line(fmt::format(DEVICE_ON_MACHINE, who.label, machine.name));
  ImGui::PopFont();
  const mesh::EffectiveAccess reach = mesh::access_between(access, ports, who.device, machine);
  text_line(describe_access(reach.ports, reach.allow));
  const std::vector<NumberedRuleText> rules =
      rules_naming_pair(access, ports, who.device, machine, people);
  if (rules.empty()) {
    kit::add_muted_text(NO_RULE_FOR_BOTH);
  }
  for (const NumberedRuleText& rule : rules) {
    kit::add_muted_text(fmt::format(NUMBERED_RULE, rule.number, rule.text));
  }
  ImGui::EndGroup();
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
}

} // namespace quorvel::desktop
