// Logs and ClearLogs over the agent's offered files: the ends of the files by lines, files
// that are not there left out, and emptying.

#include "quorvel/agent/commands/log_requests.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::agent {
namespace {

TEST(LogRequests, ReadsTheLastLinesOfEachFileThatIsThere) {
  base::testing::TempFolder folder;
  std::ofstream(folder.path() / "agent.log") << "one\ntwo\nthree\n";
  std::ofstream(folder.path() / "net.log") << "only, unfinished";
  std::vector<sys::LogFile> files = {{"agent", folder.path() / "agent.log"},
                                     {"gone", folder.path() / "gone.log"},
                                     {"net", folder.path() / "net.log"}};
  struct Case {
    std::uint32_t count;
    std::string agent;
  };
  const Case cases[] = {{0, "three\n"},
                        {1, "three\n"},
                        {2, "two\nthree\n"},
                        {3, "one\ntwo\nthree\n"},
                        {5000, "one\ntwo\nthree\n"},
                        {4000000, "one\ntwo\nthree\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    proto::AgentReply reply = read_log_files(files, c.count);
    const auto* logs = std::get_if<proto::AgentReply::Logs>(&reply.value);
    ASSERT_NE(logs, nullptr);
    ASSERT_EQ(logs->files.size(), 2u);
    EXPECT_EQ(logs->files[0].name, "agent");
    EXPECT_EQ(logs->files[0].size, 14u);
    EXPECT_TRUE(logs->files[0].modified);
    EXPECT_EQ(logs->files[0].text, c.agent);
    EXPECT_EQ(logs->files[1].text, "only, unfinished");
  }
}

TEST(LogRequests, ClearingEmptiesTheFiles) {
  base::testing::TempFolder folder;
  std::ofstream(folder.path() / "agent.log") << "one\n";
  std::vector<sys::LogFile> files = {{"agent", folder.path() / "agent.log"}};
  proto::AgentReply reply = clear_log_files(files);
  EXPECT_EQ(reply, (proto::AgentReply{proto::AgentReply::LogsCleared{{"agent"}, {}}}));
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "agent.log"), 0u);
}

} // namespace
} // namespace quorvel::agent
