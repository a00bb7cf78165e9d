/*
 * Checks the lines that tell, computer by computer, what a planned update would do.
 * describe_planned_updates turns each row of the plan into one line, in the order of the rows, and
 * adds a closing line when the plan carries an error about the newest release.
 */
#include "quorvel/mesh/website/wish_description.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

// The installed version is the same in each row, so the texts differ just by what the parameters
// set.
DeviceUpdateRow row(std::string name, std::optional<std::string> newest, bool online,
                    bool can_update) {
  DeviceUpdateRow made;
  made.name = std::move(name);
  made.version = "1.0 (build 1)";
  made.newest = std::move(newest);
  made.online = online;
  made.can_update = can_update;
  return made;
}

TEST(DescribePlannedUpdates, SaysPerComputerWhatTheUpdateWouldDo) {
  struct Case {
    std::string name;
    DeviceUpdateRow row;
    std::string want;
  };
  // Being offline is told instead of having nothing to update. An unknown newest version drops its
  // half of the sentence. A name of 100 letters is cut to 61 and three dots, 64 in all.
  const std::vector<Case> cases = {
      {"online with something to update", row("nas", "1.1 (build 2)", true, true),
       "nas has 1.0 (build 1), the newest is 1.1 (build 2)."},
      {"online and up to date", row("nas", "1.0 (build 1)", true, false),
       "nas has 1.0 (build 1), the newest is 1.0 (build 1). It has nothing to update."},
      {"offline", row("nas", "1.1 (build 2)", false, true),
       "nas has 1.0 (build 1), the newest is 1.1 (build 2). It is offline and updates when it is "
       "back."},
      {"the newest unknown", row("nas", std::nullopt, true, false),
       "nas has 1.0 (build 1). It has nothing to update."},
      {"a long name", row(std::string(100, 'n'), "1.1 (build 2)", true, true),
       std::string(61, 'n') + "... has 1.0 (build 1), the newest is 1.1 (build 2)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_planned_updates(UpdatePlan{{c.row}, std::nullopt}),
              std::vector<std::string>{c.want});
  }
}

TEST(DescribePlannedUpdates, EndsWithTheUnknownNewestRelease) {
  // Row b is offline with nothing to update, and the offline sentence wins. The error's own text
  // is not shown.
  const UpdatePlan plan{{row("a", std::nullopt, true, false), row("b", std::nullopt, false, false)},
                        "the update service does not answer"};
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(describe_planned_updates(plan),
            (std::vector<std::string>{"a has 1.0 (build 1). It has nothing to update.",
                                      "b has 1.0 (build 1). It is offline and updates when it is "
                                      "back.",
                                      "The newest release is not known now."}));
}

} // namespace
} // namespace quorvel::mesh
