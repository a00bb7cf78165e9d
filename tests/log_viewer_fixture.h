#pragma once
// What the log viewer's test and benchmark share: a network with a machine's real agent that a
// phone may read, and the reach the viewer's tasks take through that phone's node.

#include "running_agent_fixture.h"

#include "quorvel/desktop/logs/log_viewer.h"

namespace quorvel::control::e2e {

class LogViewerFixture : public RunningAgentTest {
protected:
  static constexpr std::uint8_t READ = 0x04;

  desktop::LogsReach reach(const Member& device) {
    return desktop::LogsReach{.runtime = io_.get_executor(),
                              .blocking = device.node.runtime.blocking,
                              .repaint = {},
                              .node = std::make_shared<desktop::NodeSlot>(device.node),
                              .key = device.key};
  }

  // The network "logs": its admin's laptop, the serving machine "nas" and a member "phone"
  // that found the machine and may read there. Null members when a step failed (the test has
  // failed then).
  struct ReadingPhone {
    TestDevice* admin = nullptr;
    Machine* machine = nullptr;
    Member* phone = nullptr;
  };
  ReadingPhone phone_reading_a_machine() {
    ReadingPhone reading;
    reading.admin = network_with_admin_laptop("logs");
    if (reading.admin == nullptr) {
      return {};
    }
    reading.machine = serving_machine("logs", "nas");
    if (reading.machine == nullptr) {
      return {};
    }
    reading.phone = joined(command({"key", "create", "logs"}).value(), "phone");
    if (reading.phone == nullptr || !finds(*reading.phone, *reading.machine)) {
      ADD_FAILURE() << "the phone did not join or find the machine";
      return {};
    }
    add_rule(*reading.admin, "phone", "nas", READ);
    if (!allows(*reading.machine, *reading.phone, READ)) {
      ADD_FAILURE() << reading.machine->agent->log();
      return {};
    }
    return reading;
  }
};

} // namespace quorvel::control::e2e
