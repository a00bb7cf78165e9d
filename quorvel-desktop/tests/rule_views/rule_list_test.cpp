/*
 * Draws the saved rules as rows, and the preview of a rule being written, in a headless UI, then
 * reads back the texts, their colours and the border lines. Both parts work on the same small
 * network: one person with a laptop and two tagged machines. Clicks on rows are followed into the
 * editor slots, and a stub callback stands in for working out what a new rule would grant.
 */
#include "quorvel/desktop/rule_views/rule_list.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using proto::Selector;
using testing::HeadlessUi;

Selector anyone() {
  return {Selector::Any{}};
}
Selector tagged(std::string tag) {
  return {Selector::Tag{std::move(tag)}};
}

// Ada with a laptop, and two machines tagged "prod".
SentenceContext small_network() {
  SentenceContext context;
  context.people = {{"#1", "Ada", proto::MemberRole::Admin}};
  proto::Device laptop;
  laptop.name = "ada-laptop";
  laptop.kind = proto::DeviceKind::Client;
  laptop.user = "#1";
  // The laptop is listed under its owner only, while the two machines go into `devices`. The
  // expected \"Now: Ada on web and db\" takes its names from these two lists.
  context.people_with_devices = {{"Ada", {laptop}}};
  for (const char* name : {"web", "db"}) {
    proto::Device machine;
    machine.name = name;
    machine.tags = {"prod"};
    context.devices.push_back(machine);
  }
  return context;
}

mesh::SubnetRuleSpec network_rule() {
  return {anyone(), {*proto::IpAddress::parse("10.1.2.0"), 24}, {{443, 443}}};
}

// The distinct rows of 1-point BORDER lines drawn.
std::size_t border_lines(const HeadlessUi& ui) {
  std::vector<float> tops;
  for (const ImDrawVert& v : ui.vertices_in(kit::BORDER)) {
    // Vertices on the same edge share exactly the same height, so plain equality is enough to
    // count that edge once.
    if (std::find(tops.begin(), tops.end(), v.pos.y) == tops.end()) {
      tops.push_back(v.pos.y);
    }
  }
  // A line contributes two heights, its upper and its lower edge. Two lines in different places
  // give four heights, and 4 / 2 = 2.
  return tops.size() / 2;
}

TEST(RuleRows, OnlyRowsAfterTheFirstHaveALineAbove) {
  HeadlessUi ui;
  const SentenceContext context = small_network();
  RuleGroups rules;
  EditorSlots slots;
  auto page = [&] {
    show_rule_rows(rules, context, slots);
  };
  // With no rules at all the list draws neither text nor lines.
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());
  EXPECT_EQ(border_lines(ui), 0u);

  // Without access rules the first port rule is the first row.
  rules.ports = {{7, {anyone(), tagged("prod"), {{22, 22}}}}};
  rules.networks = {{9, network_rule()}};
  ui.frame(page);
  EXPECT_EQ(border_lines(ui), 1u);
  const auto first_line = ui.find_text("Now: Ada on web and db");
  ASSERT_TRUE(first_line);
  EXPECT_EQ(ui.find_text("Now: Ada on web and db")->colour, kit::MUTED);
  // The network rule matches nobody through no approved network: its line is amber.
  const auto amber = ui.find_text("No approved network has this address now");
  ASSERT_TRUE(amber);
  EXPECT_EQ(amber->colour, kit::AMBER);
}

TEST(RuleRows, AClickedRowGoesIntoTheEditorSlotOfItsGroup) {
  HeadlessUi ui;
  const SentenceContext context = small_network();
  RuleGroups rules;
  // Access and port rules may carry the same key, here 3, so a row is identified by its group and
  // key together. Three rows give two lines between them.
  rules.access = {{3, {anyone(), anyone(), proto::ALL_PERMISSIONS}}};
  rules.ports = {{3, {anyone(), tagged("prod"), {{22, 22}}}}};
  rules.networks = {{9, network_rule()}};
  EditorSlots slots;
  auto page = [&] {
    show_rule_rows(rules, context, slots);
  };
  ui.frame(page);
  EXPECT_EQ(border_lines(ui), 2u);
  const auto network_line = ui.find_text("No approved network has this address now");
  ASSERT_TRUE(network_line);
  // Four points in from the corner of the text is inside the row, and the whole row reacts to the
  // click.
  ui.click({network_line->min.x + 4, network_line->min.y + 4}, page);
  EXPECT_FALSE(slots.access);
  // Port and network rules share one slot, which holds either kind as a variant; that is why the
  // network rule with key 9 arrives in `ports`.
  ASSERT_TRUE(slots.ports);
  EXPECT_EQ(slots.ports->key, 9u);
  ASSERT_TRUE(std::holds_alternative<mesh::SubnetRuleSpec>(slots.ports->rule));
  EXPECT_EQ(std::get<mesh::SubnetRuleSpec>(slots.ports->rule), network_rule());

  // The access rule with the same key as the port rule is its own row.
  const auto access_sentence = ui.find_text("do everything");
  ASSERT_TRUE(access_sentence);
  ui.click({access_sentence->min.x + 4, access_sentence->min.y + 4}, page);
  ASSERT_TRUE(slots.access);
  EXPECT_EQ(slots.access->key, 3u);
  EXPECT_EQ(slots.access->rule.allow, proto::ALL_PERMISSIONS);
  // Opening the access rule leaves the other slot alone, so key 9 is still there.
  EXPECT_EQ(slots.ports->key, 9u);
}

TEST(RulePreview, ShowsWhatTheRuleBeingWrittenSaysAndAdds) {
  HeadlessUi ui;
  const SentenceContext context = small_network();
  const std::vector<proto::RuleSpec> saved = {{anyone(), tagged("prod"), {0x01}}};
  std::vector<std::string> grants;
  std::size_t asked_with = 0;
  // Records how many rules it was asked about and returns whatever `grants` holds at that moment,
  // so the steps below can change the answer between frames.
  const NewGrants new_grants = [&](std::span<const proto::RuleSpec> rules) {
    asked_with = rules.size();
    return grants;
  };
  WrittenRule rule = IncompleteRule{"Choose who the rule is for"};
  auto page = [&] {
    show_rule_preview(rule, context, saved, new_grants);
  };

  ui.frame(page);
  EXPECT_EQ(ui.find_text("Choose who the rule is for")->colour, kit::MUTED);
  EXPECT_EQ(ui.texts().size(), 1u);

  rule = proto::RuleSpec{anyone(), tagged("prod"), {0x01}};
  ui.frame(page);
  // The callback gets the one saved rule and the one being written, 1 + 1 = 2. It returns no
  // grants, which leads to the amber line below.
  EXPECT_EQ(asked_with, 2u);
  EXPECT_EQ(ui.find_text("Now: Ada on web and db")->colour, kit::MUTED);
  EXPECT_EQ(ui.find_text("Changes nothing now: other rules already allow all of this.")->colour,
            kit::AMBER);

  grants = {"Ada can open shells on web"};
  // 0x03 adds the bit 0x02 to the 0x01 that the saved rule already allows. With a grant to report,
  // the heading and its lines replace the amber sentence.
  rule = proto::RuleSpec{anyone(), tagged("prod"), {0x03}};
  ui.frame(page);
  EXPECT_EQ(ui.find_text("New with this rule")->colour, kit::MUTED);
  EXPECT_TRUE(ui.find_text("Ada can open shells on web"));
  EXPECT_FALSE(ui.find_text("Changes nothing now: other rules already allow all of this."));

  // Cleared first, so that a 0 after the frame proves the callback was not asked: no machine is
  // tagged \"lab\".
  asked_with = 0;
  rule = proto::PortRuleSpec{anyone(), tagged("lab"), {{22, 22}}};
  ui.frame(page);
  EXPECT_EQ(ui.find_text("Matches no machine now.")->colour, kit::AMBER);
  EXPECT_EQ(asked_with, 0u);
}

TEST(RulePreview, AHostNameRuleWarnsAndHasNoNowLine) {
  HeadlessUi ui;
  const SentenceContext context = small_network();
  const WrittenRule rule = HostNameRule{{{443, 443}, {8000, 8100}}, "intranet.office.example"};
  float left = 0;
  ui.frame([&] {
    // The left edge is taken before the child window opens, as the texts are measured in screen
    // coordinates.
    left = ImGui::GetCursorScreenPos().x;
    ImGui::BeginChild("editor", ImVec2(420, 300));
    show_rule_preview(rule, context, {}, {});
    ImGui::EndChild();
  });
  EXPECT_TRUE(ui.find_text("Ports 443,8000-8100 of intranet.office.example"));
  bool now_line = false;
  bool note = false;
  for (const testing::DrawnText& text : ui.texts()) {
    now_line = now_line || text.text.starts_with("Now:");
    note =
        note || (text.text.starts_with("When you save, the machines") && text.colour == kit::MUTED);
    // The child is 420 wide, so long sentences must wrap inside it; the extra 1 allows for
    // rounding.
    EXPECT_LE(text.max.x, left + 420 + 1) << text.text;
  }
  EXPECT_FALSE(now_line);
  EXPECT_TRUE(note);
}

TEST(RulePreview, IsAtLeast58High) {
  HeadlessUi ui;
  const SentenceContext context = small_network();
  float height = 0;
  ui.frame([&] {
    show_rule_preview(IncompleteRule{"Choose a machine"}, context, {}, {});
    // ImGui reports the size of the last item drawn, so this must directly follow the preview.
    height = ImGui::GetItemRectSize().y;
  });
  EXPECT_GE(height, 58);
}

} // namespace
} // namespace quorvel::desktop
