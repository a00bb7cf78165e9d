#pragma once
// A network namespace of its own for a test's work: a thread moves into a new namespace
// (loopback up) and runs the work there, with every socket, device and program it makes. The
// namespace goes when the thread ends.

#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::sys::testing {

// Runs `work` in a new network namespace; the reason when it cannot (for GTEST_SKIP).
inline std::optional<std::string> in_new_network_namespace(const std::function<void()>& work) {
  std::optional<std::string> unavailable;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      unavailable = "cannot make a network namespace (needs root)";
      return;
    }
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0) {
      unavailable = "cannot bring loopback up with iproute2";
      return;
    }
    work();
  });
  worker.join();
  return unavailable;
}

// Whether the shell command `command` exits with 0; it runs in the calling thread's namespace.
inline bool run_here(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// What the shell command `command` printed, read as JSON (iproute2's `-j`); null when it
// failed, discarded when it is no JSON.
inline nlohmann::json json_output(const std::string& command) {
  auto output = base::testing::command_output(command);
  if (!output) {
    return nullptr;
  }
  return nlohmann::json::parse(std::string(output->begin(), output->end()), nullptr, false);
}

} // namespace quorvel::sys::testing
