// Administrator requests, transfers and runs on a real agent: what each answers and leaves in
// the audit log.

#include "../agent_fixture.h"

#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/dispatch/command_services.h"
#include "quorvel/agent/dispatch/transfer_streams.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AgentCommand;
using proto::AgentErrorCode;
using proto::AgentReply;
using proto::AuditEvent;
using proto::Outcome;
using transport::testing::run;
using Change = proto::ChangeRequest;

// What came back on one request's stream: the first answer and the run events after it.
struct Exchange {
  AgentReply answer;
  std::vector<proto::RunEvent> events;
};

asio::awaitable<base::Result<Exchange>> exchange_on(transport::Connection connection,
                                                    proto::AgentRequest request) {
  auto stream = co_await mesh::open_packed_stream(connection);
  if (!stream) {
    co_return std::move(stream.error());
  }
  if (auto sent = co_await proto::send_typed_message(stream->send, request); !sent) {
    co_return std::move(sent.error());
  }
  if (auto finished = co_await stream->send.finish(); !finished) {
    co_return std::move(finished.error());
  }
  auto answer = co_await proto::receive_typed_message<AgentReply>(stream->recv);
  if (!answer) {
    co_return std::move(answer.error());
  }
  Exchange exchange{std::move(*answer), {}};
  if (!std::holds_alternative<AgentReply::RunStarted>(exchange.answer.value)) {
    co_return exchange;
  }
  for (;;) {
    auto event = co_await proto::receive_typed_message<proto::RunEvent>(stream->recv);
    if (!event) {
      co_return exchange;
    }
    exchange.events.push_back(std::move(*event));
  }
}

class TransferStreamsTest : public testing::AgentFixture {
protected:
  base::Result<Exchange> exchange(AgentCommand command) {
    auto connection = connect(proto::AGENT_PACKED_PROTOCOL);
    if (!connection) {
      return std::move(connection.error());
    }
    auto got = run(io_, exchange_on(*connection, proto::AgentRequest{4, std::move(command)}));
    if (!got) {
      return base::Error("the exchange hung");
    }
    return std::move(*got);
  }
};

TEST_F(TransferStreamsTest, AdministratorRequestsAreRefusedAndAuditedAsTheirInnerOperation) {
  start_agent({device_key_.id()});
  using Admin = proto::AdminFileRequest;
  struct Case {
    std::string name;
    Admin request;
    proto::ErrorBody answer;
    AuditEvent record;
  };
  const std::string not_needed("Quorvel already has administrator rights on this machine");
  const Outcome refused{Outcome::Refused{"as administrator: " + not_needed}};
  const std::vector<Case> cases = {
      {"list",
       Admin{proto::ListRequest{"/etc"}},
       {AgentErrorCode::AdminUnavailable, not_needed},
       AuditEvent{AuditEvent::List{"/etc", refused}}},
      {"download",
       Admin{proto::DownloadRequest{"/etc/hosts", 7}},
       {AgentErrorCode::AdminUnavailable, not_needed},
       AuditEvent{AuditEvent::Download{"/etc/hosts", 7, refused}}},
      {"move",
       Admin{Change{Change::Move{"/a", "/b"}}},
       {AgentErrorCode::AdminUnavailable, not_needed},
       AuditEvent{AuditEvent::Exec{{"quorvel", "move", "/a", "/b"}, std::nullopt, refused}}},
      {"a relative path",
       Admin{proto::StatRequest{"etc"}},
       {AgentErrorCode::InvalidRequest, "etc: not an absolute path of this machine"},
       AuditEvent{AuditEvent::Stat{
           "etc", Outcome{Outcome::Refused{
                      "as administrator: etc: not an absolute path of this machine"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exchange(AgentCommand{AgentCommand::Admin{"password", c.request}});
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->answer, AgentReply{c.answer});
    EXPECT_EQ(audit_records().back().event, c.record);
  }

  // All sixteen slots busy: the seventeenth request is refused at once.
  std::vector<base::Permit> held;
  while (auto slot = agent_.admin_slots->try_take()) {
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(held.size(), ADMIN_SLOTS);
  auto busy = exchange(AgentCommand{AgentCommand::Admin{"", Admin{proto::ListRequest{"/"}}}});
  ASSERT_TRUE(busy) << busy.error().chain_text();
  EXPECT_EQ(busy->answer,
            (AgentReply{proto::ErrorBody{
                AgentErrorCode::Busy,
                "the agent is already busy with other requests as the administrator"}}));
}

TEST_F(TransferStreamsTest, ATransferLeavesOneRecordWithTheOutcomeOfTheFileService) {
  AgentServices services;
  services.serve_download = [](const Agent&, crypto::EndpointId, proto::DownloadRequest request,
                               AgentStream& stream) -> asio::awaitable<Outcome> {
    const AgentReply ready{AgentReply::DownloadReady{request.path, 3, request.offset}};
    (void)co_await proto::send_typed_message(stream.send, ready);
    (void)co_await stream.send.finish();
    co_return Outcome{
        Outcome::Failed{"stopped: this device lost the read permission on this machine"}};
  };
  start_agent({device_key_.id()}, std::move(services));
  auto download = exchange(AgentCommand{proto::DownloadRequest{"/srv/a", 2}});
  ASSERT_TRUE(download) << download.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<AgentReply::DownloadReady>(download->answer.value));
  const auto downloads = audit_events<AuditEvent::Download>();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0],
            (AuditEvent::Download{"/srv/a", 2,
                                  Outcome{Outcome::Failed{"stopped: this device lost the read "
                                                          "permission on this machine"}}}));

  // Without a file service the request is answered so, and still audited.
  auto upload = exchange(AgentCommand{proto::UploadRequest{"/srv/b", {}, 10}});
  ASSERT_TRUE(upload) << upload.error().chain_text();
  EXPECT_EQ(std::get<proto::ErrorBody>(upload->answer.value).code, AgentErrorCode::Unavailable);
  const auto uploads = audit_events<AuditEvent::Upload>();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/srv/b");
  EXPECT_EQ(uploads[0].size, 10u);
}

TEST_F(TransferStreamsTest, ARunStreamsBothOutputsAndEndsWithItsExitCode) {
  CommandContext pass;
  pass.blocking = &pool_;
  start_agent({device_key_.id()}, command_services(std::move(pass)));
  auto got = exchange(AgentCommand{AgentCommand::Run{"echo out; echo err >&2; exit 3", {}}});
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<AgentReply::RunStarted>(got->answer.value));
  std::string out;
  std::string err;
  std::optional<proto::RunEvent::Exit> exit;
  for (const proto::RunEvent& event : got->events) {
    if (const auto* piece = std::get_if<proto::RunEvent::Stdout>(&event.value)) {
      out.append(piece->bytes.begin(), piece->bytes.end());
    } else if (const auto* piece = std::get_if<proto::RunEvent::Stderr>(&event.value)) {
      err.append(piece->bytes.begin(), piece->bytes.end());
    } else if (const auto* end = std::get_if<proto::RunEvent::Exit>(&event.value)) {
      exit = *end;
    }
  }
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
}

} // namespace
} // namespace quorvel::agent
