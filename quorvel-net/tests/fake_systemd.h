#pragma once
// systemd as the installer's tests see it: each unit's active state, moved by `start` and
// `stop`, and a clock that only the installer's pauses move, so that a slow stop takes no time.

#include "quorvel/net/services/system_units.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvel::net::testing {

class FakeSystemd final : public sys::ServiceControl {
public:
  base::Result<sys::CommandOutcome> systemctl(sys::ServiceScope,
                                              const std::vector<std::string>& arguments) override {
    const std::string& verb = arguments.front();
    const std::string unit = arguments.back();
    if (verb == "show") {
      auto stopping = stop_done_.find(unit);
      if (stopping != stop_done_.end() && now_ >= stopping->second) {
        active[unit] = "inactive";
        stop_done_.erase(stopping);
      }
      ++looks;
      auto state = active.find(unit);
      return sys::CommandOutcome{0,
                                 fmt::format("LoadState=loaded\nActiveState={}\n",
                                             state == active.end() ? "inactive" : state->second),
                                 ""};
    }
    calls.push_back(fmt::format("{}", fmt::join(arguments, " ")));
    if (verb == "start") {
      active[unit] = "active";
    } else if (verb == "stop") {
      auto takes = stop_takes.find(unit);
      if (takes != stop_takes.end()) {
        active[unit] = "deactivating";
        stop_done_[unit] = now_ + takes->second;
      } else {
        active[unit] = "inactive";
      }
    }
    return sys::CommandOutcome{};
  }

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
