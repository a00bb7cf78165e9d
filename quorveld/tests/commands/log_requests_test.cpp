// Logs and ClearLogs over the agent's offered files: the ends of the files by lines, files
// that are not there left out, and emptying.

#include "quorvel/agent/commands/log_requests.h"

#include "quorvel/proto/codec.h"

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

// A user who owns an app's log swaps it for a link to the agent's own files once it was checked.
TEST(LogRequests, ReadsTheFileItCheckedNotALinkPutInItsPlace) {
  base::testing::TempFolder folder;
  std::filesystem::create_directories(folder.path() / "logs");
  const std::filesystem::path log = folder.path() / "logs" / "app.log";
  std::ofstream(log) << "app line\n";
  std::ofstream(folder.path() / "https.key") << "SECRET KEY\n";
  std::vector<sys::LogFile> files = {{"app", log}};
  proto::AgentReply reply = read_log_files(files, 10, [&] {
    std::filesystem::rename(log, folder.path() / "logs" / "aside.log");
    std::filesystem::create_symlink(folder.path() / "https.key", log);
  });
  const auto* logs = std::get_if<proto::AgentReply::Logs>(&reply.value);
  ASSERT_NE(logs, nullptr);
  ASSERT_EQ(logs->files.size(), 1u);
  EXPECT_EQ(logs->files[0].text, "app line\n");
}

TEST(LogRequests, BytesThatAreNoUtf8ReadAsReplacementCharactersAndTheAnswerEncodes) {
  base::testing::TempFolder folder;
  std::ofstream(folder.path() / "app.log") << "good\nbad \xff\xc3 end\n";
  std::ofstream(folder.path() / "agent.log") << "fine\n";
  std::vector<sys::LogFile> files = {{"app", folder.path() / "app.log"},
                                     {"agent", folder.path() / "agent.log"}};
  proto::AgentReply reply = read_log_files(files, 2);
  const auto* logs = std::get_if<proto::AgentReply::Logs>(&reply.value);
  ASSERT_NE(logs, nullptr);
  ASSERT_EQ(logs->files.size(), 2u);
  EXPECT_EQ(logs->files[0].text, "good\nbad \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  EXPECT_EQ(logs->files[0].size, 16u);
  auto encoded = proto::encode(reply);
  ASSERT_TRUE(encoded) << encoded.error().message();

  // A log of nothing but such bytes still answers with at most MAX_LOG_TEXT bytes.
  std::ofstream(folder.path() / "app.log") << std::string(MAX_LOG_TEXT + 10, '\xff');
  reply = read_log_files(files, 1);
  logs = std::get_if<proto::AgentReply::Logs>(&reply.value);
  ASSERT_NE(logs, nullptr);
  const std::string& text = logs->files[0].text;
  EXPECT_LE(text.size(), MAX_LOG_TEXT);
  EXPECT_GE(text.size(), MAX_LOG_TEXT - 2);
  EXPECT_TRUE(text.starts_with("\xEF\xBF\xBD"));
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
