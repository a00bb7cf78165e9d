#include "quorvel/desktop/dialogs/confirmation_bodies.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/rule_views/access_difference.h"

#include "quorvel/mesh/rules/rule_text.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

// The next item starts `points` under the last one, whatever the layout's spacing.
void space_under_last(float points) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + points);
}

// Only these seven bits are permissions.
constexpr std::uint8_t PERMISSION_BITS = 0x7F;

bool gives_something(std::span<const proto::RuleSpec> rules, const proto::Device& device,
                     const proto::Device& machine) {
  return std::any_of(rules.begin(), rules.end(), [&](const proto::RuleSpec& rule) {
    return (rule.allow.bits & PERMISSION_BITS) != 0 && mesh::principal_matches(rule.from, device) &&
           mesh::principal_matches(rule.to, machine);
  });
}

std::string joined_with_or(std::span<const std::string> texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) {
      joined += ", or ";
    }
    joined += text;
  }
  return joined;
}

} // namespace

std::vector<std::string> abilities_lost_by_change(const RuleChange& change) {
  return access_group_lines(access_difference_by_machine(change.rules_now, change.rules_after,
                                                         change.own_devices, change.machines));
}

std::vector<std::string> rule_change_losers(const RuleChange& change) {
  std::vector<std::string> names;
  for (const PersonAccess& person : people_access_differences(
           change.people, change.rules_now, change.rules_after, change.machines)) {
    names.push_back(person.name);
  }
  return names;
}

std::size_t machines_still_reached(const RuleChange& change) {
  return static_cast<std::size_t>(std::count_if(
      change.machines.begin(), change.machines.end(), [&](const proto::Device& machine) {
        return machine.kind == proto::DeviceKind::Agent &&
               std::any_of(change.own_devices.begin(), change.own_devices.end(),
                           [&](const proto::Device& device) {
                             return device.kind == proto::DeviceKind::Client &&
                                    device.status != proto::DeviceStatus::Expired &&
                                    gives_something(change.rules_after, device, machine);
                           });
      }));
}

void show_rule_change_body(const RuleChange& change, const std::function<void()>& row) {
  const float width =
      std::min(std::max(ImGui::GetContentRegionAvail().x, 0.0f), RULE_SENTENCE_MOST_WIDTH);
  kit::add_laid_out_label(paint_rule_sentence(change.sentence, width));
  space_under_last(4);

  const std::vector<std::string> lost = abilities_lost_by_change(change);
  if (!lost.empty()) {
    if (machines_still_reached(change) == 0) {
      kit::show_tinted_note(LOSE_EVERY_MACHINE, kit::RED);
    } else {
      kit::show_tinted_note(std::string(NO_LONGER_ABLE_TO) + joined_with_or(lost) + ".",
                            kit::AMBER);
    }
  }

  const std::vector<std::string> losers = rule_change_losers(change);
  if (!losers.empty()) {
    kit::add_colored_label(LOSES_ACCESS_AT_ONCE, kit::TEXT);
    kit::show_names_line(std::max(ImGui::GetContentRegionAvail().x, 1.0f), losers);
  } else if (lost.empty()) {
    kit::add_muted_label(NOBODY_LOSES_ANYTHING);
  }

  if (change.error) {
    kit::show_error_box(*change.error);
  }
  space_under_last(6);
  row();
}

kit::Response add_redirect_port_field(std::string& text) {
  return kit::add_labeled_text_field(REDIRECT_PORT, text, ANY_PORT);
}

kit::Response add_domain_hint_field(std::string& text) {
  return kit::add_labeled_text_field(DOMAIN_HINT, text, EXAMPLE_DOMAIN);
}

} // namespace quorvel::desktop
