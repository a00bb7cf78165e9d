// The Files and Machines pages' small requests against a test agent: what goes on the wire,
// how answers of the wrong kind and refusals read, and reading a small file whole against
// its size limit and its trailer.

#include "quorvel/mesh/agent_client/files/file_requests.h"

#include "../agent_client_fixture.h"

#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::AgentReply;
using testing::AgentCall;
using transport::testing::run;

// Adds nothing to the fixture: the tests use its io_, start_agent() and target() as they are. Each
// test starts one agent and runs its requests one after another against it, changing what the
// agent sends through shared pointers where the answers differ.
class FileRequestsTest : public testing::AgentClientFixture {};

// One operation, run against an agent that answers `answer`; its outcome as the chain text
// of its failure, or empty on success.
struct WireCase {
  const char* name;
  // The cases are built before the agent starts, so the target comes in as an argument when a case
  // runs.
  std::function<asio::awaitable<base::Result<void>>(AgentTarget)> operation;
  // Has to be of the kind the operation expects, since another kind would make it fail with
  // "unexpected response".
  AgentReply answer;
  // The request's body, hex.
  std::string body;
};

// Gives operations with different value types one signature, so that they fit the same
// std::function in a table of cases. On success the value is thrown away; on failure the error is
// moved on whole, so its chain text can still be compared.
template <class T>
asio::awaitable<base::Result<void>> drop_value(asio::awaitable<base::Result<T>> task) {
  // A Boost.Asio awaitable can only be moved and is awaited once, so `task` is used up here.
  auto done = co_await std::move(task);
  if (!done) {
    co_return std::move(done.error());
  }
  co_return base::ok();
}

// Compares the whole body in hex, so that a change to the order or the encoding of a field shows
// up here. What the operations return is not looked at beyond success.
TEST_F(FileRequestsTest, RequestsGoOnTheWireAsTheAgentReadsThem) {
  // The two answers only need to be of the right kind to let the operations succeed; drop_value()
  // discards their contents.
  const proto::FileStat stat{"/srv", proto::FileKind::Dir, 0, std::nullopt, std::nullopt};
  const proto::DirListing listing{"/srv", {}, false};
  const std::vector<WireCase> cases = {
      // 4, List, "/srv".
      {"listing", [](AgentTarget t) { return drop_value(list_agent_directory(t, "/srv", {})); },
       AgentReply{listing}, "0405042f737276"},
      // 4, Admin, "pw", FileRequest List, "/srv".
      {"listing as the administrator",
       [](AgentTarget t) { return drop_value(list_agent_directory(t, "/srv", "pw")); },
       AgentReply{listing},
       "04080270770104"
       "2f737276"},
      // 4, Stat, "/srv".
      {"facts", [](AgentTarget t) { return drop_value(stat_agent_path(t, "/srv", {})); },
       AgentReply{stat}, "0404042f737276"},
      // 4, KeepAwake, none.
      {"keep-awake state",
       [](AgentTarget t) { return drop_value(set_machine_keep_awake(t, std::nullopt)); },
       AgentReply{proto::AwakeState{false, std::nullopt}}, "040900"},
      // 4, KeepAwake, some(true).
      {"keep awake", [](AgentTarget t) { return drop_value(set_machine_keep_awake(t, true)); },
       AgentReply{proto::AwakeState{true, std::nullopt}}, "04090101"},
      // 4, Admin, "pw", FileRequest Change, Delete "/x".
      {"change as the administrator",
       [](AgentTarget t) {
         return drop_value(change_agent_files(
             t, proto::AdminFileRequest{proto::ChangeRequest{proto::ChangeRequest::Delete{"/x"}}},
             "pw"));
       },
       AgentReply{AgentReply::Changed{"deleted"}},
       "0408027077040202"
       "2f78"},
      // 4, Change, Delete "/x".
      {"change",
       [](AgentTarget t) {
         // The same request value as in the case before, but without a password: the body then has
         // no Admin part and goes from the leading 4 straight to the change.
         return drop_value(change_agent_files(
             t, proto::AdminFileRequest{proto::ChangeRequest{proto::ChangeRequest::Delete{"/x"}}},
             std::nullopt));
       },
       AgentReply{AgentReply::Changed{"deleted"}}, "040c02022f78"},
  };
  // Shared with the agent's handler, which is started once for all cases: the loop puts each
  // case's answer here before it runs the operation.
  auto answer = std::make_shared<AgentReply>();
  auto bodies = std::make_shared<std::vector<std::string>>();
  start_agent([answer, bodies](AgentCall call) -> asio::awaitable<void> {
    // Recorded before the answer goes out, so the body is there by the time the operation returns.
    bodies->push_back(base::to_hex(call.body));
    (void)co_await testing::answer_and_finish(call.stream, *answer);
  });
  for (const WireCase& each : cases) {
    SCOPED_TRACE(each.name);
    *answer = each.answer;
    // Without this the count below would take in the requests of earlier cases.
    bodies->clear();
    auto done = run(io_, each.operation(target()));
    // Two results lie inside each other: the outer one is run()'s, the inner one the operation's.
    // The inner one may be read only when the outer one holds.
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << done->error().chain_text();
    // One operation makes exactly one request. The ASSERT also keeps front() off an empty vector.
    ASSERT_EQ(bodies->size(), 1u);
    EXPECT_EQ(bodies->front(), each.body);
  }
}

TEST_F(FileRequestsTest, AnswersOfTheWrongKindAndRefusalsAreErrors) {
  auto answer = std::make_shared<AgentReply>();
  start_agent([answer](AgentCall call) -> asio::awaitable<void> {
    (void)co_await testing::answer_and_finish(call.stream, *answer);
  });

  *answer =
      AgentReply{proto::FileStat{"/srv", proto::FileKind::Dir, 0, std::nullopt, std::nullopt}};
  auto listed = run(io_, list_agent_directory(target(), "/srv", {}));
  ASSERT_TRUE(listed && !*listed);
  // The text shows the answer that came, here the facts of "/srv" where a listing was asked for.
  EXPECT_EQ(listed->error().chain_text(),
            "unexpected response: " + proto::debug_text(answer->value));

  const proto::ErrorBody refusal{proto::AgentErrorCode::AdminPassword, "wrong password"};
  *answer = AgentReply{refusal};
  auto stat = run(io_, stat_agent_path(target(), "/srv", "guess"));
  ASSERT_TRUE(stat && !*stat);
  // The agent's message is the whole text, with no context in front of it.
  EXPECT_EQ(stat->error().chain_text(), "wrong password");
  // The error also carries the agent's body itself, so a caller can go by its code instead of the
  // text. The pointer is checked first because the next line reads through it.
  ASSERT_NE(stat->error().reason<proto::ErrorBody>(), nullptr);
  EXPECT_EQ(*stat->error().reason<proto::ErrorBody>(), refusal);
}

// The agent reads the request and finishes the stream without a frame, as one from before the
// request does.
TEST_F(FileRequestsTest, AFileRequestLeftUnansweredNamesTheAgentTooOldForIt) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<base::Result<void>>(AgentTarget)> operation;
    // The whole text of the failure.
    std::string failure;
  };
  // Expected wherever a password is given: there the silence is put down to the request as the
  // administrator, whatever file request is inside it.
  const std::string for_admin = "the agent is too old to open files as the administrator";
  const proto::AdminFileRequest new_folder{
      proto::ChangeRequest{proto::ChangeRequest::NewFolder{"/srv/new"}}};
  const std::vector<Case> cases = {
      {"listing as the administrator",
       [](AgentTarget t) { return drop_value(list_agent_directory(t, "/srv", "pw")); }, for_admin},
      {"facts as the administrator",
       [](AgentTarget t) { return drop_value(stat_agent_path(t, "/srv", "pw")); }, for_admin},
      {"reading a file as the administrator",
       [](AgentTarget t) {
         return drop_value(read_agent_file(t, "/etc/motd", "pw", FILES_PAGE_READ_LIMIT));
       },
       for_admin},
      {"a change",
       [new_folder](AgentTarget t) { return drop_value(change_agent_files(t, new_folder, {})); },
       "the agent is too old for this; update Quorvel there"},
      {"a change as the administrator",
       [new_folder](AgentTarget t) { return drop_value(change_agent_files(t, new_folder, "pw")); },
       for_admin},
      // Every agent knows these, so a silent one is a broken exchange, not an old agent.
      {"listing", [](AgentTarget t) { return drop_value(list_agent_directory(t, "/srv", {})); },
       "reading response: stream i/o: early eof"},
      {"reading a file",
       [](AgentTarget t) {
         // The same read as further up but without a password, and the same silence is now an i/o
         // error: what was asked decides how the silence is read.
         return drop_value(read_agent_file(t, "/etc/motd", {}, FILES_PAGE_READ_LIMIT));
       },
       "reading response: stream i/o: early eof"},
  };
  // Ends the answer's direction cleanly with nothing in it, which the client meets as an early end
  // before the first frame.
  start_agent(
      [](AgentCall call) -> asio::awaitable<void> { (void)co_await call.stream.send.finish(); });
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto done = run(io_, each.operation(target()));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().chain_text(), each.failure);
  }
}

// One download and its expected outcome, of three kinds: the bytes, none because the file is over
// the limit, or a failure. Being over the limit is not a failure, so that case has `read` false
// and `failure` empty.
struct ReadCase {
  const char* name;
  std::size_t size;
  // Inclusive: with 16, a file of 16 bytes is read and one of 17 gives none.
  std::uint64_t limit;
  testing::DownloadScript script;
  // The bytes read; none for a file over the limit.
  bool read;
  // The failure's whole text; empty for success.
  std::string failure;
};

TEST_F(FileRequestsTest, ASmallFileIsReadWholeWithinItsLimitAndChecked) {
  const proto::Digest32 wrong{};
  const std::vector<ReadCase> cases = {
      {"empty file", 0, 16, {}, true, ""},
      {"exactly the limit", 16, 16, {}, true, ""},
      {"one byte over", 17, 16, {}, false, ""},
      {"trailer that does not match",
       8,
       16,
       {.trailer = wrong},
       false,
       std::string(FILE_CHANGED_TEXT)},
      {"stream cut in the data", 16, 16, {.cut_at = 4}, false, "reading the file: "},
  };
  auto content = std::make_shared<base::Bytes>();
  auto script = std::make_shared<testing::DownloadScript>();
  // The handler looks at *content and *script when a download comes in, so the loop sets both
  // before it asks for the file. The agent is kept to see how its connection closed.
  auto& agent = start_agent([content, script](AgentCall call) -> asio::awaitable<void> {
    co_await testing::serve_download(std::move(call), *content, *script);
  });
  for (const ReadCase& each : cases) {
    SCOPED_TRACE(each.name);
    *content = testing::random_bytes(each.size, static_cast<std::uint32_t>(each.size));
    *script = each.script;
    auto read = run(io_, read_agent_file(target(), "/etc/motd", {}, each.limit));
    ASSERT_TRUE(read);
    // Only the start of the text is compared, as the table leaves open what follows "reading the
    // file: ". Every text starts with an empty string, so success needs a branch of its own.
    if (!each.failure.empty()) {
      ASSERT_FALSE(*read);
      EXPECT_TRUE(read->error().chain_text().starts_with(each.failure))
          << read->error().chain_text();
      // How the connection ends after a failure is not checked; the check below is for the two
      // outcomes that succeed.
      continue;
    }
    ASSERT_TRUE(*read) << read->error().chain_text();
    if (!each.read) {
      // The three layers are run()'s result, the operation's result and the optional bytes; here
      // the last one is empty.
      EXPECT_FALSE(**read);
    } else {
      ASSERT_TRUE(**read);
      EXPECT_EQ(***read, *content);
    }
    // Read or too large, the connection ends with "done".
    auto closed = run(io_, agent.last_connection_closed());
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ((*closed)->reason, proto::CLOSE_DONE.reason);
  }
}

} // namespace
} // namespace quorvel::mesh
