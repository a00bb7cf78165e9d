#pragma once
// The release tool of this build, `quorvel_control update ...`, as a person making releases
// runs it against the suite's control plane, with the tests' release key.

#include "control_plane_fixture.h"

#include "quorvel/control/main/command_line.h"
#include "quorvel/control/testing/release_key.h"

#include "quorvel/base/bytes.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::e2e {

struct ToolRan {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// `quorvel_control update ARGS...` with the test key in its variable unless `env` says otherwise.
inline ToolRan
run_release_tool(std::vector<std::string> args,
                 std::vector<std::string> env = {
                     fmt::format("{}={}", RELEASE_KEY_VARIABLE, testing::TEST_RELEASE_SECRET)}) {
  args.insert(args.begin(), {control_program(), "update"});
  Program program(args, env);
  ToolRan ran{program.wait_at_most(PROGRAM_LIMIT), {}, {}};
  program.out().wait_for_end();
  program.err().wait_for_end();
  ran.out = program.out().text();
  ran.err = program.err().text();
  return ran;
}

// Writes `bytes` as the installer file `path`; gives `path`.
inline std::filesystem::path write_installer(const std::filesystem::path& path,
                                             base::ByteView bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Publishes the installer `file` as build `build` of `target`, through the update service that
// `ticket` names.
inline ToolRan publish_release(const std::filesystem::path& file, std::string_view target,
                               std::uint64_t build, const std::string& ticket) {
  return run_release_tool({"publish", file.string(), "--target", std::string(target), "--build",
                           std::to_string(build), "--service", ticket});
}

} // namespace quorvel::control::e2e
