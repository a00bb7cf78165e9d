// Downloads from a test agent into a temporary folder: resuming after the connection was cut
// in the middle of a large file, a damaged partial file started again, the agent's trailer
// checked against the file as it lies on disk, a write failing in the middle (also while the
// agent sends nothing), the back-off while the agent is busy (on the manual clock), and the
// refusals before any connection.

#include "quorvel/mesh/agent_client/files/download.h"

#include "../agent_client_fixture.h"

#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/utf8_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentCall;
using testing::DownloadScript;
using transport::testing::run;

// The offset each download request of the agent asked for.
std::uint64_t asked_offset(const AgentCall& call) {
  return std::get<proto::DownloadRequest>(call.request.request.value).offset;
}

class DownloadTest : public testing::AgentClientFixture {
protected:
  // Serves `content`, the n-th request (from 1) as `scripts[n - 1]` says and every later one
  // whole, recording the offsets asked for.
  void serve(base::Bytes content, std::vector<DownloadScript> scripts = {}) {
    auto file = std::make_shared<const base::Bytes>(std::move(content));
    auto plan = std::make_shared<const std::vector<DownloadScript>>(std::move(scripts));
    start_agent([file, plan, offsets = offsets_](AgentCall call) -> asio::awaitable<void> {
      offsets->push_back(asked_offset(call));
      const std::size_t n = call.number;
      DownloadScript script = n <= plan->size() ? (*plan)[n - 1] : DownloadScript{};
      co_await testing::serve_download(std::move(call), *file, script);
    });
  }

  asio::awaitable<base::Result<DownloadDone>> download(DownloadOptions options = {}) {
    auto events = events_;
    bool* backing_off = &backing_off_;
    TransferEventSink sink = [events, backing_off](const TransferEvent& event) {
      events->push_back(event);
      // The policy waits right after it tells of the retry.
      *backing_off = std::holds_alternative<TransferEvent::Retrying>(event.value);
    };
    std::string path = "/srv/data.bin";
    co_return co_await download_agent_file(node_, device_key_, agent_key_.id(), std::move(path),
                                           destination_, options, std::move(sink));
  }

  // Runs `task` in real time; while a download waits out its back-off, the clock moves on in
  // steps of 1 ms until that wait has passed, so the clock moves by exactly the waits and by
  // nothing else.
  template <class T> std::optional<T> run_backing_off(asio::awaitable<T> task) {
    transport::testing::init_test_logging();
    auto done = asio::co_spawn(io_, transport::testing::detail::optional_of(std::move(task)),
                               asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    io_.restart();
    while (done.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the test hung";
        return std::nullopt;
      }
      if (backing_off_) {
        // The back-off is over once a step released a wait: the next attempt's own waits (its
        // connect and answer limits) must see the clock stand while it works in real time.
        const std::size_t waiting = clock_.pending_waits();
        clock_.advance(1ms);
        backing_off_ = waiting > 0 && clock_.pending_waits() >= waiting;
        io_.poll();
        continue;
      }
      io_.run_one_for(10ms);
    }
    return done.get();
  }

  std::optional<base::Result<DownloadDone>> run_download(DownloadOptions options = {}) {
    return run_backing_off(download(std::move(options)));
  }

  std::size_t count_events(std::size_t index) const {
    std::size_t count = 0;
    for (const auto& event : *events_) {
      count += event.value.index() == index ? 1 : 0;
    }
    return count;
  }

  base::testing::TempFolder folder_;
  fs::path destination_ = folder_.path() / "data.bin";
  fs::path partial_ = partial_file_path(destination_);
  std::shared_ptr<std::vector<std::uint64_t>> offsets_ =
      std::make_shared<std::vector<std::uint64_t>>();
  std::shared_ptr<std::vector<TransferEvent>> events_ =
      std::make_shared<std::vector<TransferEvent>>();
  bool backing_off_ = false;
};

constexpr std::size_t RETRYING = 1;
constexpr std::size_t RESTARTING = 2;

TEST(PartialFilePath, AppendsTheSuffixToTheFileName) {
  EXPECT_EQ(partial_file_path("/home/a/report.pdf"), fs::path("/home/a/report.pdf.qvpart"));
  EXPECT_EQ(partial_file_path("report"), fs::path("report.qvpart"));
  EXPECT_EQ(partial_file_path("/home/a/"), fs::path("/home/a/.qvpart"));
}

TEST(PartialFilePath, EveryNameAFolderCanHoldGetsAPartialFileItCanHoldToo) {
  const std::string start(240, 'a');
  // Two-byte characters where the name is cut.
  std::string accented(230, 'b');
  for (int i = 0; i < 12; ++i) {
    accented += "\xc3\xa9";
  }
  std::vector<std::string> partials;
  for (const std::string& name : {std::string(248, 'a'), start + "-first-long",
                                  start + "-second-long", accented, std::string(255, 'c')}) {
    SCOPED_TRACE(name.size());
    const std::string partial = partial_file_path(fs::path("/d") / name).filename().string();
    EXPECT_LE(partial.size(), 255u);
    EXPECT_TRUE(partial.ends_with(".qvpart"));
    EXPECT_TRUE(base::is_valid_utf8(partial));
    partials.push_back(partial);
  }
  EXPECT_EQ(partials[0], std::string(248, 'a') + ".qvpart");
  // Names that share their start keep partial files of their own.
  EXPECT_NE(partials[1], partials[2]);
}

TEST_F(DownloadTest, ALargeFileCutInTheMiddleGoesOnWhereThePartialFileEnds) {
  const base::Bytes content = testing::random_bytes(std::size_t{64} << 20, 64);
  serve(content, {DownloadScript{.cut_at = std::uint64_t{24} << 20}});
  auto done = run_download();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().chain_text();
  ASSERT_EQ(offsets_->size(), 2u);
  EXPECT_EQ((*offsets_)[0], 0u);
  // The second attempt asks from where the partial file ended: some data, none lost.
  EXPECT_GT((*offsets_)[1], 0u);
  EXPECT_LE((*offsets_)[1], std::uint64_t{24} << 20);
  EXPECT_EQ((*done)->offset, (*offsets_)[1]);
  EXPECT_EQ((*done)->size, content.size());
  EXPECT_EQ((*done)->hash, testing::file_hash(content));
  EXPECT_EQ((*done)->path, "/srv/data.bin");
  EXPECT_EQ(count_events(RETRYING), 1u);
  auto stored = sys::read_file(destination_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == content);
  EXPECT_FALSE(fs::exists(partial_));
  // Each attempt's connection ends with "done", the cut one aside.
  auto closed = run(io_, agent_->last_connection_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->reason, proto::CLOSE_DONE.reason);
}

// The file changed on the machine while the cut attempt had written and read back its old
// bytes, and the agent sends the new one from its start: the check starts again from there.
TEST_F(DownloadTest, AnAttemptThatRewritesReadBackBytesChecksThemAgain) {
  const base::Bytes content = testing::random_bytes(std::size_t{16} << 20, 65);
  base::Bytes old = content;
  old[5] ^= 0xff;
  start_agent([&content, &old, offsets = offsets_](AgentCall call) -> asio::awaitable<void> {
    offsets->push_back(asked_offset(call));
    if (call.number == 1) {
      co_await testing::serve_download(std::move(call), old,
                                       DownloadScript{.cut_at = std::uint64_t{12} << 20});
    } else {
      co_await testing::serve_download(std::move(call), content, DownloadScript{.offset = 0});
    }
  });
  auto done = run_download();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().chain_text();
  ASSERT_EQ(offsets_->size(), 2u);
  EXPECT_GT((*offsets_)[1], 0u);
  EXPECT_EQ((*done)->offset, 0u);
  EXPECT_EQ(count_events(RESTARTING), 0u);
  auto stored = sys::read_file(destination_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == content);
}

// A partial file from an earlier run and what the agent does with the attempts.
struct ResumeCase {
  const char* name;
  // What the partial file holds before the download: the file's first bytes, or damaged ones.
  std::size_t kept;
  bool damaged;
  std::vector<DownloadScript> scripts;
  std::vector<std::uint64_t> offsets;
  // The failure's text; empty for a download that ends with the file in place.
  std::string failure;
  std::size_t restarts;
};

TEST_F(DownloadTest, APartialFileIsContinuedCheckedAndStartedAgainWhenDamaged) {
  const base::Bytes content = testing::random_bytes(300000, 9);
  const proto::Digest32 wrong{};
  const std::vector<ResumeCase> cases = {
      {"continued", 40, false, {}, {40}, "", 0},
      {"answered from 0", 40, false, {{.offset = 0}}, {40}, "", 0},
      {"complete already", content.size(), false, {}, {content.size()}, "", 0},
      {"damaged, started again", 40, true, {}, {40, 0}, "", 1},
      {"damaged, and the fresh start mismatches too",
       40,
       true,
       {{}, {.trailer = wrong}},
       {40, 0},
       std::string(DOWNLOAD_MISMATCH_TEXT),
       1},
      {"two mismatches of continued data",
       40,
       true,
       {{}, {.cut_at = 1000}, {.trailer = wrong}},
       {40, 0, 1000},
       std::string(VERIFICATION_FAILED_TWICE_TEXT),
       1},
      {"mismatch from 0",
       0,
       false,
       {{.trailer = wrong}},
       {0},
       std::string(DOWNLOAD_MISMATCH_TEXT),
       0},
  };
  for (const ResumeCase& each : cases) {
    SCOPED_TRACE(each.name);
    offsets_->clear();
    events_->clear();
    fs::remove(destination_);
    fs::remove(partial_);
    if (each.kept > 0) {
      base::Bytes kept(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(each.kept));
      if (each.damaged) {
        kept[3] ^= 0xff;
      }
      ASSERT_TRUE(sys::write_state_file(partial_, kept, sys::FileSecrecy::Plain));
    }
    serve(content, each.scripts);
    auto done = run_download();
    ASSERT_TRUE(done);
    EXPECT_EQ(*offsets_, each.offsets);
    EXPECT_EQ(count_events(RESTARTING), each.restarts);
    if (!each.failure.empty()) {
      ASSERT_FALSE(*done);
      EXPECT_EQ(done->error().chain_text(), each.failure);
      EXPECT_FALSE(fs::exists(destination_));
      continue;
    }
    ASSERT_TRUE(*done) << done->error().chain_text();
    auto stored = sys::read_file(destination_);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == content);
    EXPECT_FALSE(fs::exists(partial_));
  }
}

// While it is set, files of this process cannot grow past `limit` bytes: a write past it fails
// with "File too large" instead of ending the process, as a full disk fails a write.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t limit) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

class FailingWriteTest : public DownloadTest {
protected:
  // Downloads with files limited to `limit` bytes, and checks that the download failed on the
  // write, was not retried, and kept the first `limit` bytes of `content` in its partial file.
  void expect_failed_write_kept(const base::Bytes& content, std::size_t limit) {
    std::optional<base::Result<DownloadDone>> done;
    {
      FileSizeLimit full(limit);
      done = run_download();
    }
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    const std::string prefix = "writing " + partial_.string() + ": ";
    EXPECT_EQ(done->error().chain_text().substr(0, prefix.size()), prefix)
        << done->error().chain_text();
    EXPECT_EQ(offsets_->size(), 1u);
    EXPECT_EQ(count_events(RETRYING), 0u);
    EXPECT_FALSE(fs::exists(destination_));
    auto kept = sys::read_file(partial_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), limit);
    EXPECT_TRUE(std::equal(kept->begin(), kept->end(), content.begin()));
  }
};

TEST_F(FailingWriteTest, AWriteFailingInTheMiddleEndsTheDownloadAndKeepsWhatWasWritten) {
  const base::Bytes content = testing::random_bytes(std::size_t{8} << 20, 21);
  serve(content);
  expect_failed_write_kept(content, (std::size_t{3} << 20) + 1000);
}

TEST_F(FailingWriteTest, AWriteFailingWhileTheAgentSendsNothingEndsTheDownloadAtOnce) {
  // The write of the block that ends at 3 MiB fails, while the receiver waits in the middle of
  // the next block for bytes that the agent does not send.
  const base::Bytes content = testing::random_bytes(std::size_t{8} << 20, 22);
  serve(content, {DownloadScript{.silent_at = (std::uint64_t{3} << 20) + 100000}});
  expect_failed_write_kept(content, (std::size_t{3} << 20) - 1000);
}

TEST_F(DownloadTest, ABusyAgentIsAskedAgainAfterGrowingWaitsUntilTheLimit) {
  auto asked_at = std::make_shared<std::vector<base::Clock::time_point>>();
  start_agent([asked_at, this](AgentCall call) -> asio::awaitable<void> {
    asked_at->push_back(clock_.now());
    const proto::AgentReply busy{proto::ErrorBody{proto::AgentErrorCode::Busy, "busy"}};
    (void)co_await testing::answer_and_finish(call.stream, busy);
  });
  DownloadOptions options;
  options.no_progress_limit = 20s;
  const auto start = clock_.now();
  auto done = run_download(options);
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().chain_text(), "no progress for 20s; giving up: busy");
  // Waits of 500, 1000, 2000, 4000, 8000 and 8000 ms; the failure at 23.5 s is past the
  // limit.
  const std::vector<base::Clock::duration> waits = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
  ASSERT_EQ(asked_at->size(), waits.size() + 1);
  EXPECT_EQ((*asked_at)[0], start);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ((*asked_at)[i + 1] - (*asked_at)[i], waits[i]) << "wait " << i;
  }
  EXPECT_EQ(count_events(RETRYING), waits.size());
}

TEST_F(DownloadTest, RefusalsEndTheDownloadWithoutRetrying) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(AgentCall)> agent;
    std::string failure;
    std::optional<std::string> password = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"this device is not allowed",
       [](AgentCall call) -> asio::awaitable<void> {
         call.connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
         co_return;
       },
       std::string(AGENT_REFUSED_DEVICE_TEXT)},
      {"no such file",
       [](AgentCall call) -> asio::awaitable<void> {
         const proto::AgentReply missing{
             proto::ErrorBody{proto::AgentErrorCode::NotFound, "no such file"}};
         (void)co_await testing::answer_and_finish(call.stream, missing);
       },
       "no such file"},
      {"an answer of another kind",
       [](AgentCall call) -> asio::awaitable<void> {
         (void)co_await testing::answer_and_finish(
             call.stream, proto::AgentReply{proto::AgentReply::RunStarted{}});
       },
       "unexpected response: " + proto::debug_text(proto::AgentReply::RunStarted{})},
      {"an agent that does not know the administrator",
       [](AgentCall call) -> asio::awaitable<void> { (void)co_await call.stream.send.finish(); },
       "the agent is too old to open files as the administrator", "pw"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto& agent = start_agent(each.agent);
    auto done = run_download(DownloadOptions{.password = each.password});
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().chain_text(), each.failure);
    EXPECT_EQ(agent.calls(), 1u);
  }
}

TEST_F(DownloadTest, AnExistingDestinationOrARunningDownloadIsRefusedBeforeConnecting) {
  ASSERT_TRUE(sys::write_state_file(destination_, base::as_bytes("old"), sys::FileSecrecy::Plain));
  // The agent never answers, so the first download below keeps running; it tells when the
  // request is there.
  auto asked =
      std::make_shared<asio::experimental::channel<void(boost::system::error_code)>>(io_, 1);
  auto& agent = start_agent([asked](AgentCall call) -> asio::awaitable<void> {
    (void)asked->try_send(boost::system::error_code{});
    (void)co_await call.connection.closed();
  });
  auto exists = run(io_, download());
  ASSERT_TRUE(exists && !*exists);
  EXPECT_EQ(exists->error().chain_text(),
            destination_.string() + " already exists (use --force to replace it)");
  EXPECT_TRUE(agent.connections().empty());

  DownloadOptions force;
  force.force = true;
  auto both = [&]() -> asio::awaitable<base::Result<DownloadDone>> {
    using namespace asio::experimental::awaitable_operators;
    auto first = download(force);
    auto second = [&]() -> asio::awaitable<base::Result<DownloadDone>> {
      // Once the first download has asked, the second starts.
      (void)co_await asked->async_receive(asio::as_tuple(asio::use_awaitable));
      co_return co_await download(force);
    };
    auto raced = co_await (std::move(first) || second());
    co_return std::move(std::get<1>(raced));
  };
  auto refused = run(io_, both());
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().chain_text(),
            destination_.string() + " is being downloaded already; wait until that download ends");
  EXPECT_EQ(agent.calls(), 1u);
  auto old = sys::read_file(destination_);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, base::Bytes(base::as_bytes("old").begin(), base::as_bytes("old").end()));
}

} // namespace
} // namespace quorvel::mesh
