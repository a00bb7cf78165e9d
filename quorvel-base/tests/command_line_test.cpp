/*
 * Checks the command line helpers built on CLI11: a validator for unsigned numbers, and command
 * groups with their help and usage texts. The validator answers with an empty string when it
 * accepts a text and may rewrite that text in place. The group test sets up an app, reads its
 * help, and then parses a line that must be refused.
 */
#include "quorvel/base/command_line.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorvel::base {
namespace {

TEST(CommandLine, UnsignedNumbersRefuseSignsAndValuesPastTheirType) {
  struct Case {
    std::string text;
    LeadingPlus plus;
    bool ok;
    std::string passed_on;
  } cases[] = {
      {"443", LeadingPlus::Refused, true, "443"}, {"65535", LeadingPlus::Refused, true, "65535"},
      {"65536", LeadingPlus::Refused, false, ""}, {"-1", LeadingPlus::Refused, false, ""},
      {"+1", LeadingPlus::Refused, false, ""},    {"", LeadingPlus::Refused, false, ""},
      {"12a", LeadingPlus::Refused, false, ""},   {"+0080", LeadingPlus::Taken, true, "80"},
      {"++1", LeadingPlus::Taken, false, ""},     {"+-1", LeadingPlus::Taken, false, ""},
      {"+", LeadingPlus::Taken, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CLI::Validator check = unsigned_number(std::numeric_limits<std::uint16_t>::max(), c.plus);
    // A copy, because the validator may change what it is given: with a leading plus allowed,
    // +0080 is passed on as 80.
    std::string text = c.text;
    const std::string refusal = check(text);
    EXPECT_EQ(refusal.empty(), c.ok) << refusal;
    if (c.ok) {
      EXPECT_EQ(text, c.passed_on);
    }
  }
}

TEST(CommandLine, GroupsAreListedByTheFirstParagraphAndNeedACommand) {
  CLI::App app{"test", "test"};
  // CLI11 hands the formatter and the failure message on to subcommands when they are created, so
  // both are set before the group is added.
  app.formatter(std::make_shared<CommandFormatter>());
  app.failure_message(usage_error);
  CLI::App* group =
      command_group(app, "subnet", "Offer networks.\n\nOnly after an admin says yes.");
  group->add_subcommand("list", "Show them");
  EXPECT_EQ(subcommand_named(app, "subnet"), group);
  EXPECT_EQ(subcommand_named(app, "exit"), nullptr);

  const std::string help = app.help();
  // The listing drops the full stop of the first paragraph and leaves out the second one.
  EXPECT_NE(help.find("Offer networks\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("admin"), std::string::npos) << help;

  // The first word is the program's name, so this parse names the group but no command in it.
  const char* words[] = {"test", "subnet"};
  try {
    app.parse(2, words);
    ADD_FAILURE() << "a group without its command was taken";
  } catch (const CLI::ParseError& error) {
    // The root app is passed in, yet the text must name the group at which the parse failed.
    const std::string shown = usage_error(&app, error);
    EXPECT_NE(shown.find("test subnet"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("Run with --help for more information.\n")) << shown;
  }
}

} // namespace
} // namespace quorvel::base
