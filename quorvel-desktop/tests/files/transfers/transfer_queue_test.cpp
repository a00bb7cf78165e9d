// The transfer list on loopback against a test agent: three transfers move data at a time, a
// cut download goes on where its partial file ends, an upload whose hash the machine keeps
// refusing gives up, a name conflict is answered (keep both, and "the others" of one choice
// only), names the machine chose stay inside the chosen folder, and a cancelled download keeps
// its partial file until the transfer is removed. Also the speed samples a run reports.

#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers/transfer_task.h"

#include "quorvel/mesh/agent_client/files/download.h"
#include "quorvel/mesh/testing/sample_data.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../../agent_double_fixture.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mesh::testing::AgentCall;

// Hashes a whole buffer in one go. The agent sends this value after a download's bytes and
// compares an upload's trailer with it, so both directions agree on what is hashed: the complete
// file.
proto::Digest32 hash_of(base::ByteView bytes) {
  auto hasher = crypto::Blake3::hasher();
  hasher.update(bytes);
  return hasher.finalize();
}

// Waits without blocking the thread. as_tuple hands the timer's error back as a value, which is
// dropped, so a cancelled wait returns early instead of throwing into the calling coroutine.
asio::awaitable<void> pause_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the agent does with the machine's files.
struct Machine {
  // Keyed by the path exactly as a request spells it; nothing is normalised, so "../../x" is a key
  // of its own. Accepted uploads are stored here too.
  std::map<std::string, base::Bytes> files;
  // Downloads wait after this many bytes while `hold` is set.
  std::uint64_t hold_at = 0;
  // The test body flips this while serve_download polls it every 5 ms. With `hold_at` left at 0
  // only the ready reply goes out before the wait.
  std::atomic<bool> hold{false};
  // The first download request is cut after this many bytes.
  std::optional<std::uint64_t> cut_first_at;
  // Every upload's trailer is refused.
  bool refuse_upload_hash = false;
  // The names every folder listing gives.
  std::vector<std::string> listed;
  // Filled on arrival, before a request is served, so its size also counts requests that are later
  // refused, cut or held.
  std::vector<proto::AgentRequest> requests;
};

// Answers with the full size and the offset it will start from, then sends the bytes from that
// offset, then the hash. A hold splits the bytes in two around a wait; a cut ends the connection
// before the hash is sent.
asio::awaitable<void> serve_download(AgentCall& call, Machine& machine,
                                     const proto::DownloadRequest& asked) {
  auto found = machine.files.find(asked.path);
  if (found == machine.files.end()) {
    const proto::AgentReply missing{
        proto::ErrorBody{proto::AgentErrorCode::NotFound, asked.path + " was not found"}};
    (void)co_await mesh::testing::answer_and_finish(call.stream, missing);
    co_return;
  }
  const base::Bytes& content = found->second;
  // An offset past the end is clamped: asking for 150 of a 100 byte file starts at 100 and sends
  // no bytes, only the hash.
  const std::uint64_t offset = std::min<std::uint64_t>(asked.offset, content.size());
  const proto::AgentReply ready{
      proto::AgentReply::DownloadReady{asked.path, content.size(), offset}};
  if (!co_await proto::send_typed_message(call.stream.send, ready)) {
    co_return;
  }
  std::uint64_t end = content.size();
  // Only the first call the agent gets can be cut. The next request then receives the rest, so the
  // download is able to end.
  const bool cut = call.number == 1 && machine.cut_first_at;
  if (cut) {
    end = std::min(end, *machine.cut_first_at);
  }
  std::uint64_t at = offset;
  // Sends the part before the hold. For 200000 bytes, `hold_at` 1000 and offset 0, that is 1000
  // bytes now and 199000 after the release. A resumed download already past `hold_at` sends
  // nothing here and goes straight to the wait.
  if (machine.hold && machine.hold_at > at) {
    const std::uint64_t first = std::min(end, machine.hold_at);
    if (!co_await mesh::testing::write_data(call.stream.send,
                                            base::ByteView(content.data() + at, first - at))) {
      co_return;
    }
    at = first;
  }
  // A closed connection also ends the wait, so a download whose client has gone does not poll on
  // for a release that may not come.
  while (machine.hold && !call.connection.close_reason()) {
    co_await pause_for(5ms);
  }
  // A cut can put `end` below the requested offset, and the unsigned `end - at` would then wrap to
  // a huge length. The comparison rules that out and skips an empty write as well.
  if (end > at && !co_await mesh::testing::write_data(
                      call.stream.send, base::ByteView(content.data() + at, end - at))) {
    co_return;
  }
  if (cut) {
    // Closing at once could throw away bytes still on their way, leaving the client with little or
    // no partial file to resume from. So the close waits until what was sent has been
    // acknowledged.
    while (!call.connection.close_reason() && !co_await call.stream.send.stream().acknowledged()) {
      co_await pause_for(1ms);
    }
    call.connection.close(1, "cut");
    co_return;
  }
  // The hash covers the whole file even when only its tail was sent, so it also vouches for the
  // bytes a resuming client already had.
  if (co_await proto::send_typed_message(call.stream.send, hash_of(content))) {
    (void)co_await call.stream.send.finish();
  }
}

// Offers to take the file from byte 0, reads as many bytes as the request announced, then the
// trailer, and stores the file only if the hashes agree.
asio::awaitable<void> serve_upload(AgentCall& call, Machine& machine,
                                   const proto::UploadRequest& asked) {
  const proto::AgentReply ready{proto::AgentReply::UploadReady{asked.path, 0}};
  if (!co_await proto::send_typed_message(call.stream.send, ready) ||
      !co_await call.stream.send.end_message()) {
    co_return;
  }
  // An empty upload has no block to read but still sends a trailer, so only the read is skipped.
  base::Bytes data(asked.size);
  if (!data.empty() && !co_await mesh::read_packed_block(call.stream.recv, data)) {
    co_return;
  }
  auto trailer = co_await proto::receive_typed_message<proto::Digest32>(call.stream.recv);
  if (!trailer) {
    co_return;
  }
  // `refuse_upload_hash` gives the same reply as really damaged data, so the client cannot tell a
  // forced refusal from a true mismatch.
  if (machine.refuse_upload_hash || *trailer != hash_of(data)) {
    const proto::AgentReply mismatch{
        proto::ErrorBody{proto::AgentErrorCode::IntegrityFailed, "uploaded data did not match"}};
    (void)co_await mesh::testing::answer_and_finish(call.stream, mismatch);
    co_return;
  }
  // `data` is moved away here, which is why the reply below takes the size from the request.
  machine.files[asked.path] = std::move(data);
  const proto::AgentReply done{proto::AgentReply::UploadDone{asked.path, asked.size}};
  (void)co_await mesh::testing::answer_and_finish(call.stream, done);
}

// Connects one Machine, one agent serving it and one TransferList. Tests set up `machine_`, add
// transfers, and drive everything with run_until; nothing moves forward on `io_` between those
// calls.
class TransferQueueTest : public testing::AgentDoubleTest {
protected:
  TransferQueueTest() : AgentDoubleTest(&base::SystemClock::instance()) {
    // The handler and the fixture share one Machine, so a test can change it while calls are being
    // served. The coroutine reaches its captured pointer through the lambda object, which must
    // therefore outlive the calls it serves.
    start_agent([machine = machine_](AgentCall call) -> asio::awaitable<void> {
      machine->requests.push_back(call.request);
      const auto& command = call.request.request.value;
      if (const auto* download = std::get_if<proto::DownloadRequest>(&command)) {
        co_await serve_download(call, *machine, *download);
      } else if (const auto* upload = std::get_if<proto::UploadRequest>(&command)) {
        co_await serve_upload(call, *machine, *upload);
      } else if (std::holds_alternative<proto::AgentCommand::Admin>(command)) {
        // Refused without looking at the command inside, so any request made as administrator
        // fails in the same way.
        const proto::AgentReply refused{proto::ErrorBody{proto::AgentErrorCode::AdminPassword,
                                                         "the administrator password is wrong"}};
        (void)co_await mesh::testing::answer_and_finish(call.stream, refused);
      } else if (std::holds_alternative<proto::ListRequest>(command)) {
        proto::DirListing listing;
        // Every folder gets the same listing whatever path was asked for, each name as a file of
        // size 1.
        for (const std::string& name : machine->listed) {
          listing.entries.push_back(proto::DirEntry{name, proto::FileKind::File, 1, {}});
        }
        const proto::AgentReply listed{std::move(listing)};
        (void)co_await mesh::testing::answer_and_finish(call.stream, listed);
      }
    });
    // Built here rather than in the member initialisers, after the agent has started. The repaint
    // callback captures `this`, so the list must not outlive the fixture.
    list_.emplace(TransferRuntime{node_, device_key_, [this] {
                                    ++repaints_;
                                  }});
  }

  // The order matters: the list goes first, as its callback points into this fixture, then the
  // hold is lifted so that a held download leaves its polling loop, and only then are the node and
  // the agent closed.
  ~TransferQueueTest() override {
    list_.reset();
    machine_->hold = false;
    close_node_and_agent();
  }

  // Lets the runs work until `done` holds; false after 30 s.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without running anything. Restarting lets each call pick up work added since the last one.
    io_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      // Runs at most one handler before `done` is looked at again, so short-lived states are not
      // stepped over. The 5 ms limit keeps conditions that depend on the clock or on files checked
      // while no handler is ready.
      io_.run_one_for(5ms);
    }
    return true;
  }

  // Copies the state under its lock, so a test compares one consistent snapshot and holds no lock
  // while it does. An index outside the list throws from at().
  TransferState state_of(std::size_t index) const {
    const Transfer& transfer = list_->transfers().at(index);
    std::lock_guard lock(transfer.state->mu);
    return transfer.state->state;
  }
  // Gives the position of the active alternative in the status variant, to be compared with the
  // constants further down.
  std::size_t status_of(std::size_t index) const { return state_of(index).status.value.index(); }
  std::uint64_t id_of(std::size_t index) const { return list_->transfers().at(index).id; }

  // True for an empty list as well, so transfers must be added before waiting on this.
  bool all_ended() const {
    for (std::size_t i = 0; i < list_->transfers().size(); ++i) {
      if (state_of(i).status.active()) {
        return false;
      }
    }
    return true;
  }

  // Gives a fixed text for a transfer that has not failed, so it can be streamed into any
  // assertion without checking the status first.
  std::string failure_of(std::size_t index) const {
    const auto status = state_of(index).status;
    const auto* failed = std::get_if<TransferStatus::Failed>(&status.value);
    return failed ? failed->error : "(not failed)";
  }

  // The paths of one call go into a single add and so form one choice, which matters for answers
  // that cover "the others"; separate calls make separate choices. `local_name` is applied to
  // every path, so calls that give it pass one path.
  void download(std::vector<std::string> paths, std::optional<std::string> local_name = {}) {
    std::vector<TransferRequest> requests;
    for (std::string& path : paths) {
      requests.push_back(TransferRequest{
          {TransferDirection::Download{std::move(path), local_folder_, local_name}}, {}});
    }
    list_->add("machine", std::nullopt, agent_->id(), std::move(requests));
  }

  // A missing or unreadable file reads as empty, so the expected contents in a comparison must not
  // be empty, or an absent file would pass.
  base::Bytes file(const fs::path& path) const {
    auto read = sys::read_file(path);
    return read ? *read : base::Bytes{};
  }

  // These are positions in the TransferStatus variant and must follow the order of its
  // alternatives. Reordering them there changes what these mean without a compile error. Index 2
  // has no name here.
  static constexpr std::size_t WAITING = 0;
  static constexpr std::size_t RUNNING = 1;
  static constexpr std::size_t ALREADY_EXISTS = 3;
  static constexpr std::size_t SKIPPED = 4;
  static constexpr std::size_t FINISHED = 5;
  static constexpr std::size_t FAILED = 6;
  static constexpr std::size_t CANCELLED = 7;

  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
  base::testing::TempFolder folder_;
  // Reads `folder_`, so it must be declared after it. The folder itself is not created here; tests
  // that need it beforehand make it themselves.
  fs::path local_folder_ = folder_.path() / "downloads";
  std::size_t repaints_ = 0;
  std::optional<TransferList> list_;
};

TEST_F(TransferQueueTest, FourDownloadsRunThreeAtATime) {
  for (int i = 1; i <= 4; ++i) {
    machine_->files["/srv/f" + std::to_string(i)] =
        mesh::testing::random_bytes(200000, static_cast<std::uint32_t>(i));
  }
  // Each started download stops after 1000 of its 200000 bytes and keeps its slot, so the counts
  // below are taken while nothing can finish.
  machine_->hold_at = 1000;
  machine_->hold = true;
  download({"/srv/f1", "/srv/f2", "/srv/f3", "/srv/f4"});
  auto count = [&](std::size_t status) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      n += status_of(i) == status ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(run_until([&] { return count(RUNNING) == 3; }));
  // Time for a fourth to start, had it a slot.
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  // The condition is only a delay, so the result is ignored. Waiting through run_until keeps
  // handlers running; a plain sleep would also stop a fourth download from starting and prove
  // nothing.
  run_until([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(machine_->requests.size(), 3u);
  EXPECT_EQ(count(RUNNING), 3u);
  EXPECT_EQ(count(WAITING), 1u);
  // The held downloads can now end, which frees a slot for the fourth.
  machine_->hold = false;
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status_of(i), FINISHED) << failure_of(i);
    const std::string name = "f" + std::to_string(i + 1);
    EXPECT_EQ(list_->transfers()[i].name, name);
    EXPECT_TRUE(file(local_folder_ / name) == machine_->files["/srv/" + name]);
  }
}

TEST_F(TransferQueueTest, ACutDownloadGoesOnWhereItsPartialFileEndsAndIsVerified) {
  const base::Bytes content = mesh::testing::random_bytes(std::size_t{6} << 20, 7);
  machine_->files["/srv/big.bin"] = content;
  // The first request stops after 2 of the 6 MiB, and the connection closes without a hash.
  machine_->cut_first_at = std::uint64_t{2} << 20;
  download({"/srv/big.bin"});
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  ASSERT_EQ(status_of(0), FINISHED) << failure_of(0);
  const TransferState state = state_of(0);
  // Only checked to be above zero, as the exact offset depends on how much had reached the partial
  // file when the connection closed.
  EXPECT_GT(state.resumed_at, 0u);
  EXPECT_EQ(state.done, content.size());
  EXPECT_EQ(state.total, content.size());
  EXPECT_TRUE(file(local_folder_ / "big.bin") == content);
  EXPECT_FALSE(fs::exists(mesh::partial_file_path(local_folder_ / "big.bin")));
}

TEST_F(TransferQueueTest, AnUploadTheMachineKeepsRefusingFailsVerificationTwice) {
  // The uploaded data and its hash are right, yet each attempt is answered with IntegrityFailed.
  // Retrying without a limit would keep the transfer active until run_until gives up.
  machine_->refuse_upload_hash = true;
  const fs::path local = folder_.path() / "notes.txt";
  ASSERT_TRUE(sys::write_state_file(local, base::as_bytes("some notes"), sys::FileSecrecy::Plain));
  list_->add("machine", std::nullopt, agent_->id(),
             {TransferRequest{{TransferDirection::Upload{local, "/srv/in"}}, {}}});
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  EXPECT_EQ(status_of(0), FAILED);
  EXPECT_EQ(failure_of(0), "transfer failed verification twice");
}

// The machine's folder is listed before an upload; a Windows folder's names match in any case.
TEST_F(TransferQueueTest, AnUploadStopsAtANameTheMachinesFolderHoldsAlready) {
  // Differs from the local name only in letter case, so the outcome depends on how the folder's
  // path is read: the drive and share paths match it, the slash path does not.
  machine_->listed = {"report.pdf"};
  const fs::path local = folder_.path() / "REPORT.PDF";
  ASSERT_TRUE(sys::write_state_file(local, base::as_bytes("pages"), sys::FileSecrecy::Plain));
  struct Case {
    std::string folder;
    std::size_t status;
    std::string stored;
  };
  const Case cases[] = {
      {"C:\\in", ALREADY_EXISTS, ""},
      {"\\\\srv\\share", ALREADY_EXISTS, ""},
      {"/srv/in", FINISHED, "/srv/in/REPORT.PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The checks read transfer 0, so this has to take the previous round's transfer out of the
    // list, not merely stop it.
    list_->cancel_all();
    list_->add("machine", std::nullopt, agent_->id(),
               {TransferRequest{{TransferDirection::Upload{local, c.folder}}, {}}});
    ASSERT_TRUE(run_until([&] { return status_of(0) == c.status; })) << failure_of(0);
    // An empty `stored` marks the rounds in which nothing may be uploaded.
    if (!c.stored.empty()) {
      EXPECT_EQ(machine_->files[c.stored], base::Bytes({'p', 'a', 'g', 'e', 's'}));
    }
  }
  // Only the slash folder's upload was sent.
  std::size_t uploads = 0;
  for (const auto& request : machine_->requests) {
    uploads += std::holds_alternative<proto::UploadRequest>(request.request.value) ? 1 : 0;
  }
  EXPECT_EQ(uploads, 1u);
}

TEST_F(TransferQueueTest, ASecondDownloadToTheSameNameWaitsForAnAnswerWhileTheFirstRuns) {
  machine_->files["/srv/a/notes.txt"] = mesh::testing::random_bytes(std::size_t{2} << 20, 8);
  machine_->files["/srv/b/notes.txt"] = base::Bytes(10, 9);
  // The first download stops halfway through its 2 MiB and stays running, so its claim on the name
  // is still held when the second one starts.
  machine_->hold_at = std::uint64_t{1} << 20;
  machine_->hold = true;
  download({"/srv/a/notes.txt"});
  ASSERT_TRUE(run_until([&] { return status_of(0) == RUNNING; }));
  download({"/srv/b/notes.txt"});
  // The first has not made the file yet; its claim alone keeps the second out.
  ASSERT_TRUE(run_until([&] { return status_of(1) == ALREADY_EXISTS; }));
  EXPECT_FALSE(fs::exists(local_folder_ / "notes.txt"));
  EXPECT_EQ(status_of(0), RUNNING);
  machine_->hold = false;
  // Waits for the first transfer alone, as the second is never given an answer.
  ASSERT_TRUE(run_until([&] { return status_of(0) == FINISHED; }));
  EXPECT_TRUE(file(local_folder_ / "notes.txt") == machine_->files["/srv/a/notes.txt"]);
}

TEST_F(TransferQueueTest, AsTheAdministratorEveryRequestCarriesThePasswordAndNoTextShowsIt) {
  const std::string password = "correct horse battery";
  const fs::path local = folder_.path() / "notes.txt";
  ASSERT_TRUE(sys::write_state_file(local, base::as_bytes("x"), sys::FileSecrecy::Plain));
  // Both transfers fail on the refused password. The upload is still sent after its listing was
  // refused, which is why two transfers make three requests.
  list_->add("machine", password, agent_->id(),
             {TransferRequest{{TransferDirection::Download{"/root/a.txt", local_folder_, {}}}, {}},
              TransferRequest{{TransferDirection::Upload{local, "/root"}}, {}}});
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(status_of(i), FAILED);
    const auto status = state_of(i).status;
    const auto& failed = std::get<TransferStatus::Failed>(status.value);
    EXPECT_EQ(failed.explanation.kind, files::FileErrorKind::AdminPasswordRejected);
    // Covers the raw error and both parts of the explanation, the texts in which a password could
    // reach the screen.
    for (const std::string& text :
         {failed.error, failed.explanation.title, failed.explanation.detail}) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
  }
  // The upload's listing, the download and the upload, each inside `Admin`.
  ASSERT_EQ(machine_->requests.size(), 3u);
  for (const auto& request : machine_->requests) {
    const auto* admin = std::get_if<proto::AgentCommand::Admin>(&request.request.value);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->password, password);
  }
}

// A name chosen in a Save-as dialog was asked about there: the download replaces what is there,
// after a running download to that name has ended.
TEST_F(TransferQueueTest, ASaveAsDownloadReplacesOnceTheRunningOneToItsNameEnds) {
  machine_->files["/srv/a/notes.txt"] = mesh::testing::random_bytes(std::size_t{2} << 20, 10);
  machine_->files["/srv/b/other.txt"] = base::Bytes(10, 11);
  machine_->hold_at = std::uint64_t{1} << 20;
  machine_->hold = true;
  download({"/srv/a/notes.txt"});
  ASSERT_TRUE(run_until([&] { return status_of(0) == RUNNING; }));
  download({"/srv/b/other.txt"}, "notes.txt");
  // Set as soon as the transfer is added, before any run has looked at the folder.
  EXPECT_EQ(state_of(1).decision, ExistingFile::Replace);
  const auto settle = std::chrono::steady_clock::now() + 500ms;
  run_until([&] { return std::chrono::steady_clock::now() > settle; });
  // It waits its turn for the name without asking and without asking the machine.
  EXPECT_EQ(status_of(1), WAITING);
  EXPECT_EQ(machine_->requests.size(), 1u);
  machine_->hold = false;
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  EXPECT_EQ(status_of(0), FINISHED) << failure_of(0);
  EXPECT_EQ(status_of(1), FINISHED) << failure_of(1);
  // The ten bytes of the second file also show the order: had the first download ended last, its 2
  // MiB would be here.
  EXPECT_EQ(file(local_folder_ / "notes.txt"), base::Bytes(10, 11));
}

TEST_F(TransferQueueTest, KeepBothWritesTheNumberedNameAndLeavesTheOldFile) {
  machine_->files["/srv/report.pdf"] = base::Bytes(5000, 1);
  ASSERT_TRUE(fs::create_directories(local_folder_));
  ASSERT_TRUE(sys::write_state_file(local_folder_ / "report.pdf", base::as_bytes("mine"),
                                    sys::FileSecrecy::Plain));
  download({"/srv/report.pdf"});
  ASSERT_TRUE(run_until([&] { return status_of(0) == ALREADY_EXISTS; }));
  // The question went to the person before anything was asked of the machine.
  EXPECT_TRUE(machine_->requests.empty());
  // False limits the answer to this one transfer.
  list_->decide(id_of(0), ExistingFile::KeepBoth, false);
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  ASSERT_EQ(status_of(0), FINISHED) << failure_of(0);
  // Numbering starts at 2, since the existing file counts as the first, and the number goes before
  // the extension: report.pdf becomes "report (2).pdf".
  EXPECT_EQ(state_of(0).keep_both_number, 2u);
  EXPECT_TRUE(file(local_folder_ / "report (2).pdf") == machine_->files["/srv/report.pdf"]);
  EXPECT_EQ(file(local_folder_ / "report.pdf"), base::Bytes({'m', 'i', 'n', 'e'}));
}

TEST_F(TransferQueueTest, AnAnswerForTheOthersReachesOnlyTheTransfersOfTheSameChoice) {
  ASSERT_TRUE(fs::create_directories(local_folder_));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    machine_->files[std::string("/srv/") + name] = base::Bytes(100, 2);
    ASSERT_TRUE(sys::write_state_file(local_folder_ / name, base::as_bytes("mine"),
                                      sys::FileSecrecy::Plain));
  }
  // Two calls make two choices: a.txt and b.txt belong together, c.txt stands alone.
  download({"/srv/a.txt", "/srv/b.txt"});
  download({"/srv/c.txt"});
  ASSERT_TRUE(run_until([&] {
    return status_of(0) == ALREADY_EXISTS && status_of(1) == ALREADY_EXISTS &&
           status_of(2) == ALREADY_EXISTS;
  }));
  // True passes the answer on to b.txt, which is replaced below without a decide of its own.
  list_->decide(id_of(0), ExistingFile::Replace, true);
  ASSERT_TRUE(run_until([&] { return status_of(0) == FINISHED && status_of(1) == FINISHED; }));
  EXPECT_EQ(file(local_folder_ / "b.txt"), base::Bytes(100, 2));
  // The file of the other choice was not asked about: it waits for its own answer.
  EXPECT_EQ(status_of(2), ALREADY_EXISTS);
  EXPECT_EQ(file(local_folder_ / "c.txt"), base::Bytes({'m', 'i', 'n', 'e'}));
  // Skipping takes effect within the call, so the status is checked without running anything.
  list_->decide(id_of(2), ExistingFile::Skip, false);
  EXPECT_EQ(status_of(2), SKIPPED);
}

TEST_F(TransferQueueTest, NamesTheMachineChoseAreDownloadedInsideTheChosenFolder) {
  // The agent finds files by the exact path, so finishing also shows that the remote path is sent
  // unchanged and only the local name is altered.
  for (const char* path : {"/srv/..", "/srv/a/b", "../../x"}) {
    machine_->files[path] = base::Bytes(10, 3);
  }
  download({"/srv/..", "/srv/a/b", "../../x"});
  download({"../../x"}, "../../y");
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(status_of(i), FINISHED) << failure_of(i);
  }
  // A name taken from the remote path is its last component: "/srv/a/b" gives "b" and "../../x"
  // gives "x". For "/srv/.." that would be "..", so "_" is used instead.
  EXPECT_EQ(list_->transfers()[0].name, "_");
  // A given local name is not cut down to its last component; its slashes become underscores, so
  // "../../y" turns into ".._.._y".
  EXPECT_EQ(list_->transfers()[3].name, ".._.._y");
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(local_folder_)) {
    written.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing; '.' and '_'
  // sort before the letters.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{".._.._y", "_", "b", "x"}));
  // Nothing landed beside or above the chosen folder.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"downloads"});
}

TEST_F(TransferQueueTest, ACancelledDownloadKeepsItsPartialFileUntilItIsRemoved) {
  machine_->files["/srv/video.mp4"] = mesh::testing::random_bytes(std::size_t{3} << 20, 4);
  machine_->hold_at = std::uint64_t{1} << 20;
  machine_->hold = true;
  download({"/srv/video.mp4"});
  const fs::path partial = mesh::partial_file_path(local_folder_ / "video.mp4");
  // Waits for reported progress and for the file on disk, so that the cancel has something to
  // leave behind.
  ASSERT_TRUE(run_until([&] { return state_of(0).done > 0 && fs::exists(partial); }));
  list_->cancel(id_of(0));
  // The status changes within the call, before the aborted run has had a chance to unwind.
  EXPECT_EQ(status_of(0), CANCELLED);
  machine_->hold = false;
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  run_until([&] { return std::chrono::steady_clock::now() > settle; });
  // The aborted run's end changed nothing, and the partial file stays for a retry.
  EXPECT_EQ(status_of(0), CANCELLED);
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(local_folder_ / "video.mp4"));
  list_->remove(id_of(0));
  // The transfer leaves the list, but its partial file may be deleted a little later, so the
  // deletion is waited for.
  ASSERT_TRUE(run_until([&] { return !fs::exists(partial); }));
  EXPECT_TRUE(list_->transfers().empty());
}

TEST_F(TransferQueueTest, ARetriedDownloadResumesFromItsPartialFile) {
  const base::Bytes content = mesh::testing::random_bytes(std::size_t{3} << 20, 5);
  machine_->files["/srv/video.mp4"] = content;
  // Held at 1 of 3 MiB, the cancelled run cannot have everything, so the retry has a remainder to
  // fetch.
  machine_->hold_at = std::uint64_t{1} << 20;
  machine_->hold = true;
  download({"/srv/video.mp4"});
  ASSERT_TRUE(run_until([&] { return state_of(0).done > 0; }));
  const std::uint64_t had = state_of(0).done;
  list_->cancel(id_of(0));
  machine_->hold = false;
  // The cancelled run lets go of the destination at its next wait.
  const auto settle = std::chrono::steady_clock::now() + 200ms;
  run_until([&] { return std::chrono::steady_clock::now() > settle; });
  list_->retry(id_of(0));
  // Until the new run reports, the transfer shows what it had.
  EXPECT_EQ(status_of(0), WAITING);
  EXPECT_EQ(state_of(0).done, had);
  ASSERT_TRUE(run_until([&] { return all_ended(); }));
  ASSERT_EQ(status_of(0), FINISHED) << failure_of(0);
  // The partial file may hold more than the last progress reported, so the new run can start
  // beyond `had` but not before it.
  EXPECT_GE(state_of(0).resumed_at, had);
  EXPECT_TRUE(file(local_folder_ / "video.mp4") == content);
}

TEST(TransferReport, SamplesAreKeptForTheSpeedAndLateRunsChangeNothing) {
  SharedTransferState shared;
  // A run may write only while its number equals the generation: run 2 is current here and run 1
  // is superseded.
  shared.state.generation = 2;
  std::size_t repaints = 0;
  const RepaintRequest repaint = [&] {
    ++repaints;
  };
  const base::Clock::time_point start{};
  auto progress = [&](std::uint64_t done, std::chrono::milliseconds at, std::uint64_t run = 2) {
    report(shared, run, TransferProgress{TransferProgress::Progress{done, 1000}}, start + at,
           repaint);
  };
  progress(100, 0ms);
  // The first progress of a run sets where it resumed: these 100 bytes were there before the run
  // moved anything.
  EXPECT_EQ(shared.state.resumed_at, 100u);
  ASSERT_EQ(shared.state.samples.size(), 1u);
  // Closer than 200 ms: only `done` moves, without a frame.
  progress(150, 150ms);
  EXPECT_EQ(shared.state.done, 150u);
  EXPECT_EQ(shared.state.samples.size(), 1u);
  EXPECT_EQ(repaints, 1u);
  // The last bytes still ask for a frame.
  progress(1000, 160ms);
  EXPECT_EQ(repaints, 2u);
  progress(400, 200ms);
  EXPECT_EQ(shared.state.samples.size(), 2u);
  // A sample dated before the newest counts as just taken.
  progress(410, 100ms);
  EXPECT_EQ(shared.state.samples.size(), 2u);
  // The last step falls at 6000 ms, so the 4 s limit lies at 2000 ms. The sample taken exactly
  // then is still kept.
  for (int step = 2; step <= 30; ++step) {
    progress(400 + step, std::chrono::milliseconds(200 * step));
  }
  // Samples older than 4 s go.
  EXPECT_EQ(shared.state.samples.front().at, start + 2000ms);
  EXPECT_EQ(shared.state.samples.back().at, start + 6000ms);
  // Far apart, two stay.
  progress(900, 60000ms);
  // All earlier samples are far older than 4 s, yet one remains beside the new one, as a speed
  // takes two points.
  EXPECT_EQ(shared.state.samples.size(), 2u);
  // A superseded run writes nothing.
  const TransferState before = shared.state;
  progress(999, 70000ms, 1);
  report(shared, 1, TransferProgress{TransferProgress::Retrying{"lost", 3}}, start, repaint);
  mark_running(shared, 1, repaint);
  EXPECT_EQ(shared.state.done, before.done);
  EXPECT_EQ(shared.state.samples.size(), before.samples.size());
  EXPECT_TRUE(std::holds_alternative<TransferStatus::Running>(shared.state.status.value));
  // A retry, then the restart from nothing: the next progress begins new samples.
  report(shared, 2, TransferProgress{TransferProgress::Retrying{"lost", 3}}, start, repaint);
  const auto* retrying = std::get_if<TransferStatus::Retrying>(&shared.state.status.value);
  ASSERT_NE(retrying, nullptr);
  EXPECT_EQ(retrying->error, "lost");
  report(shared, 2, TransferProgress{TransferProgress::Restarting{}}, start, repaint);
  EXPECT_EQ(shared.state.done, 0u);
  // One second after the last sample this would have been added to the old ones. A single sample
  // and a new `resumed_at` show that the restart cleared them.
  progress(50, 61000ms);
  EXPECT_EQ(shared.state.resumed_at, 50u);
  EXPECT_EQ(shared.state.samples.size(), 1u);
}

TEST(DestinationClaimKeys, LetterCaseMakesAnotherDestination) {
  // Two uploads to one path in different case are different destinations; downloads too, as
  // this computer's names keep their case.
  const crypto::EndpointId machine{};
  // Claims compare the path text exactly, unlike the check of a Windows folder's listing, which
  // ignores case.
  EXPECT_NE(remote_claim_key(machine, "/srv/A"), remote_claim_key(machine, "/srv/a"));
  EXPECT_NE(local_claim_key("/d/A"), local_claim_key("/d/a"));
}

} // namespace
} // namespace quorvel::desktop
