// The file requests as the agent serves them with this build's command services: Stat, List
// and Change answered from the file service, downloads and uploads served and audited, and a
// transfer that stops when the signed grants withdraw its permission.

#include "../agent_file_client.h"
#include "../agent_fixture.h"
#include "../file_text.h"

#include "quorvel/agent/trust/lost_permission.h"

#include "quorvel/mesh/agent_client/files/file_requests.h"

#include "quorvel/base/testing/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::AgentReply;
using proto::AuditEvent;
using proto::Permission;

using testing::read_text;

proto::Permissions permissions_of(std::initializer_list<Permission> list) {
  proto::Permissions permissions;
  for (Permission permission : list) {
    permissions.insert(permission);
  }
  return permissions;
}

class FileRequestsTest : public testing::AgentFixture {
protected:
  FileRequestsTest() {
    fs::create_directory(state_);
    fs::create_directory(home_);
    start_agent_with_files(home_, state_);
    grant({Permission::Read, Permission::Write, Permission::Exec});
  }

  void grant(std::initializer_list<Permission> list) {
    (void)agent_.trust->set_trust_control({{device_key_.id(), permissions_of(list)}});
  }

  template <class T> std::optional<T> run(asio::awaitable<T> task) {
    return transport::testing::run(io_, std::move(task));
  }

  asio::awaitable<base::Result<mesh::AgentExchange>> open() {
    return mesh::open_agent_exchange(target(), "opening");
  }

  base::testing::TempFolder folder_;
  const fs::path state_ = folder_.path() / "state";
  const fs::path home_ = folder_.path() / "home";
};

TEST_F(FileRequestsTest, StatListAndChangeAreAnsweredFromTheHomeFolder) {
  std::ofstream(home_ / "notes.txt") << "twelve bytes";

  auto stat = run(mesh::stat_agent_path(target(), "notes.txt", std::nullopt));
  ASSERT_TRUE(stat && *stat) << (stat ? stat->error().chain_text() : "hung");
  EXPECT_EQ((*stat)->size, 12u);

  proto::ChangeRequest folder{proto::ChangeRequest::NewFolder{"made"}};
  auto made = run(mesh::change_agent_files(target(), {folder}, std::nullopt));
  ASSERT_TRUE(made && *made) << (made ? made->error().chain_text() : "hung");
  EXPECT_TRUE(fs::is_directory(home_ / "made"));

  auto listing = run(mesh::list_agent_directory(target(), home_.string(), std::nullopt));
  ASSERT_TRUE(listing && *listing) << (listing ? listing->error().chain_text() : "hung");
  std::vector<std::string> names;
  for (const proto::DirEntry& entry : (*listing)->entries) {
    names.push_back(entry.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"made", "notes.txt"}));

  // The agent's own folder stays out of reach, and a change needs the write right.
  auto refused = run(mesh::stat_agent_path(target(), state_.string(), std::nullopt));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  grant({Permission::Read});
  proto::ChangeRequest removal{proto::ChangeRequest::Delete{"made"}};
  auto denied = run(mesh::change_agent_files(target(), {removal}, std::nullopt));
  ASSERT_TRUE(denied);
  ASSERT_FALSE(*denied);
  EXPECT_TRUE(fs::is_directory(home_ / "made"));
}

TEST_F(FileRequestsTest, DownloadsAndUploadsAreServedAndAudited) {
  std::ofstream(home_ / "photo.raw") << std::string(300000, 'p');
  auto read = run(mesh::read_agent_file(target(), "photo.raw", std::nullopt, 1 << 20));
  ASSERT_TRUE(read && *read && **read) << (read && !*read ? read->error().chain_text() : "");
  EXPECT_EQ((**read)->size(), 300000u);

  auto uploaded = run([this]() -> asio::awaitable<base::Result<AgentReply>> {
    auto exchange = co_await open();
    if (!exchange) {
      co_return exchange.error();
    }
    co_return co_await testing::upload_content(exchange->stream, "sent.txt", "from the laptop");
  }());
  ASSERT_TRUE(uploaded && *uploaded) << (uploaded ? uploaded->error().chain_text() : "hung");
  ASSERT_TRUE(std::holds_alternative<AgentReply::UploadDone>((*uploaded)->value));
  EXPECT_EQ(read_text(home_ / "sent.txt"), "from the laptop");

  ASSERT_TRUE(run_until([this] {
    return !audit_events<AuditEvent::Download>().empty() &&
           !audit_events<AuditEvent::Upload>().empty();
  }));
  const auto download = audit_events<AuditEvent::Download>().at(0);
  EXPECT_EQ(download.path, "photo.raw");
  const auto* sent = std::get_if<proto::Outcome::Ok>(&download.outcome.value);
  ASSERT_NE(sent, nullptr);
  EXPECT_NE(sent->detail.find("(300000 bytes, blake3 "), std::string::npos) << sent->detail;
  const auto upload = audit_events<AuditEvent::Upload>().at(0);
  EXPECT_EQ(upload.size, 15u);
  EXPECT_TRUE(std::holds_alternative<proto::Outcome::Ok>(upload.outcome.value));
}

// Each transfer is started and left waiting on the device; then its permission goes while the
// device keeps another right, so only the transfer ends.
TEST_F(FileRequestsTest, ATransferStopsWhenItsPermissionIsWithdrawn) {
  std::ofstream(home_ / "big.bin") << std::string(64 << 20, 'b');
  struct Case {
    proto::AgentCommand command;
    Permission withdrawn;
  };
  const std::vector<Case> cases = {
      {{proto::DownloadRequest{"big.bin", 0}}, Permission::Read},
      {{proto::UploadRequest{.path = "incoming.bin", .size = 1000}}, Permission::Write},
  };
  for (const Case& one : cases) {
    grant({Permission::Read, Permission::Write, Permission::Exec});
    std::optional<mesh::AgentExchange> exchange = started_exchange(one.command);
    ASSERT_TRUE(exchange);

    grant({one.withdrawn == Permission::Read ? Permission::Write : Permission::Read,
           Permission::Exec});
    const auto audited = [&] {
      return one.withdrawn == Permission::Read ? audit_events<AuditEvent::Download>().size()
                                               : audit_events<AuditEvent::Upload>().size();
    };
    ASSERT_TRUE(run_until([&] { return audited() == 1; }));
    const proto::Outcome outcome = one.withdrawn == Permission::Read
                                       ? audit_events<AuditEvent::Download>().at(0).outcome
                                       : audit_events<AuditEvent::Upload>().at(0).outcome;
    // The stream is reset without an answer: the transfer failed rather than being refused.
    EXPECT_EQ(outcome,
              (proto::Outcome{proto::Outcome::Failed{lost_permission_text(one.withdrawn)}}));

    // The device's stream was stopped by the agent; its connection still serves.
    EXPECT_TRUE(stream_was_reset(exchange->stream));
    auto info = ask(proto::AgentCommand{proto::AgentCommand::Info{}});
    EXPECT_TRUE(info) << info.error().chain_text();
  }
}

} // namespace
} // namespace quorvel::agent
