/*
 * Runs command lines of the control program inside the test process and checks what they print,
 * store and record. AdminCommandsTest::run() puts the program's name and the fixture's state
 * folder before the given words, captures both output streams and returns them with the exit
 * status as one Outcome, so a whole result is compared at once. Tests prepare rows through the
 * fixture's database and look at them again after the command. The Duration tests need no store
 * and call parse_duration_secs() directly.
 */
#include "quorvel/control/admin_commands.h"

#include "network_fixture.h"

#include "quorvel/control/settings.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/saturating.h"
#include "quorvel/base/testing/scoped_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::OFFICE;

// What one command line did, as a person at the terminal sees it.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;

  // All three parts count, so a stray line on stderr fails even a command that ended with status
  // 0.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this through the namespace of Outcome and uses it to print both sides of a
// failed comparison, so it has to stay beside the type.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "status " << outcome.status << "\nstdout:\n"
      << outcome.out << "\nstderr:\n"
      << outcome.err;
}

// Each line runs as the program runs it: parsed, then carried out on a state folder holding the
// fixture's database, with the exit status the program would end with.
class AdminCommandsTest : public testing::NetworkStoreTest {
protected:
  Outcome run(std::vector<std::string> words) {
    words.insert(words.begin(), {"quorvel-control", "--state-dir", folder_.path().string()});
    // argv points into the strings of `words`, so `words` must not change between this loop and
    // the end of the command.
    std::vector<const char*> argv;
    for (const std::string& word : words) {
      argv.push_back(word.c_str());
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The capture is already on, so what the parser prints is caught as well. When parsing yields
    // nothing to run, its own exit status is the result.
    ParsedCommandLine parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    const int status = parsed.cli ? control_main(*parsed.cli) : parsed.exit_status;
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, std::move(out), std::move(err)};
  }

  std::vector<std::string> records() { return testing::control_records(db_); }

  // Keeps the variable cleared while a test runs, so a folder set in the surrounding shell cannot
  // play a part beside --state-dir.
  base::testing::ScopedEnv dir_{"QUORVEL_CONTROL_DIR", nullptr};
};

Outcome ok(std::string out) {
  return {0, std::move(out), ""};
}
// A failing command prints one line on stderr and nothing on stdout.
Outcome failed(std::string err) {
  return {1, "", "Error: " + err + "\n"};
}

TEST_F(AdminCommandsTest, ApproveLetsInAWaitingDeviceOnce) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  add_device(device_id(2), OFFICE, "phone", "client");
  add_device(device_id(3), HOME, "tablet", "client");
  // phone stays approved, so it stands for a device that was never waiting in this test.
  exec("UPDATE devices SET approved = 0 WHERE name IN ('laptop', 'tablet')");
  struct Case {
    std::vector<std::string> words;
    Outcome outcome;
  };
  // The order matters: the second line repeats the first, which has already let the laptop in.
  // tablet does wait, but in the home network, so the office does not find it; the last line
  // reaches it there by its id. "Office" shows that a network's name must match in case.
  const Case cases[] = {
      {{"approve", "office", "laptop"}, ok(fmt::format(DEVICE_APPROVED, "laptop") + "\n")},
      {{"approve", "office", "laptop"}, failed("laptop is not waiting for approval")},
      {{"approve", "office", "phone"}, failed("phone is not waiting for approval")},
      {{"approve", "office", "tablet"}, failed("device tablet not found")},
      {{"approve", "office", std::string(64, '0')},
       failed("device " + std::string(64, '0') + " not found")},
      {{"approve", "Office", "laptop"}, failed("network \"Office\" not found")},
      {{"approve", "home", device_id(3).to_string()},
       ok("approved tablet; it applies when the device connects again, or within 10 minutes\n")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.words), c.outcome) << fmt::format("{}", fmt::join(c.words, " "));
  }
  // Seven lines with two successes leave two records, so the refused ones wrote nothing.
  EXPECT_EQ(records(), (std::vector<std::string>{"approved device laptop with quorvel-control",
                                                 "approved device tablet with quorvel-control"}));
}

// The device waits as in the test above, and the signed rules alone make the difference; it must
// still be waiting afterwards.
TEST_F(AdminCommandsTest, ApprovingInANetworkWithSignedRulesIsRefused) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  exec("UPDATE devices SET approved = 0");
  sign_rules(OFFICE);
  Outcome outcome = run({"approve", "office", "laptop"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("Error: the rules of this network are signed"))
      << outcome.err;
  EXPECT_EQ(db_.execAndGet("SELECT approved FROM devices").getInt(), 0);
  EXPECT_TRUE(records().empty());
}

// Clearing is no error when there is no website, so the second clear prints the same as the first.
TEST_F(AdminCommandsTest, ConsoleShowAndClear) {
  EXPECT_EQ(run({"console", "show"}), ok("there is no website\n"));
  ASSERT_TRUE(set_console_settings(store_, Website{"https://console.example.com", "ab12"}));
  EXPECT_EQ(run({"console", "show"}), ok("website: https://console.example.com\nkey:     ab12\n"));
  EXPECT_EQ(run({"console", "clear"}), ok("there is no website any more\n"));
  EXPECT_EQ(get_console_settings(store_).value(), std::nullopt);
  EXPECT_EQ(run({"console", "show"}), ok("there is no website\n"));
  EXPECT_EQ(run({"console", "clear"}), ok("there is no website any more\n"));
}

TEST_F(AdminCommandsTest, UsageErrorsEndBeforeTheStoreIsTouched) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  exec("UPDATE devices SET approved = 0");
  // The second line names a waiting laptop and one word too many. Were the extra word ignored, the
  // laptop would be approved, and the look at the store below would show it.
  const std::vector<std::vector<std::string>> lines = {
      {"approve", "office"},
      {"approve", "office", "laptop", "phone"},
      {"console", "show", "extra"},
      {"console", "clear", "--force"},
  };
  for (const std::vector<std::string>& words : lines) {
    Outcome outcome = run(words);
    EXPECT_EQ(outcome.status, USAGE_EXIT_STATUS) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("Run with --help"), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(db_.execAndGet("SELECT approved FROM devices").getInt(), 0);
  EXPECT_EQ(count_rows("audit"), 0);
}

TEST(Duration, ReadsDigitsAndOneUnit) {
  struct Case {
    std::string text;
    std::uint64_t secs;
  };
  // A bare number is in seconds. 213503982334601 days are 18446744073709526400 seconds, which
  // still fits into 64 bits; one day more does not, so the result stays at the largest value
  // instead of wrapping round.
  const Case cases[] = {
      {"0", 0},
      {"90", 90},
      {"45s", 45},
      {"30m", 1800},
      {"12h", 43200},
      {"7d", 604800},
      {" \t24h\n", 86400},
      {"007m", 420},
      {"18446744073709551615", base::U64_MAX},
      {"18446744073709551615d", base::U64_MAX},
      {"213503982334601d", 213503982334601ull * 86400},
      {"213503982334602d", base::U64_MAX},
  };
  for (const Case& c : cases) {
    auto read = parse_duration_secs(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().chain_text();
    EXPECT_EQ(*read, c.secs) << c.text;
  }
}

TEST(Duration, RefusesEverythingElseNamingTheTrimmedText) {
  // Digits have to be ASCII, and the unit a single small letter directly after them. The last text
  // is one more than 64 bits hold: a number that cannot be read is refused, while a product that
  // is too large is capped.
  const std::vector<std::string> refused = {
      "",
      " ",
      "h",
      "1H",
      "1w",
      "-5m",
      "+5m",
      "1.5h",
      "1 h",
      "1hh",
      "1hm",
      "m5",
      "5mx",
      "0x10",
      "1e3",
      "١٢h",
      "5 m",
      "12h 3",
      "18446744073709551616",
  };
  for (const std::string& text : refused) {
    auto read = parse_duration_secs(text);
    ASSERT_FALSE(read) << text << " gave " << *read;
    EXPECT_TRUE(read.error().is(base::ErrorKind::InvalidInput));
    // The message holds the trimmed text, so "" and " " give the same one.
    EXPECT_EQ(read.error().chain_text(), fmt::format("invalid duration {} (try 30m, 12h or 7d)",
                                                     proto::trim_white_space(text)));
  }
}

} // namespace
} // namespace quorvel::control
