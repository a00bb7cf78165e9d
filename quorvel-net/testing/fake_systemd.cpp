/*
 * Plays `systemctl` in memory: start and stop change a unit's state, and show reports it in
 * systemd's property format. Time is the fake's own `now_`, so slow stops need no real waiting.
 */
#include "quorvel/net/testing/fake_systemd.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel::net::testing {

base::Result<sys::CommandOutcome>
FakeSystemd::systemctl(sys::ServiceScope, const std::vector<std::string>& arguments) {
  // Needs at least one argument; the first is taken as the verb and the last as the unit.
  const std::string& verb = arguments.front();
  const std::string unit = arguments.back();
  if (verb == "show") {
    auto stopping = stop_done_.find(unit);
    // A slow stop finishes only when somebody looks. If it takes 5 seconds from second 10, a show
    // at 14 says deactivating and one at 15 inactive.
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
  // Show has returned by now, so looks are counted in `looks` and do not appear here.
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

} // namespace quorvel::net::testing
