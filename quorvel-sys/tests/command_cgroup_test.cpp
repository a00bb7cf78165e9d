#include "quorvel/sys/command_cgroup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

// The id of a child that has ended and been reaped: a runner that is gone.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

// A child that waits until it is killed, moved into the group at `folder`.
pid_t waiting_process_in(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string id = std::to_string(child);
  const int fd = ::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, id.data(), id.size()), static_cast<ssize_t>(id.size()));
  ::close(fd);
  return child;
}

TEST(CommandCgroupSweep, EndsTheGroupsOfGoneRunnersAndKeepsTheLivingOnes) {
  // A group of this living process, as a runner of another agent would hold it.
  std::optional<CommandCgroup> living = CommandCgroup::make();
  if (!living) {
    GTEST_SKIP() << "this machine lets the tests make no cgroup";
  }
  const fs::path stale = *command_cgroup_of(ended_process());
  ASSERT_EQ(::mkdir(stale.c_str(), 0755), 0);
  const pid_t left_behind = waiting_process_in(stale);
  // A folder of the same prefix that names no process is not a runner's.
  const fs::path other = stale.parent_path() / (std::string(COMMAND_CGROUP_PREFIX) + "x1");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);

  EXPECT_GE(sweep_stale_command_cgroups(), 1U);

  EXPECT_FALSE(fs::exists(stale));
  int status = 0;
  ASSERT_EQ(::waitpid(left_behind, &status, 0), left_behind);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(fs::exists(fs::path(living->procs_file()).parent_path()));
  EXPECT_TRUE(fs::exists(other));
  ::rmdir(other.c_str());
}

} // namespace
} // namespace quorvel::sys
