#include "quorvel/base/log.h"

#include <gtest/gtest.h>

namespace quorvel::base::log {
namespace {

TEST(LogFilter, TargetLevelsCoverTheirChildren) {
  Filter filter = Filter::parse("error,quorvel_control=info,quorveld::shell=debug").value();
  struct Case {
    std::string_view target;
    Level level;
  } cases[] = {
      {"quorvel_control", Level::Info},   {"quorvel_control::watch", Level::Info},
      {"quorvel_controlx", Level::Error}, {"quorveld", Level::Error},
      {"quorveld::shell", Level::Debug},  {"quorveld::shell::pty", Level::Debug},
      {"quorvel_relay", Level::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(filter.level_for(c.target), c.level);
  }
  EXPECT_TRUE(filter.allows("quorvel_control::watch", Level::Warn));
  EXPECT_FALSE(filter.allows("quorvel_control::watch", Level::Debug));
}

TEST(LogFilter, MostSpecificTargetWinsWhateverTheOrder) {
  Filter filter = Filter::parse("quorveld::shell=trace, quorveld=warn").value();
  EXPECT_EQ(filter.level_for("quorveld::shell::pty"), Level::Trace);
  EXPECT_EQ(filter.level_for("quorveld::files"), Level::Warn);
}

TEST(LogFilter, BareTargetEnablesEverythingAndLaterItemsReplaceEarlier) {
  Filter filter = Filter::parse("quorvel_relay,info,quorvel_net=debug,quorvel_net=off").value();
  EXPECT_EQ(filter.level_for("quorvel_relay"), Level::Trace);
  EXPECT_EQ(filter.level_for("elsewhere"), Level::Info);
  EXPECT_FALSE(filter.allows("quorvel_net", Level::Error));
}

TEST(LogFilter, RefusesUnknownItems) {
  for (std::string_view text : {"quorvel=loud", "a b=info", "=info"}) {
    SCOPED_TRACE(text);
    Result<Filter> filter = Filter::parse(text);
    ASSERT_FALSE(filter);
    EXPECT_EQ(filter.error().kind(), ErrorKind::InvalidInput);
  }
}

} // namespace
} // namespace quorvel::base::log
