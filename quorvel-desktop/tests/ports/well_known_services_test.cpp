/*
 * Checks how port numbers become labels, row titles and browser choices, then renders the quick
 * picks headlessly and clicks one. Both tests are table driven, and a trace names the failing
 * case.
 */
#include "quorvel/desktop/ports/well_known_services.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::desktop::ports {
namespace {

using testing::HeadlessUi;

TEST(WellKnownServices, NameTheRowsAndDecideTheirBrowserButton) {
  // A port without a known service, such as 9000, falls back to its bare number and still opens in
  // a browser over http.
  struct Case {
    std::uint16_t port;
    const char* label;
    const char* title;
    bool browser;
    const char* scheme;
  };
  const Case cases[] = {
      {9000, "9000", "Port 9000 of build-server", true, "http"},
      {3389, "3389 Remote Desktop", "Remote Desktop of build-server, port 3389", false, "http"},
      {5432, "5432 PostgreSQL", "PostgreSQL of build-server, port 5432", false, "http"},
      {443, "443 Web", "Web of build-server, port 443", true, "https"},
      {8443, "8443 Web", "Web of build-server, port 8443", true, "https"},
      {8080, "8080 Web", "Web of build-server, port 8080", true, "http"},
      {22, "22 SSH", "SSH of build-server, port 22", false, "http"},
      {27017, "27017 MongoDB", "MongoDB of build-server, port 27017", false, "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(quick_pick_label(c.port), c.label);
    EXPECT_EQ(port_row_title(c.port, "build-server"), c.title);
    EXPECT_EQ(opens_in_browser(c.port), c.browser);
    // The scheme is checked even for ports with no browser button, where http is expected.
    EXPECT_EQ(browser_scheme(c.port), c.scheme);
  }
}

TEST(WellKnownServices, QuickPicksShowTheFirstSixAndAClickReplacesThePort) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> labels;
  };
  // In the first case 8080 and 9000 fall beyond the limit of six. The second shows that duplicates
  // are kept, one button for each entry.
  const Case cases[] = {
      {"eight ports",
       {22, 80, 443, 3389, 5432, 3306, 8080, 9000},
       {"22 SSH", "80 Web", "443 Web", "3389 Remote Desktop", "5432 PostgreSQL", "3306 MySQL"}},
      {"the same port twice", {443, 443}, {"443 Web", "443 Web"}},
      {"a port without a service", {9000}, {"9000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new UI and starting text for each case keep one click from affecting the next.
    HeadlessUi ui;
    std::string port_text = "12345";
    auto page = [&] {
      show_port_quick_picks(c.ports, port_text);
    };
    ui.frame(page);
    std::vector<std::string> shown;
    // Includes the labels of the seventh and eighth ports, so showing too many picks makes the
    // comparison fail.
    for (const char* label : {"22 SSH", "80 Web", "443 Web", "3389 Remote Desktop",
                              "5432 PostgreSQL", "3306 MySQL", "8080 Web", "9000"}) {
      // Adds a label once per match, so 443 given twice yields two entries.
      for (std::size_t i = 0; i < ui.find_texts(label).size(); ++i) {
        shown.push_back(label);
      }
    }
    std::vector<std::string> want = c.labels;
    // Matches are collected in the probe list's order, not screen order, so both sides are sorted
    // and the comparison ignores position.
    std::sort(want.begin(), want.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, want);
    const auto first = ui.find_text(c.labels.front());
    ASSERT_TRUE(first);
    ui.click({first->min.x + 2, first->min.y + 2}, page);
    // The click must replace the text, not append: 12345 becomes 22 in the first case.
    EXPECT_EQ(port_text, std::to_string(c.ports.front()));
  }
}

} // namespace
} // namespace quorvel::desktop::ports
