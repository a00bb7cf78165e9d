/*
 * Tests stopping, removing and describing systemd services against a fake systemd and a temporary
 * unit folder. A test installs units through the fixture, sets how long a stop takes, and then
 * compares the recorded systemctl-like calls in order. The fake's state and call list last for a
 * whole test, so calls add up unless they are cleared.
 */
#include "quorvel/net/install/services/system_units.h"

#include "quorvel/net/testing/fake_systemd.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SystemUnits : public ::testing::Test {
protected:
  // Creating a service only reloads and enables it, without a start, so the active state is set by
  // hand; otherwise there would be nothing running to stop.
  void install(std::string_view name) {
    ASSERT_TRUE(create_or_update_service(
        host_, {.name = std::string(name), .description = "d", .program = "/usr/bin/true"}));
    systemd_.active[std::string(name) + ".service"] = "active";
  }
  base::testing::TempFolder folder_;
  testing::FakeSystemd systemd_;
  // Pauses go to the same fake that holds the stop times, so waiting and stopping share one clock.
  UnitHost host_{folder_.path(), systemd_, [this](std::chrono::milliseconds pause) {
                   systemd_.sleep(pause);
                 }};
};

TEST_F(SystemUnits, AStopIsWaitedForThirtySecondsAndNoLonger) {
  struct Case {
    std::chrono::milliseconds takes;
    bool stops;
  };
  // The two times lie on either side of the limit. The second round installs over the unit of the
  // first, which is why reload and enable appear twice in the calls below.
  for (const Case& c : {Case{29s, true}, Case{31s, false}}) {
    SCOPED_TRACE(c.takes.count());
    install(NET_SERVICE);
    systemd_.stop_takes["quorvel-net.service"] = c.takes;
    auto stopped = stop_services(host_, {NETWORK_SERVICE, NET_SERVICE});
    if (c.stops) {
      EXPECT_TRUE(stopped) << stopped.error().chain_text();
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().chain_text(), "stopping quorvel-net: the service does not stop");
    }
  }
  // The network service was never installed, so it was never asked to stop.
  EXPECT_EQ(systemd_.calls,
            (std::vector<std::string>{"daemon-reload", "enable quorvel-net.service",
                                      "stop quorvel-net.service", "daemon-reload",
                                      "enable quorvel-net.service", "stop quorvel-net.service"}));
}

TEST_F(SystemUnits, RemovingPassesOverWhatIsNotInstalledAndStatesSayWhichIsWhich) {
  install(NET_SERVICE);
  EXPECT_EQ(service_state_text(host_, NET_SERVICE), "Running");
  EXPECT_EQ(service_state_text(host_, NETWORK_SERVICE), "not installed");
  // Drops the reload and enable made by install, so that only the removal is compared.
  systemd_.calls.clear();
  ASSERT_TRUE(remove_services(host_, {NETWORK_SERVICE, NET_SERVICE}));
  EXPECT_EQ(systemd_.calls,
            (std::vector<std::string>{"stop quorvel-net.service", "disable quorvel-net.service",
                                      "daemon-reload"}));
  EXPECT_FALSE(fs::exists(folder_.path() / "quorvel-net.service"));
  EXPECT_EQ(service_state_text(host_, NET_SERVICE), "not installed");
}

} // namespace
} // namespace quorvel::net
