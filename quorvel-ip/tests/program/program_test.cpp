// Which events the shared log set-up lets through for each QUORVEL_LOG.

#include "quorvel/ip/program/program.h"

#include "quorvel/base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel::ip {
namespace {

using base::log::Level;

// Asks the logger whether a target and level are enabled instead of capturing output. The variable
// is unset again at the end, so later tests in the process don't inherit the last case's text.
TEST(LogSetUp, TheFilterIsTheVariablesOrTheDefaultForATextThatDoesNotRead) {
  const struct {
    // nullopt stands for an unset variable, not for an empty text.
    std::optional<std::string> variable;
    const char* target;
    Level level;
    bool passes;
  } cases[] = {
      {std::nullopt, "quorvel_network::service", Level::Info, true},
      {std::nullopt, "quorvel_network::service", Level::Debug, false},
      {std::nullopt, "quorvel_net::server", Level::Info, true},
      {std::nullopt, "quorvel_mesh::dns", Level::Info, true},
      {std::nullopt, "quorvel_ip::winsvc", Level::Warn, false},
      {std::nullopt, "quorvel_ip::winsvc", Level::Error, true},
      {std::nullopt, "quorvel_transport", Level::Warn, false},
      {"debug", "quorvel_transport", Level::Debug, true},
      {"debug", "quorvel_transport", Level::Trace, false},
      {"quorvel_network=debug", "quorvel_network::service", Level::Debug, true},
      {"quorvel_network=debug", "quorvel_mesh::dns", Level::Info, false},
      // One item that does not read: the default, quietly.
      {"quorvel_network=debug,(", "quorvel_network::service", Level::Debug, false},
      {"quorvel_network=debug,(", "quorvel_network::service", Level::Info, true},
      {"quorvel_network=debug,(", "quorvel_mesh::dns", Level::Info, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("unset") + " " + c.target);
    // Both branches are needed, as the environment outlives a case: setenv overwrites the earlier
    // text and unsetenv removes it.
    if (c.variable) {
      ::setenv("QUORVEL_LOG", c.variable->c_str(), 1);
    } else {
      ::unsetenv("QUORVEL_LOG");
    }
    // Runs after the environment is changed, once per case, and has to replace the filter of the
    // call before: "debug" lets quorvel_transport through at Debug, while the next text refuses
    // quorvel_mesh::dns even at Info.
    set_up_logging(LogPlace{});
    EXPECT_EQ(base::log::enabled(c.target, c.level), c.passes);
  }
  ::unsetenv("QUORVEL_LOG");
}

} // namespace
} // namespace quorvel::ip
