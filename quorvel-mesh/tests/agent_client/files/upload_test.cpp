// Uploads from a temporary folder to a test agent: the bytes and the hash the agent gets, a
// resume from the agent's offset with the start of the file read back for the hash, a wrong
// hash sent once more from the start and then given up, and the refusals that end an upload
// without another attempt.

#include "quorvel/mesh/agent_client/files/upload.h"

#include "../agent_client_fixture.h"

#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::AgentCall;
using transport::testing::run;

// What the agent saw of one upload request.
struct Received {
  // Its resume flag tells a first attempt from the one after a mismatch.
  proto::UploadRequest request;
  // Only what came over the wire, so without the first bytes that the agent already had.
  base::Bytes data;
  // Filled in once the data has been read whole; an upload cut off earlier leaves the initial
  // value.
  proto::Digest32 trailer{};
};

// How the agent answers the n-th upload request.
struct UploadScript {
  // The agent's partial file holds this many bytes already.
  std::uint64_t offset = 0;
  // Answers the trailer with IntegrityFailed whatever it says.
  bool refuse_hash = false;
};

// Keeps the local file, what the agent received and the upload's events together. For a whole
// upload a test calls write_local(), then serve(), then upload(), because the handler takes the
// part it claims to hold from content_.
class UploadTest : public testing::AgentClientFixture {
protected:
  // Serves uploads of the file `stored` holds from its offset on, checking the trailer against
  // what the agent then holds.
  void serve(std::vector<UploadScript> scripts = {}) {
    start_agent([this, scripts](AgentCall call) -> asio::awaitable<void> {
      const auto& asked = std::get<proto::UploadRequest>(call.request.request.value);
      // Calls count from 1, so the first takes scripts[0]. With two scripts, a third call would
      // get the default: nothing held and an honest check of the hash.
      const UploadScript script =
          call.number <= scripts.size() ? scripts[call.number - 1] : UploadScript{};
      // Recorded before the answer, so a request counts even when its upload is cut off later.
      Received& received = received_.emplace_back(Received{asked, {}, {}});
      const proto::AgentReply ready{proto::AgentReply::UploadReady{asked.path, script.offset}};
      if (!co_await proto::send_typed_message(call.stream.send, ready)) {
        co_return;
      }
      if (!co_await call.stream.send.end_message()) {
        co_return;
      }
      // Just the rest is expected: a file of 3145728 bytes with 1000003 held leaves 2145725 to
      // come. A script's offset must not exceed the file's size, as the unsigned subtraction would
      // wrap.
      received.data.resize(asked.size - script.offset);
      // With nothing left to send no block is read, and the trailer comes next.
      if (!received.data.empty() &&
          !co_await read_packed_block(call.stream.recv, std::span<std::uint8_t>(received.data))) {
        co_return;
      }
      auto trailer = co_await proto::receive_typed_message<proto::Digest32>(call.stream.recv);
      if (!trailer) {
        co_return;
      }
      received.trailer = *trailer;
      // The held part comes from content_ instead of a real partial file. The hash is then over
      // the whole file, as the client's trailer has to be.
      base::Bytes whole(content_.begin(), content_.begin() + script.offset);
      whole.insert(whole.end(), received.data.begin(), received.data.end());
      const bool good = !script.refuse_hash && testing::file_hash(whole) == *trailer;
      const proto::AgentReply answer =
          good ? proto::AgentReply{proto::AgentReply::UploadDone{asked.path, asked.size}}
               : proto::AgentReply{proto::ErrorBody{proto::AgentErrorCode::IntegrityFailed,
                                                    "uploaded data did not match"}};
      (void)co_await testing::answer_and_finish(call.stream, answer);
    });
  }

  // From here on content_ and the file hold the same bytes, which serve() and the tests' checks
  // build on. The ASSERT leaves only this helper, not the test that called it.
  void write_local(base::Bytes content) {
    content_ = std::move(content);
    ASSERT_TRUE(sys::write_state_file(local_, content_, sys::FileSecrecy::Plain));
  }

  // Runs one upload with all its attempts to its end. The sink collects the events in the order in
  // which they are reported.
  base::Result<UploadDone> upload(fs::path local, UploadOptions options = {}) {
    auto events = events_;
    TransferEventSink sink = [events](const TransferEvent& event) {
      events->push_back(event);
    };
    auto done = run(io_, upload_agent_file(node_, device_key_, agent_key_.id(), std::move(local),
                                           "/srv/in/data.bin", options, std::move(sink)));
    EXPECT_TRUE(done) << "the upload hung";
    // An upload that did not finish gives an error of its own, so the caller's check fails instead
    // of reading a missing result.
    return done ? std::move(*done) : base::Error("hung");
  }

  // Has to be declared before local_, whose initialiser asks it for the path.
  base::testing::TempFolder folder_;
  fs::path local_ = folder_.path() / "data.bin";
  base::Bytes content_;
  std::vector<Received> received_;
  std::shared_ptr<std::vector<TransferEvent>> events_ =
      std::make_shared<std::vector<TransferEvent>>();
};

TEST_F(UploadTest, TheAgentGetsTheFileAndItsHashAndAResumeSendsOnlyTheRest) {
  write_local(testing::random_bytes(std::size_t{3} << 20, 81));
  // An odd number, so the resume does not start on a boundary of any block of even size.
  const std::uint64_t held = 1000003;
  struct Case {
    const char* name;
    std::uint64_t offset;
    bool overwrite;
  };
  for (const Case& each : {Case{"from the start", 0, false}, Case{"resumed", held, true}}) {
    SCOPED_TRACE(each.name);
    received_.clear();
    events_->clear();
    serve({UploadScript{.offset = each.offset}});
    UploadOptions options;
    options.overwrite = each.overwrite;
    auto done = upload(local_, options);
    ASSERT_TRUE(done) << done.error().chain_text();
    // The last value is where the agent had the upload start: 0, or 1000003 for the resume.
    EXPECT_EQ(*done, (UploadDone{"/srv/in/data.bin", content_.size(), each.offset}));
    ASSERT_EQ(received_.size(), 1u);
    const Received& got = received_[0];
    EXPECT_EQ(got.request.name, "data.bin");
    EXPECT_EQ(got.request.size, content_.size());
    EXPECT_EQ(got.request.overwrite, each.overwrite);
    // True in both cases: the upload offers to resume by default, and the offset in the agent's
    // answer decides where it starts.
    EXPECT_TRUE(got.request.resume);
    EXPECT_TRUE(got.data == base::Bytes(content_.begin() + each.offset, content_.end()));
    // The trailer covers the whole file even when only the rest was sent, so the client has to
    // hash the part it skips too.
    EXPECT_EQ(got.trailer, testing::file_hash(content_));
    ASSERT_FALSE(events_->empty());
    // Progress counts from the start of the file, not of the attempt, so the resume first reports
    // 1000003 of 3145728.
    EXPECT_EQ(events_->front(),
              (TransferEvent{TransferEvent::Progress{each.offset, content_.size()}}));
    EXPECT_EQ(events_->back(),
              (TransferEvent{TransferEvent::Progress{content_.size(), content_.size()}}));
  }
}

TEST_F(UploadTest, AWrongHashIsSentOnceMoreFromTheStartThenGivenUp) {
  write_local(testing::random_bytes(100000, 82));
  // The first attempt sends 100000 - 500 = 99500 bytes, the second all 100000. The agent refuses
  // both whatever their trailers say.
  serve({UploadScript{.offset = 500, .refuse_hash = true},
         UploadScript{.offset = 0, .refuse_hash = true}});
  auto done = upload(local_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain_text(), "transfer failed verification twice");
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_TRUE(received_[0].request.resume);
  // The second attempt asks the agent to drop what it held.
  EXPECT_FALSE(received_[1].request.resume);
  // The second mismatch ends the upload, so it is not announced as another restart.
  EXPECT_EQ(
      std::count(events_->begin(), events_->end(), TransferEvent{TransferEvent::Restarting{}}), 1);
}

TEST_F(UploadTest, RefusalsEndTheUploadWithoutAnotherAttempt) {
  write_local(base::Bytes(10, 7));
  ASSERT_TRUE(fs::create_directory(folder_.path() / "folder"));
  std::error_code ignored;
  // The link leads to a regular file, so the refusal shows that the link itself is looked at and
  // not what it points to.
  fs::create_symlink(local_, folder_.path() / "link", ignored);
  struct Case {
    const char* name;
    fs::path local;
    std::function<asio::awaitable<void>(AgentCall)> agent;
    std::string failure;
    // How many requests reach the agent: 0 when the local path is turned down first, 1 when the
    // agent's response ends the upload. Another attempt would make it 2.
    std::size_t calls;
  };
  // Not expected to run at all, as the cases that use it count 0 calls.
  const auto never = [](AgentCall) -> asio::awaitable<void> {
    co_return;
  };
  const std::vector<Case> cases = {
      {"a folder", folder_.path() / "folder", never,
       (folder_.path() / "folder").string() +
           " is not a regular file (directories are not transferred yet)",
       0},
      {"a link", folder_.path() / "link", never,
       (folder_.path() / "link").string() +
           " is not a regular file (directories are not transferred yet)",
       0},
      {"this device is not allowed", local_,
       [](AgentCall call) -> asio::awaitable<void> {
         // Ends the whole connection instead of answering. The upload has to tell this close from
         // a lost connection, which would be worth another attempt.
         call.connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
         co_return;
       },
       "agent refused this device (join its network, or have it run `quorveld trust`)", 1},
      {"the destination exists", local_,
       [](AgentCall call) -> asio::awaitable<void> {
         const proto::AgentReply exists{proto::ErrorBody{proto::AgentErrorCode::AlreadyExists,
                                                         "/srv/in/data.bin already exists"}};
         (void)co_await testing::answer_and_finish(call.stream, exists);
       },
       "/srv/in/data.bin already exists", 1},
      {"an answer of another kind", local_,
       [](AgentCall call) -> asio::awaitable<void> {
         (void)co_await testing::answer_and_finish(
             call.stream, proto::AgentReply{proto::AgentReply::RunStarted{}});
       },
       "unexpected response: " + proto::debug_text(proto::AgentReply::RunStarted{}), 1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A new agent for each case, so calls() counts this case alone.
    auto& agent = start_agent(each.agent);
    auto done = upload(each.local);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain_text(), each.failure);
    EXPECT_EQ(agent.calls(), each.calls);
  }
}

} // namespace
} // namespace quorvel::mesh
