/*
 * Tests the tab bar of the network page and the choice of the tab shown, first as plain functions
 * and then in frames drawn without a window. The role in the session decides which tabs are
 * offered, and the page keeps a tab that this role does not offer from being shown. A tab chosen
 * before the role is known waits inside the page until the role arrives or a click replaces it.
 * The page tests therefore change the session, draw some frames and read both the page's tab and
 * the texts on screen.
 */
#include "quorvel/desktop/network_page/network_page.h"
#include "quorvel/desktop/network_page/network_tabs.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// Copies the labels into strings of their own, so that a whole bar is compared at once, order
// included, and a mismatch prints readable names.
std::vector<std::string> labels(std::span<const NetworkTabItem> items) {
  std::vector<std::string> out;
  for (const NetworkTabItem& item : items) {
    out.emplace_back(item.label);
  }
  return out;
}

TEST(NetworkTabs, AnAdminsViewOffersSixTabsAnyOtherTwoAndAHiddenTabShowsThisComputer) {
  EXPECT_EQ(labels(offered_network_tabs(true)),
            (std::vector<std::string>{"This computer", "Map", "Joining", "Relays", "Names",
                                      "Who decides"}));
  EXPECT_EQ(labels(offered_network_tabs(false)),
            (std::vector<std::string>{"This computer", "Map"}));
  struct Case {
    NetworkTab current;
    bool admin;
    NetworkTab shown;
  };
  // A member has no Relays or Who decides tab, so both fall back to This computer, while Map is
  // offered to either role and stays. The last two rows show that an admin's choice is left as it
  // is.
  const Case cases[] = {
      {NetworkTab::Relays, false, NetworkTab::ThisComputer},
      {NetworkTab::WhoDecides, false, NetworkTab::ThisComputer},
      {NetworkTab::Map, false, NetworkTab::Map},
      {NetworkTab::Relays, true, NetworkTab::Relays},
      {NetworkTab::WhoDecides, true, NetworkTab::WhoDecides},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.current) << (c.admin ? " admin" : ""));
    EXPECT_EQ(shown_network_tab(c.current, c.admin), c.shown);
  }
  EXPECT_EQ(network_tab_item(NetworkTab::WhoDecides).description,
            "Whether the network's server or the admins' devices decide who may do what");
}

TEST(NetworkTabs, AClickOnAnotherTabMakesItCurrentAndOnTheCurrentOneChangesNothing) {
  testing::HeadlessUi ui(ImVec2(900, 200));
  // Without the app's style the text colours compared below would not be the ones the bar is meant
  // to have.
  ui.use_app_style();
  NetworkTab current = NetworkTab::Map;
  // Gets one entry for each time the bar is drawn. A click takes several draws, so the test counts
  // the true entries instead of looking at the last one.
  std::vector<bool> changes;
  const auto bar = [&] {
    // The bar writes the clicked tab into `current` and returns whether it changed it in this
    // draw.
    changes.push_back(show_network_tab_items(offered_network_tabs(true), current));
  };
  ui.frame(bar);
  EXPECT_EQ(ui.find_text("Map")->colour, kit::TEXT);
  EXPECT_EQ(ui.find_text("Relays")->colour, kit::MUTED);
  // Drops the entry of the plain frame, so that the counts below belong to the clicks.
  changes.clear();
  ASSERT_TRUE(ui.click_text("Map", bar));
  EXPECT_EQ(current, NetworkTab::Map);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), true), 0);
  ASSERT_TRUE(ui.click_text("Relays", bar));
  EXPECT_EQ(current, NetworkTab::Relays);
  // Exactly one draw may report the change. Reporting it again in later draws would make a caller
  // act twice on one click.
  EXPECT_EQ(std::count(changes.begin(), changes.end(), true), 1);
  // The new tab's colour is read from a frame that began with it as the current one.
  ui.frame(bar);
  EXPECT_EQ(ui.find_text("Relays")->colour, kit::TEXT);
}

// Holds what a page needs to be drawn. `io` comes first because `state` takes its executor, and
// `context` follows the three members it is built from. The session starts without a device, so
// the role is unknown until a test sets it.
struct NetworkPageUi {
  boost::asio::io_context io;
  AppState state{.runtime = io.get_executor(),
                 .repaint = [] {},
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  PageChoice shown{Page::Network, true};
  std::vector<Host> saved;
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  NetworkPage page;
  testing::HeadlessUi ui{ImVec2(1200, 800)};

  // The frame number goes up before each draw, so the page sees consecutive frames across calls.
  // Three draws leave room for a choice made in one frame to appear in the next.
  void frames() {
    ui.use_app_style();
    for (int i = 0; i < 3; ++i) {
      ++context.frame;
      ui.frame([&] { show_page(page, context); });
    }
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const testing::DrawnText& text : ui.texts()) {
      out.push_back(text.text);
    }
    return out;
  }
};

// The first half runs with no device in the session, which counts as not being an admin's: the
// page itself moves from Relays to This computer, and the tabs for admins are not drawn.
TEST(NetworkPage, TheHeaderDescribesTheTabShownAndAMembersViewFallsBackToThisComputer) {
  NetworkPageUi t;
  t.page.tab = NetworkTab::Relays;
  t.frames();
  EXPECT_EQ(t.page.tab, NetworkTab::ThisComputer);
  EXPECT_TRUE(t.shows("Network"));
  EXPECT_TRUE(
      t.shows("How this computer takes part in your network: who may reach it and what it uses"));
  EXPECT_TRUE(t.shows("Map"));
  for (const char* hidden : {"Joining", "Relays", "Names"}) {
    EXPECT_FALSE(t.shows(hidden)) << hidden;
  }

  proto::Device self;
  self.kind = proto::DeviceKind::Client;
  self.role = proto::MemberRole::Admin;
  t.state.session.this_device = self;
  t.page.tab = NetworkTab::WhoDecides;
  t.frames();
  EXPECT_EQ(t.page.tab, NetworkTab::WhoDecides);
  EXPECT_TRUE(
      t.shows("Whether the network's server or the admins' devices decide who may do what"));
  // This line comes from the tab's own body, which shows that the body is drawn and not a
  // placeholder under the right header.
  EXPECT_TRUE(t.shows("This device is not in a network."));
  EXPECT_FALSE(t.shows("Who decides is not in this build yet"));
  for (const char* tab : {"This computer", "Map", "Joining", "Relays", "Names"}) {
    EXPECT_TRUE(t.shows(tab)) << tab;
  }
}

// The Names page shows as the Network page at its Names tab, which draws its own body: its cards
// once the settings are there.
TEST(NetworkPage, TheNamesPageIsTheNamesTabDrawnWhole) {
  NetworkPageUi t;
  proto::Device self;
  self.kind = proto::DeviceKind::Client;
  self.role = proto::MemberRole::Admin;
  t.state.session.this_device = self;
  t.state.session.network_name = "Home Lab";
  t.shown.current = Page::Names;
  // Turns the Names page into the Network page with its Names tab, before a frame is drawn.
  settle_page(t.page, t.context);
  EXPECT_EQ(t.shown.current, Page::Network);
  EXPECT_EQ(t.page.tab, NetworkTab::Names);
  t.frames();
  EXPECT_FALSE(t.shows("Names is not in this build yet"));
  t.page.names.loader.set_value(proto::DnsState{1, {}});
  t.frames();
  // No domain is set in the loaded settings, so the card makes it from the network's name: "Home
  // Lab" becomes home-lab.
  EXPECT_TRUE(t.shows("home-lab.quorvel"));
  EXPECT_TRUE(t.shows("Your names"));
  // Looks through each drawn line, since a placeholder for a single card would not contain the
  // tab's name.
  for (const std::string& line : t.lines()) {
    EXPECT_EQ(line.find("is not in this build yet"), std::string::npos) << line;
  }
}

// The Names page opened at start, or an admin's tab asked for, comes before the session says
// what this device is: This computer shows meanwhile, and the chosen tab once the role is an
// admin's. A member's role drops it; a tab clicked meanwhile is the newer choice.
TEST(NetworkPage, ATabChosenBeforeTheRoleIsKnownShowsOnceTheRoleIsAnAdmins) {
  // The two descriptions stand in the page's header, so finding one on screen tells which tab is
  // drawn, apart from what the page's field says.
  const std::string this_computer =
      "How this computer takes part in your network: who may reach it and what it uses";
  const std::string names =
      "DNS for the computers of your network, while their private network is on";
  proto::Device admin;
  admin.kind = proto::DeviceKind::Client;
  admin.role = proto::MemberRole::Admin;
  proto::Device member = admin;
  member.role = proto::MemberRole::Member;

  {
    SCOPED_TRACE("the Names page at start, then an admin's role");
    NetworkPageUi t;
    t.shown.current = Page::Names;
    settle_page(t.page, t.context);
    t.frames();
    // The field already says This computer while the Names choice waits, so the field alone does
    // not tell what the page will show next.
    EXPECT_EQ(t.page.tab, NetworkTab::ThisComputer);
    EXPECT_TRUE(t.shows(this_computer));
    EXPECT_FALSE(t.shows("Names"));
    t.state.session.this_device = admin;
    t.frames();
    EXPECT_EQ(t.page.tab, NetworkTab::Names);
    EXPECT_TRUE(t.shows(names));
  }
  {
    SCOPED_TRACE("a tab asked for by command, then a member's role");
    NetworkPageUi t;
    command::ShowNetworkTab show{NetworkTab::Relays};
    take_command(t.page, show, t.context);
    t.frames();
    EXPECT_TRUE(t.shows(this_computer));
    t.state.session.this_device = member;
    // The role is known now and does not offer Relays, which settles the waiting choice.
    t.frames();
    EXPECT_EQ(t.page.tab, NetworkTab::ThisComputer);
    EXPECT_TRUE(t.shows(this_computer));
    // Dropped for good: an admin's role later does not bring it back.
    t.state.session.this_device = admin;
    t.frames();
    EXPECT_EQ(t.page.tab, NetworkTab::ThisComputer);
  }
  {
    SCOPED_TRACE("Map clicked while the tab waits");
    NetworkPageUi t;
    // Setting the field before the role is known counts as a choice that waits, just like the page
    // at start and the command.
    t.page.tab = NetworkTab::WhoDecides;
    t.frames();
    ASSERT_TRUE(t.ui.click_text("Map", [&] { show_page(t.page, t.context); }));
    t.state.session.this_device = admin;
    t.frames();
    // The click on Map has replaced the waiting choice, so the admin's role that comes afterwards
    // must not switch to Who decides.
    EXPECT_EQ(t.page.tab, NetworkTab::Map);
  }
}

} // namespace
} // namespace quorvel::desktop
