/*
 * Runs whole control commands against a fresh temporary folder and checks what they leave on disk,
 * print or return as errors. One test calls prepare_context directly to look at the state folder
 * and the device key; elsewhere commands go through run_control_command on the fixture's own
 * io_context and thread pool. Results have two layers, an optional around a Result, so tests check
 * that the run ended before they look at how it ended.
 */
#include "quorvel/control/main/control_main.h"
#include "quorvel/control/main/release_client.h"

#include "quorvel/control/program/control_texts.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::control {
namespace {

class ControlMainTest : public ::testing::Test {
protected:
  std::optional<base::Result<void>> run(Cli cli) {
    return transport::testing::run(io_, run_control_command(cli, pool_, serve_));
  }

  base::testing::TempFolder folder_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  ServeRun serve_;
};

TEST_F(ControlMainTest, TheFirstCommandMakesTheFolderAndAKeyThatLasts) {
  // None of these nested folders exists yet, so the parents must be created along with the last
  // one.
  const std::filesystem::path state = folder_.path() / "a" / "b" / "control";
  auto first = prepare_context(Cli{state, IdCommand{}});
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->state_dir, state);
  EXPECT_EQ(first->db_path, state / "control.db");
  EXPECT_EQ(std::filesystem::status(state / mesh::DEVICE_KEY_FILE).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Another command on the same folder must load the stored key instead of making a new one; equal
  // ids show that.
  auto again = prepare_context(Cli{state, RunCommand{}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_key.id(), first->device_key.id());

  ::testing::internal::CaptureStdout();
  auto printed = run(Cli{state, IdCommand{}});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(printed && *printed);
  EXPECT_EQ(out, first->device_key.id().to_string() + "\n");
}

TEST_F(ControlMainTest, AFolderThatCannotBeMadeSaysWhich) {
  const std::filesystem::path file = folder_.path() / "file";
  // A regular file stands where a parent folder is needed, so creating file/state has to fail.
  std::ofstream(file) << "x";
  auto made = run(Cli{file / "state", IdCommand{}});
  ASSERT_TRUE(made);
  ASSERT_FALSE(*made);
  EXPECT_EQ(made->error().message(), fmt::format("creating {}", (file / "state").string()));
}

TEST_F(ControlMainTest, UpdateCommandsTouchNoStateFolder) {
  const std::filesystem::path state = folder_.path() / "never";
  // Both commands fail on the release key, and the check after the loop shows that this happens
  // without the state folder being made.
  for (const Command& command : std::vector<Command>{
           UpdatePublish{"f", "linux-x86_64", 1, "t", "k"}, UpdatePromote{1, "t", "k"}}) {
    auto ended = run(Cli{state, command});
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().chain_text(), NOT_A_RELEASE_KEY);
  }
  EXPECT_FALSE(std::filesystem::exists(state));
}

} // namespace
} // namespace quorvel::control
