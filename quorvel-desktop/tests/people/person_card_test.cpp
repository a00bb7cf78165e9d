/*
 * Checks a person's card in two ways: the summary and label texts by direct calls, and the
 * controls and sections by drawing them in a headless window and looking up the drawn texts,
 * colours and positions. The controls keep no open state of their own; they report what was asked
 * in a frame, and the caller updates its set of e-mails and passes the new state in next time.
 * Clicking needs an earlier frame, because the targets come from what was drawn.
 */
#include "quorvel/desktop/people/person_card.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/people/computer_row.h"
#include "quorvel/desktop/people/people_order.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::desktop::person_card_test {
namespace {

using testing::HeadlessUi;

constexpr std::uint64_t NOW_MS = 1'800'000'000'000;

// Every device was last seen 60'000 ms before `NOW_MS`, which is what the "1 min ago" text further
// down rests on. The hostname is copied into `name` before it is moved away.
proto::Device client(std::string hostname, bool online, std::uint8_t id) {
  proto::Device device;
  device.id = proto::EndpointId(proto::EndpointId::Array{id});
  device.name = hostname;
  device.kind = proto::DeviceKind::Client;
  device.info.hostname = std::move(hostname);
  device.info.os = "linux";
  device.online = online;
  device.last_seen_ms = NOW_MS - 60'000;
  return device;
}

TEST(PersonCard, TheDevicesSummaryCountsComputersOnlineByADeviceOtherThanTheCommandLine) {
  const proto::Device app = client("ada", true, 1);
  const proto::Device cli = client("bob-cli", true, 2);
  const proto::Device offline_app = client("bob", false, 3);
  struct Case {
    const char* name;
    std::vector<mesh::ComputerEntry> computers;
    const char* text;
  };
  // In the second case "bob-cli" is online, but the app on the same computer is not, so only Ada's
  // computer counts: 2 devices, 1 online. When the online count is 0 that part of the text is left
  // out, as the last case shows.
  const Case cases[] = {
      {"an online app", {{{&app}, "ada"}}, "1 device, 1 online"},
      {"a computer online only by its command line is not online",
       {{{&app}, "ada"}, {{&offline_app, &cli}, "bob"}},
       "2 devices, 1 online"},
      {"none online", {{{&offline_app, &cli}, "bob"}, {{&cli}, "bob-cli"}}, "2 devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(person_devices_text(c.computers.size(), online_computer_count(c.computers)), c.text);
  }
  // The last argument is the card's present state, while the label names what a click will do: a
  // closed card says "show", an open one "hide".
  EXPECT_EQ(devices_toggle_label("Ada", 2, 1, false), "Ada: 2 devices, 1 online, show");
  EXPECT_EQ(devices_toggle_label("Ada", 1, 0, true), "Ada: 1 device, hide");
  // A name of spaces alone labels the person by the e-mail.
  EXPECT_EQ(person_sort_label({"ada@example.com", "   "}), "ada@example.com");
}

TEST(PersonCard, TogglingTwiceRestoresTheCardAndCardsOfOneEmailTurnTogether) {
  // Bob's entry is there to show that toggling Ada adds and removes her e-mail alone. The e-mail
  // is the key, so two cards with the same one share their state.
  std::set<std::string> expanded = {"bob@example.com"};
  toggle_expanded_person(expanded, "ada@example.com");
  EXPECT_EQ(expanded, (std::set<std::string>{"ada@example.com", "bob@example.com"}));
  toggle_expanded_person(expanded, "ada@example.com");
  EXPECT_EQ(expanded, (std::set<std::string>{"bob@example.com"}));
}

TEST(PersonCard, APersonWithoutDevicesOffersANewInviteAndTheMenuOpensUnderItsButton) {
  HeadlessUi ui(ImVec2(700, 400));
  const proto::User person{"ada@example.com", "Ada"};
  PersonCardAsked asked;
  bool menu_drawn = false;
  const auto page = [&] {
    // `asked` is overwritten in each frame, so it holds the answer of the latest one and must be
    // read straight after the click. `menu_drawn` is only ever set, so it remembers a menu drawn
    // in any frame.
    asked = show_person_card_controls(person, {}, false, [&] {
      menu_drawn = true;
      ImGui::TextUnformatted("menu entries");
    });
  };
  ui.frame(page);
  const auto invite = ui.find_text("New invite");
  const auto none = ui.find_text("No device yet");
  ASSERT_TRUE(invite);
  ASSERT_TRUE(none);
  EXPECT_EQ(kit::to_string(none->colour), kit::to_string(kit::MUTED));
  EXPECT_GT(none->min.x, invite->max.x);
  EXPECT_FALSE(ui.find_text("1 device"));
  // The menu callback must not run while the menu is closed; this is checked before any click, as
  // the flag never goes back to false.
  EXPECT_FALSE(menu_drawn);

  ASSERT_TRUE(ui.click_text("New invite", page));
  EXPECT_EQ(asked, (PersonCardAsked{.toggle_open = false, .new_invite = true}));

  // The menu button is the first control, at the row's left.
  ui.click(ImVec2(ImGui::GetStyle().WindowPadding.x + 14, invite->min.y + 4), page);
  ui.frame(page);
  EXPECT_TRUE(menu_drawn);
  EXPECT_TRUE(ui.find_text("menu entries"));
}

TEST(PersonCard, TheDevicesToggleReportsItsClickAndShowsTheCardsState) {
  HeadlessUi ui(ImVec2(700, 400));
  const proto::User person{"ada@example.com", "Ada"};
  const proto::Device cli = client("ada-cli", true, 2);
  const proto::Device offline = client("ada", false, 1);
  const std::vector<mesh::ComputerEntry> computers = {{{&offline, &cli}, "ada"}, {{&cli}, "cli"}};
  std::set<std::string> expanded;
  // The state is read from the set before drawing and changed after it, so a click shows in the
  // next frame. This is the round trip a caller of the controls has to make.
  const auto page = [&] {
    const bool open = expanded.contains(person.email);
    if (show_person_card_controls(person, computers, open, [] {}).toggle_open) {
      toggle_expanded_person(expanded, person.email);
    }
  };
  ui.frame(page);
  const auto text = ui.find_text("2 devices");
  ASSERT_TRUE(text);
  EXPECT_EQ(kit::to_string(text->colour), kit::to_string(kit::MUTED));
  EXPECT_FALSE(ui.find_text("New invite"));
  // Nothing online: the dot is the dimmed grey, never green.
  EXPECT_TRUE(ui.vertices_in(kit::GREEN).empty());
  EXPECT_FALSE(ui.vertices_in(DIMMED_STATUS).empty());

  ASSERT_TRUE(ui.click_text("2 devices", page));
  EXPECT_TRUE(expanded.contains(person.email));
  ASSERT_TRUE(ui.click_text("2 devices", page));
  EXPECT_FALSE(expanded.contains(person.email));
}

TEST(PersonCard, TheSectionsStartWithTheirCaptionsAndTheComputersFollowInOrder) {
  HeadlessUi ui(ImVec2(700, 400));
  const proto::Device app = client("ada", true, 1);
  const proto::Device desk = client("desk", false, 3);
  const std::vector<mesh::ComputerEntry> computers = {{{&app}, "ada"}, {{&desk}, "desk"}};
  bool row_drawn = false;
  // Both sections are drawn in one frame so that their vertical positions can be compared:
  // caption, computers in the order given, then the access section, whose own content comes from
  // the callback.
  ui.frame([&] {
    show_person_devices_section(
        computers, nullptr, [](const mesh::ComputerEntry&, bool) {}, NOW_MS);
    show_person_access_section("Can use 2 machines", [&] { row_drawn = true; });
  });
  const auto caption = ui.find_text("Uses Quorvel on");
  const auto first = ui.find_text("ada");
  const auto second = ui.find_text("desk");
  const auto access = ui.find_text("Can use 2 machines");
  ASSERT_TRUE(caption && first && second && access);
  EXPECT_EQ(kit::to_string(caption->colour), kit::to_string(kit::MUTED));
  EXPECT_LT(caption->max.y, first->min.y);
  EXPECT_LT(first->max.y, second->min.y);
  EXPECT_LT(second->max.y, access->min.y);
  EXPECT_TRUE(row_drawn);

  // A person without computers has no such section.
  ui.frame([&] {
    show_person_devices_section({}, nullptr, [](const mesh::ComputerEntry&, bool) {}, NOW_MS);
  });
  EXPECT_FALSE(ui.find_text("Uses Quorvel on"));
}

TEST(PersonCard, TheConfirmationsListAndTheSearchFieldsShowTheirTexts) {
  HeadlessUi ui(ImVec2(700, 400));
  const std::vector<proto::Device> devices = {client("ada", true, 1), client("desk", false, 2)};
  std::string people_search;
  std::string access_search;
  ui.frame([&] {
    show_device_list(devices, NOW_MS);
    show_people_search_field(people_search);
    show_access_search_field(access_search);
  });
  const auto first = ui.find_text("ada");
  const auto second = ui.find_text("desk");
  ASSERT_TRUE(first && second);
  // One point of overlap is tolerated, so rows that touch still count as one below the other.
  EXPECT_GT(second->min.y, first->max.y - 1);
  // "Online" comes from "ada"; "desk" is offline and shows its age, 60'000 ms or 1 minute before
  // `NOW_MS`.
  EXPECT_TRUE(ui.find_text("Online"));
  EXPECT_TRUE(ui.find_text("Last seen 1 min ago"));
  EXPECT_TRUE(ui.find_text("Search name, email or device"));
  EXPECT_TRUE(ui.find_text("Find a person or machine"));
}

} // namespace
} // namespace quorvel::desktop::person_card_test
