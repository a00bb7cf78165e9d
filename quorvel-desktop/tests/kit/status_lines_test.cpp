/*
 * Checks status lines: which sentence is written, in which colour, and which colour its dot has.
 * Plain text functions are compared directly, while drawn rows go through one headless frame per
 * case and are then searched by text and by colour. Tests that depend on local time run in a
 * fixture that fixes the process's time zone and puts the old one back afterwards.
 */
#include "quorvel/desktop/kit/status_lines.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// Builds a network from a literal; the address must be one that parses, as the result is
// dereferenced directly.
proto::Subnet subnet(const char* address, std::uint8_t length) {
  return {*base::IpAddress::parse(address), length};
}

TEST(StatusLines, TheReachabilityTextIsDecidedByTheFirstOpenWay) {
  struct Case {
    const char* what;
    std::vector<ConnectionWay> ways;
    std::string text;
  };
  // A way is seconds, nanoseconds, whether it is relayed and whether it is open. The order of the
  // list decides, not speed or directness: the relayed 20 ms wins over the direct 3 ms after it.
  // Milliseconds are cut, not rounded, so 2 s and 5'999'999 ns give 2000 + 5 = 2005.
  const Case cases[] = {
      {"relayed first, direct after",
       {{0, 20'700'000, true, true}, {0, 3'000'000, false, true}},
       "web-1: through a relay, 20 ms"},
      {"0.9999 s rounds down", {{0, 999'900'000, false, true}}, "web-1: direct, 999 ms"},
      {"seconds and nanoseconds", {{2, 5'999'999, false, true}}, "web-1: direct, 2005 ms"},
      {"a closed way first is skipped",
       {{0, 1'000'000, false, false}, {0, 42'000'000, true, true}},
       "web-1: through a relay, 42 ms"},
      {"no open way", {{0, 1'000'000, false, false}}, "web-1: no way open"},
      {"no ways at all", {}, "web-1: no way open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_reachability("web-1", c.ways), c.text);
  }
}

// Green needs the direct flag and no warning. The flag is passed apart from the list: when it is
// false the dot is amber even though relayed_then_direct holds an open direct way. The sentence
// still comes from the list, so a green dot can stand beside "through a relay".
TEST(StatusLines, TheReachabilityDotLooksAtTheDirectWayAndTheWarningsAlone) {
  const std::vector<ConnectionWay> relayed_then_direct = {{0, 20'700'000, true, true},
                                                          {0, 3'000'000, false, true}};
  const std::vector<std::string> none;
  const std::vector<std::string> warned = {"Traffic leaves through another VPN"};
  struct Case {
    bool direct_open;
    const std::vector<std::string>* warnings;
    const std::vector<ConnectionWay>* ways;
    Colour dot;
  };
  const std::vector<ConnectionWay> empty;
  const Case cases[] = {
      {true, &none, &relayed_then_direct, GREEN},
      {true, &warned, &relayed_then_direct, AMBER},
      {false, &none, &relayed_then_direct, AMBER},
      {false, &none, &empty, AMBER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.dot));
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    ui.frame([&] { add_reachability_line(c.direct_open, *c.warnings, *c.ways, "web-1"); });
    EXPECT_TRUE(ui.bounds_of(c.dot));
    EXPECT_FALSE(ui.bounds_of(c.dot == GREEN ? AMBER : GREEN));
    const auto text =
        ui.find_text(c.ways->empty() ? "web-1: no way open" : "web-1: through a relay, 20 ms");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->colour, TEXT);
  }
}

TEST(StatusLines, OnlyReachablePortsHaveAGreenDot) {
  struct Case {
    PortsState state;
    const char* text;
  };
  const Case cases[] = {
      {PortsState::Reachable, "Programs can reach it"},
      {PortsState::TakesNoConnections, "Takes no connections"},
      {PortsState::Offline, "Offline"},
      {PortsState::NotSetUp, "Not set up on that machine yet"},
      {PortsState::NoRule, "No rule lets you use its ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    ui.frame([&] { add_ports_state_row(c.state); });
    const auto text = ui.find_text(c.text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->colour, TEXT);
    // Reachable draws a green dot and no muted one, the other four states the reverse; the text
    // has the same colour in all five.
    const bool reachable = c.state == PortsState::Reachable;
    EXPECT_EQ(ui.bounds_of(GREEN).has_value(), reachable);
    EXPECT_EQ(ui.bounds_of(MUTED).has_value(), !reachable);
  }
}

// The local time of an instant, in a fixed zone so that the expected text is known.
class PresenceInZone : public ::testing::Test {
protected:
  // The old value is copied into a string before TZ is changed, because setenv may invalidate the
  // pointer that getenv gave.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) {
      saved_ = old;
    }
    setenv("TZ", "UTC+2", 1); // two hours behind UTC
    // Makes the C library take up the new TZ before a test converts a time.
    tzset();
  }
  // A TZ that wasn't set before is removed again rather than left as an empty string, which isn't
  // the same as unset. tzset follows here too, so later tests in the process get the old zone.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  std::optional<std::string> saved_;
};

// 2026-12-31 23:30 UTC.
constexpr std::int64_t SEEN_MS = 1'798'759'800'000;
constexpr std::int64_t NOW_MS = 1'798'763'400'000; // an hour later

// The zone moves 23:30 UTC back to 21:30 on the same day. The limit is the instant and not the
// local date: 0 is still written, though it falls in 1969 there, and -1 gives nothing.
TEST_F(PresenceInZone, TheMinuteIsWrittenInTheLocalZoneAndNothingBefore1970) {
  EXPECT_EQ(local_minute_text(SEEN_MS), "2026-12-31 21:30");
  EXPECT_EQ(local_minute_text(0), "1969-12-31 22:00");
  EXPECT_EQ(local_minute_text(-1), std::nullopt);
}

TEST_F(PresenceInZone, TheTimeInBracketsShowsOnlyForAnOfflineDeviceSeenSince1970) {
  struct Case {
    const char* what;
    bool online;
    std::optional<std::int64_t> seen;
    // Null where the wording isn't checked.
    const char* presence;
    std::optional<const char*> bracket;
    Colour dot;
  };
  const Case cases[] = {
      {"online, seen", true, SEEN_MS, "Online", std::nullopt, GREEN},
      {"offline, seen", false, SEEN_MS, nullptr, "(2026-12-31 21:30)", MUTED},
      {"never seen", false, std::nullopt, "Never connected", std::nullopt, MUTED},
      {"seen at a negative instant", false, -60'000, nullptr, std::nullopt, MUTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    ui.frame([&] { add_presence_row({c.online, c.seen}, NOW_MS); });
    if (c.presence != nullptr) {
      EXPECT_TRUE(ui.find_text(c.presence));
    }
    const auto texts = ui.texts();
    bool bracket_seen = false;
    // Brackets are recognised by their opening character, so an unexpected one is found whatever
    // time it holds.
    for (const auto& text : texts) {
      if (text.text.starts_with("(")) {
        bracket_seen = true;
        ASSERT_TRUE(c.bracket) << text.text;
        EXPECT_EQ(text.text, *c.bracket);
        EXPECT_EQ(text.colour, MUTED);
      }
    }
    // The loop checks only brackets that were drawn; this catches one that is missing.
    EXPECT_EQ(bracket_seen, c.bracket.has_value());
    EXPECT_TRUE(ui.bounds_of(c.dot));
  }
}

// A network of a single address, /32 in IPv4 or /128 in IPv6, is written without its length; the
// wider ones keep it, even /0. Having a reason is what turns the dot amber.
TEST(StatusLines, ANetworkBehindAMachineIsGreenWithoutAReasonAndWrittenInItsShortForm) {
  struct Case {
    proto::Subnet network;
    std::optional<std::string> reason;
    const char* shown;
  };
  const Case cases[] = {
      {subnet("10.1.2.3", 32), std::nullopt, "10.1.2.3"},
      {subnet("fd00::1", 128), std::nullopt, "fd00::1"},
      {subnet("0.0.0.0", 0), "Another route wins", "0.0.0.0/0"},
      {subnet("fd00:1::", 32), "Another route wins", "fd00:1::/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    ui.frame([&] { add_network_behind_line({"office", c.reason, c.network}); });
    const auto network = ui.find_text(c.shown);
    ASSERT_TRUE(network);
    EXPECT_EQ(network->colour, TEXT);
    const auto through = ui.find_text("through office");
    ASSERT_TRUE(through);
    EXPECT_EQ(through->colour, MUTED);
    EXPECT_TRUE(ui.bounds_of(c.reason ? AMBER : GREEN));
    EXPECT_FALSE(ui.bounds_of(c.reason ? GREEN : AMBER));
  }
}

// The sentence is the same in both runs and says 0 of 3, yet the empty list gives green, so the
// dot can't have been derived from the text.
TEST(StatusLines, TheSignatureDotFollowsTheListNotTheSentence) {
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"web-1"};
  for (const auto* list : {&none, &one}) {
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    ui.frame([&] { add_signature_check_line("0 of 3 machines check signatures.", *list); });
    EXPECT_TRUE(ui.find_text("0 of 3 machines check signatures."));
    EXPECT_TRUE(ui.bounds_of(list->empty() ? GREEN : AMBER));
    EXPECT_FALSE(ui.bounds_of(list->empty() ? AMBER : GREEN));
  }
}

TEST(StatusLines, TheNameCellIsAlways220PointsWideAndCutsALongName) {
  const std::string long_name(80, 'w');
  for (const std::string& name : {std::string("db"), long_name}) {
    SCOPED_TRACE(name);
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    float cell_left = 0;
    float after = 0;
    ui.frame([&] {
      cell_left = ImGui::GetCursorScreenPos().x;
      add_machine_name_cell(name);
      // Moves the cursor to the cell's right edge without spacing, so the difference is the width
      // the cell took, not the width of its text.
      ImGui::SameLine(0, 0);
      after = ImGui::GetCursorScreenPos().x;
    });
    EXPECT_FLOAT_EQ(after - cell_left, MACHINE_NAME_CELL_WIDTH);
    const auto texts = ui.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_LE(texts[0].max.x, cell_left + MACHINE_NAME_CELL_WIDTH + 0.5f);
    EXPECT_EQ(texts[0].colour, TEXT);
    if (name == long_name) {
      EXPECT_TRUE(texts[0].text.ends_with("\u2026")) << texts[0].text;
    } else {
      EXPECT_EQ(texts[0].text, "db");
    }
  }
}

TEST(StatusLines, EachLookDrawsItsColourAndTheWrappedOnesStayInTheirWidth) {
  const std::string sentence = "It offers to be an exit, and waits for an answer from an admin.";
  struct Case {
    LineLook look;
    Colour colour;
    bool wraps;
  };
  const Case cases[] = {
      {LineLook::Plain, TEXT, false},
      {LineLook::PlainWrapped, TEXT, true},
      {LineLook::Muted, MUTED, false},
      {LineLook::SmallMutedWrapped, MUTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.look));
    HeadlessUi ui;
    ui.use_app_style();
    ui.use_app_style(); // the theme's text colour is TEXT
    float right = 0;
    ui.frame([&] {
      ImGui::BeginChild("narrow", ImVec2(200, 300));
      // The child's right edge on the screen: its left plus the 200 it was given.
      right = ImGui::GetWindowPos().x + 200;
      add_status_line(AMBER, sentence, c.look);
      ImGui::EndChild();
    });
    const auto texts = ui.texts();
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) {
      EXPECT_EQ(text.colour, c.colour) << text.text;
      if (c.wraps) {
        EXPECT_LE(text.max.x, right + 1) << text.text;
      }
    }
    // The sentence is too long for 200 points, so a wrapping look must give several texts and the
    // others exactly one, which may run past the edge.
    EXPECT_EQ(texts.size() > 1, c.wraps);
    EXPECT_TRUE(ui.bounds_of(AMBER));
  }
}

} // namespace
} // namespace quorvel::desktop::kit
