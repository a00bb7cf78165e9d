#pragma once
// systemd as the installer's tests see it: each unit's active state, moved by `start` and
// `stop`, and a clock that only the installer's pauses move, so that a slow stop takes no time.

#include "quorvel/net/install/services/system_units.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvel::net::testing {

class FakeSystemd final : public sys::ServiceControl {
public:
  base::Result<sys::CommandOutcome> systemctl(sys::ServiceScope,
                                              const std::vector<std::string>& arguments) override;

  // What UnitHost::sleep calls.
  void sleep(std::chrono::milliseconds pause) { now_ += pause; }

  std::vector<std::string> calls;
  std::map<std::string, std::string> active;
  // How long a unit takes to stop once asked.
  std::map<std::string, std::chrono::milliseconds> stop_takes;
  int looks = 0;

private:
  std::chrono::milliseconds now_{0};
  std::map<std::string, std::chrono::milliseconds> stop_done_;
};

} // namespace quorvel::net::testing
