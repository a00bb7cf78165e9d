// Hosts behind a machine as people type them, as the agent and the app read them.
#include "quorvel/proto/dns_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

// When ok is true, result is the normal form; otherwise it is the whole error text, so one column
// serves both outcomes.
struct Case {
  std::string typed;
  std::string result;
  bool ok;
};

TEST(ParseHostBehind, GivesTheNormalFormOrSaysWhyNotAsTyped) {
  // Outer blanks and brackets go first, nested brackets too, and a refusal quotes what is left: "
  // 1.2.3 " is reported as 1.2.3 and [[]] as nothing. The refusal of a device quotes the
  // lower-case name. It needs quorvel as a whole last label, so notquorvel passes. A label may
  // have 63 characters but not 64.
  const std::vector<Case> cases = {
      {"  10.0.0.5\t", "10.0.0.5", true},
      {"[FE80::0001]", "fe80::1", true},
      {"[[2001:DB8:0:0:0:0:0:1]]", "2001:db8::1", true},
      {"DB.Internal.", "db.internal", true},
      {"printer", "printer", true},
      {"127.0.0.1", "127.0.0.1", true},
      {" 1.2.3 ", "1.2.3 is neither a name nor an address", false},
      {"[10.0.0.300]", "10.0.0.300 is neither a name nor an address", false},
      {"010.0.0.1", "010.0.0.1 is neither a name nor an address", false},
      {"db internal", "db internal is neither a name nor an address", false},
      {"", " is neither a name nor an address", false},
      {"fe80::1%eth0", "fe80::1%eth0 is neither a name nor an address", false},
      {"Web.Office.Quorvel",
       "web.office.quorvel is a device of the network itself; use it directly, not behind a "
       "machine",
       false},
      {"quorvel",
       "quorvel is a device of the network itself; use it directly, not behind a machine", false},
      {"notquorvel", "notquorvel", true},
      {"[[]]", " is neither a name nor an address", false},
      {"caf\u00e9.example", "caf\u00e9.example is neither a name nor an address", false},
      {std::string(64, 'a') + ".example",
       std::string(64, 'a') + ".example is neither a name nor an address", false},
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example", true},
  };
  for (const Case& c : cases) {
    base::Result<std::string> parsed = parse_host_behind(c.typed);
    // Has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.typed;
    EXPECT_EQ(c.ok ? *parsed : parsed.error().chain_text(), c.result) << c.typed;
  }
}

} // namespace
} // namespace quorvel::proto
