// `quorvel_control run` as an operator starts it: a state folder of its own, a relay of this
// tree beside it on loopback, and SIGTERM as the service manager stops it.

#include "quorvel/control/testing/saved_addresses.h"

#include "quorvel/control/main/serving.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/base/testing/temp_folder.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control {
namespace {

using namespace std::chrono_literals;
using testing::saved_addresses_name;
using transport::testing::Program;

// Bounds for a program that hangs; a working one is done in a fraction of them.
constexpr std::chrono::milliseconds PROGRAM_LIMIT = 30s;

std::string built(std::string_view program) {
  return std::string(QUORVEL_BINARY_DIR) + "/" + std::string(program);
}

std::string control_program() {
  return built("quorvel-control/quorvel_control");
}

// Runs a command of the control program to its end and gives its standard output.
std::optional<std::string> command_output(const std::filesystem::path& state,
                                          std::vector<std::string> args) {
  args.insert(args.begin(), {control_program(), "--state-dir", state.string()});
  Program command(args);
  if (command.wait_at_most(PROGRAM_LIMIT) != std::optional<int>(0)) {
    ADD_FAILURE() << args[3] << ": " << command.err().text();
    return std::nullopt;
  }
  command.out().wait_for_end();
  return command.out().text();
}

TEST(ControlProgram, RunServesUntilSigtermAndLeavesTheDatabaseWhole) {
  base::testing::TempFolder folder;
  const std::filesystem::path state = folder.path() / "state";
  const std::filesystem::path db = state / "control.db";

  // Without a relay the node would wait for one before its banner.
  const std::uint16_t port = transport::testing::free_port();
  Program relay({built("quorvel-relay/quorvel_relay"), "--dev", "--hostname", "127.0.0.1",
                 "--http-bind", fmt::format("127.0.0.1:{}", port)});
  ASSERT_TRUE(relay.out().wait_for("use it with:", PROGRAM_LIMIT));
  const std::string relay_url = fmt::format("http://127.0.0.1:{}", port);
  ASSERT_TRUE(command_output(state, {"relay", "set", relay_url}));
  const std::optional<std::string> id_line = command_output(state, {"id"});
  ASSERT_TRUE(id_line);
  const crypto::EndpointId id = mesh::parse_endpoint_id(*id_line).value();
  std::vector<std::string> relays;
  {
    Store store = open_store(db).value();
    relays = get_relay_urls(store).value();
  }

  Program server({control_program(), "--state-dir", state.string(), "run"});
  const std::string banner = fmt::format("{}\n", fmt::join(banner_lines(id, db, relays), "\n"));
  ASSERT_TRUE(server.out().wait_for(banner, PROGRAM_LIMIT)) << server.out().text();
  EXPECT_TRUE(server.out().text().starts_with(banner)) << server.out().text();
  // The node reached its relay, and its first pass of saving addresses is done.
  ASSERT_TRUE(saved_addresses_name(db, relay_url));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_at_most(STOP_LIMIT), std::optional<int>(0));
  server.err().wait_for_end();
  EXPECT_EQ(server.err().text(), "");
  SQLite::Database file(db.string());
  EXPECT_EQ(file.execAndGet("PRAGMA integrity_check").getString(), "ok");

  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0);
}

} // namespace
} // namespace quorvel::control
