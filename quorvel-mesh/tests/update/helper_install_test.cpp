// Handing an installer to a scripted update helper on a pipe of the test's folder: what is sent,
// which answers end the hand-off and how, and how a busy or restarting helper is waited out.
// Time passes on a manual clock.

#include "quorvel/mesh/update/helper_install.h"

#include "quorvel/mesh/testing/helper_server_double.h"
#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/helper_messages.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::HelperAnswer;
using testing::helper_refuses;
using testing::HelperServerDouble;
using testing::HelperStep;

// The stream is a temporary that closes at the end of the statement, so the whole file is on disk
// when this returns. A file already there is replaced.
void write_file(const fs::path& path, const base::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The hand-off, the scripted helper and the manual clock meet on one io context that only the
// test's thread runs, so the members need no locks. File work goes to the pool.
class HelperInstallTest : public ::testing::Test {
protected:
  HelperInstallTest() { write_file(installer_, bytes_); }
  // The helper is stopped first, because its own pending work would otherwise count as left behind
  // by the hand-off.
  ~HelperInstallTest() override {
    if (helper_) {
      helper_->stop();
    }
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  void start_helper(std::vector<HelperStep> script) {
    auto started = HelperServerDouble::start(io_.get_executor(), pipe_, std::move(script));
    ASSERT_TRUE(started) << started.error().chain_text();
    helper_.emplace(std::move(*started));
  }

  // The hand-off, with the helper out of reach while `away` says so.
  std::optional<base::Result<HelperInstall>> hand_off() {
    // Counts every attempt, also those that find no pipe. The count goes up before the away check,
    // so a check for more than one attempt lets the first one through.
    HelperConnector connect = [this]() -> asio::awaitable<base::Result<sys::LocalStream>> {
      ++attempts_;
      if (away_ && away_()) {
        // Reported as not found, the way a pipe that does not exist would be.
        co_return base::Error("no such pipe", base::ErrorKind::NotFound);
      }
      co_return co_await sys::connect_pipe(pipe_);
    };
    auto done = asio::co_spawn(
        io_,
        ask_helper_to_install({connect, release_, installer_, true, &clock_, pool_.get_executor()}),
        asio::use_future);
    // The clock moves on only while nothing else happens, so that the pipe and the file work
    // of the pool never lose against it.
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    // An earlier hand-off in the same test may have left the context stopped, and a stopped
    // context runs nothing.
    io_.restart();
    while (done.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the hand-off hung";
        return std::nullopt;
      }
      // Zero means that nothing ran for 2 ms or that no work was left, which stops the context.
      // Then a second passes on the clock, so a minute of waiting costs about 0.12 s of real time.
      if (io_.run_one_for(2ms) == 0) {
        io_.restart();
        clock_.advance(1s);
      }
    }
    return done.get();
  }

  base::Clock::duration passed() const { return clock_.now() - start_; }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  // Members are initialised in the order they are declared: this one needs the clock above it, the
  // paths need the folder, and the release needs the bytes.
  const base::Clock::time_point start_ = clock_.now();
  base::testing::TempFolder folder_;
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-helper";
  fs::path installer_ = folder_.path() / "quorvel.deb";
  // Three full blocks and 11 bytes, so the copy has to go round more than once and end with a
  // short block.
  base::Bytes bytes_ = base::Bytes(3 * COPY_BLOCK + 11, 0x42);
  // Size and digest are those of the bytes above, so the installer on disk matches its release
  // until a test rewrites it.
  proto::SignedRelease release_{
      {"linux-x86_64", "0.5.1-beta", 320, bytes_.size(), crypto::sha256(bytes_)}, {}};
  std::optional<HelperServerDouble> helper_;
  // When empty, the helper is within reach at every attempt.
  std::function<bool()> away_;
  int attempts_ = 0;
};

TEST_F(HelperInstallTest, TheHelperGetsTheSignedReleaseAndTheInstallersBytes) {
  start_helper({{HelperStep::Kind::Take, {}, {}, {}}});
  auto handed = hand_off();
  ASSERT_TRUE(handed && *handed) << handed->error().chain_text();
  EXPECT_EQ(**handed, HelperInstall::Installed);
  // One request only, and it carries the release as signed, not just the file's name or size.
  EXPECT_EQ(helper_->requests(), (std::vector<proto::HelperRequest>{{release_}}));
  EXPECT_EQ(helper_->taken(), (std::vector<crypto::Sha256Digest>{release_.release.sha256}));
}

TEST_F(HelperInstallTest, AnInstallerChangedAfterTheDownloadIsSentAndThenRefused) {
  base::Bytes other = bytes_;
  // One flipped bit, 0x42 to 0x43, keeps the length, so only the digest can give the change away.
  other[5] ^= 1;
  write_file(installer_, other);
  start_helper({{HelperStep::Kind::Take, {}, {}, {}}});
  auto handed = hand_off();
  // The hand-off itself fails here; it does not merely report that the helper did not install.
  ASSERT_TRUE(handed && !*handed);
  EXPECT_EQ(handed->error().message(), INSTALLER_CHANGED);
}

TEST_F(HelperInstallTest, AHelperThatDoesNotTakeTheInstallerEndsTheHandOffAtOnce) {
  // A frame of four length bytes and a body one byte over the limit. For 4097, which is 0x1001,
  // the shift puts 0x10 into the third byte and the cast leaves 0x01 in the fourth, most
  // significant byte first.
  base::Bytes oversize(4 + HELPER_ANSWER_LIMIT + 1, 0);
  oversize[2] = static_cast<std::uint8_t>((HELPER_ANSWER_LIMIT + 1) >> 8);
  oversize[3] = static_cast<std::uint8_t>(HELPER_ANSWER_LIMIT + 1);
  struct Case {
    const char* name;
    std::optional<HelperStep> step;
  };
  // All of these are a normal outcome, not an error. An already newer helper belongs here because
  // no busy answer came before it, so nothing suggests that a running update brought this version.
  const Case cases[] = {
      {"no helper", std::nullopt},
      {"a refusal of its own", helper_refuses("the update helper is switched off")},
      {"already newer without an update before",
       helper_refuses(std::string(proto::HELPER_ALREADY_NEWER))},
      {"an answer of 4097 bytes", HelperStep{HelperStep::Kind::Raw, {}, {}, oversize}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.step) {
      start_helper({*c.step});
    }
    const base::Clock::time_point before = clock_.now();
    attempts_ = 0;
    auto handed = hand_off();
    ASSERT_TRUE(handed && *handed) << handed->error().chain_text();
    EXPECT_EQ(**handed, HelperInstall::NotInstalledByHelper);
    EXPECT_EQ(attempts_, 1);
    // Together with the single attempt this shows that no retry pause was waited out.
    EXPECT_LT(clock_.now() - before, HELPER_RETRY_PAUSE);
    // The next case starts its helper on the same pipe, so this one has to be gone first.
    if (helper_) {
      helper_->stop();
      helper_.reset();
    }
  }
}

TEST_F(HelperInstallTest, AnswersTheAgentDoesNotExpectAreAFailure) {
  // Both are well formed and decode, but neither answers a request to install. Such a helper gives
  // an error, unlike one that refuses.
  for (const HelperAnswer& answer :
       {HelperAnswer{HelperAnswer::Reserved{}}, HelperAnswer{HelperAnswer::ProveIdentity{3}}}) {
    SCOPED_TRACE(answer.value.index());
    start_helper({{HelperStep::Kind::Answer, {}, answer, {}}});
    auto handed = hand_off();
    ASSERT_TRUE(handed && !*handed);
    EXPECT_EQ(handed->error().message(), HELPER_ANSWERS_ELSE);
    helper_->stop();
    helper_.reset();
  }
}

TEST_F(HelperInstallTest, AnUpdateThatRestartsTheBusyHelperCountsWhenItBroughtThisVersion) {
  // The same answer that counts as not installed on its own counts as installed after a busy one:
  // the update the helper was busy with brought the version.
  start_helper({helper_refuses(std::string(proto::HELPER_BUSY)),
                helper_refuses(std::string(proto::HELPER_ALREADY_NEWER))});
  // After the busy answer the helper's pipe is gone for 20 s.
  away_ = [this] {
    // The first attempt gets through and hears busy. Later ones find no pipe until the clock shows
    // 20 s, and then the second scripted answer is reached.
    return attempts_ > 1 && passed() < 20s;
  };
  auto handed = hand_off();
  ASSERT_TRUE(handed && *handed) << handed->error().chain_text();
  EXPECT_EQ(**handed, HelperInstall::Installed);
  EXPECT_GE(passed(), 20s);
  // Attempts without a pipe send nothing, so only the busy answer and the last one stand for a
  // request.
  EXPECT_EQ(helper_->requests().size(), 2u);
}

TEST_F(HelperInstallTest, AHelperAwayForLongerThanTheGraceAfterABusyAnswerDidNotInstall) {
  start_helper({helper_refuses(std::string(proto::HELPER_BUSY)),
                helper_refuses(std::string(proto::HELPER_ALREADY_NEWER))});
  // The pipe never comes back after the first attempt, so the second scripted answer is not
  // reached.
  away_ = [this] {
    return attempts_ > 1;
  };
  auto handed = hand_off();
  ASSERT_TRUE(handed && *handed) << handed->error().chain_text();
  EXPECT_EQ(**handed, HelperInstall::NotInstalledByHelper);
  EXPECT_GE(passed(), HELPER_BUSY_GRACE);
  // The grace may be overrun by the pause in progress and the clock's steps of a second, hence the
  // room of two pauses.
  EXPECT_LT(passed(), HELPER_BUSY_GRACE + 2 * HELPER_RETRY_PAUSE);
}

// A helper that can be reached but stays busy ends in an error, while one that stays away is
// reported as not having installed. The two limits are separate.
TEST_F(HelperInstallTest, AHelperBusyForMoreThanFifteenMinutesEndsTheHandOff) {
  start_helper({helper_refuses(std::string(proto::HELPER_BUSY))});
  auto handed = hand_off();
  ASSERT_TRUE(handed && !*handed);
  EXPECT_EQ(handed->error().message(), HELPER_STAYS_BUSY);
  EXPECT_GT(passed(), HELPER_BUSY_LIMIT);
  EXPECT_LT(passed(), HELPER_BUSY_LIMIT + 2 * HELPER_RETRY_PAUSE);
}

// The helper's own install run once for the app, played by the test on the other end of a
// socket pair: the person may take longer than an answer's limit to say yes, and whatever the
// elevated copy says last is the outcome.
struct OnceHelper {
  // How long it stays silent before its first answer.
  std::chrono::seconds before_first{0};
  // Take reads the installer and reports the start, Refuse answers with a failure, Close hangs up
  // without an answer, and the last one reads everything but never reports a start.
  enum class Then { Take, Refuse, Close, TakeAndFallSilent } then = Then::Take;
};

// Both coroutines write here and the test reads it. The first field doubles as the sign that the
// app's side has ended, so the test's loop waits for it.
struct OnceRun {
  std::optional<base::Result<void>> handed;
  std::optional<proto::HelperRequest> request;
  std::optional<crypto::Sha256Digest> taken;
};

// The stream, the clock and the record are held by reference across suspensions and have to
// outlive the coroutine.
asio::awaitable<void> play_once_helper(sys::LocalStream& stream, OnceHelper helper,
                                       std::uint64_t size, base::Clock& clock, OnceRun& run) {
  // The request is read before any waiting, so it is recorded whatever the helper does next.
  auto request = co_await proto::receive_typed_message<proto::HelperRequest>(stream, 4096);
  if (request) {
    run.request = std::move(*request);
  }
  (void)co_await clock.wait_for(helper.before_first);
  if (helper.then == OnceHelper::Then::Close) {
    stream.close();
    co_return;
  }
  if (helper.then == OnceHelper::Then::Refuse) {
    const HelperAnswer refused{HelperAnswer::Failed{"the installer failed (exit code: 1): no"}};
    (void)co_await proto::send_typed_message(stream, refused);
    co_return;
  }
  const HelperAnswer send_file{HelperAnswer::SendFile{}};
  (void)co_await proto::send_typed_message(stream, send_file);
  // The size comes from the test, and the read ends only with that many bytes or an error. Nothing
  // is recorded for a partial installer.
  base::Bytes bytes(size);
  auto [code, count] =
      co_await asio::async_read(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (code || count != size) {
    co_return;
  }
  run.taken = crypto::sha256(bytes);
  // Stays silent 30 s longer than the app waits for an answer, so the app's limit has to end the
  // hand-off.
  if (helper.then == OnceHelper::Then::TakeAndFallSilent) {
    (void)co_await clock.wait_for(HELPER_ANSWER_WAIT + 30s);
    co_return;
  }
  // The start of the installer is the last word needed for success.
  const HelperAnswer started{HelperAnswer::InstallerStarted{77}};
  (void)co_await proto::send_typed_message(stream, started);
}

// The app's side: the hand-off, then its end of the socket closed.
asio::awaitable<void> hand_over_and_close(sys::LocalStream& app, HelperHandOff hand_off,
                                          OnceRun& run) {
  auto handing = hand_over_once(app, std::move(hand_off));
  run.handed = co_await std::move(handing);
  // Ends any read the helper still has open; without it a helper waiting for more bytes would stay
  // suspended.
  app.close();
}

TEST(HandOverOnce, TheElevatedCopyGetsTheRequestAndTheBytesAndItsLastWordIsTheOutcome) {
  const base::Bytes bytes(3 * COPY_BLOCK + 11, 0x42);
  const proto::SignedRelease release{
      {"linux-x86_64", "0.5.1-beta", 320, bytes.size(), crypto::sha256(bytes)}, {}};
  struct Case {
    const char* name;
    OnceHelper helper;
    bool changed;
    // Empty: it installs.
    std::string failure;
    bool takes_bytes;
  };
  // The helper falls silent in the last two cases alike. For the changed file the app still names
  // the change instead of the missing answer, so it finds that out without the helper's word.
  const Case cases[] = {
      {"asked for permission for two minutes", {120s, OnceHelper::Then::Take}, false, "", true},
      {"refused",
       {0s, OnceHelper::Then::Refuse},
       false,
       "the installer failed (exit code: 1): no",
       false},
      {"ended without a word",
       {5s, OnceHelper::Then::Close},
       false,
       std::string(HELPER_GAVE_NO_ANSWER),
       false},
      {"silent after the bytes",
       {0s, OnceHelper::Then::TakeAndFallSilent},
       false,
       std::string(HELPER_GAVE_NO_ANSWER),
       true},
      {"the file changed after the download",
       {0s, OnceHelper::Then::TakeAndFallSilent},
       true,
       std::string(INSTALLER_CHANGED),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    base::Bytes on_disk = bytes;
    if (c.changed) {
      on_disk[5] ^= 1;
    }
    write_file(folder.path() / "quorvel.deb", on_disk);
    // The clock outlives the runtime, whose end drops the helper's last wait on it.
    base::ManualClock clock;
    asio::thread_pool pool(1);
    asio::io_context io;
    sys::LocalStream app(io);
    sys::LocalStream helper(io);
    asio::local::connect_pair(app, helper);
    // Declared after the context, yet the coroutines write to it by reference, so their work is
    // wound down at the end of each round.
    OnceRun run;
    const base::Clock::time_point start = clock.now();
    asio::co_spawn(io, play_once_helper(helper, c.helper, bytes.size(), clock, run),
                   asio::detached);
    asio::co_spawn(
        io,
        hand_over_and_close(
            app,
            HelperHandOff{
                {}, release, folder.path() / "quorvel.deb", true, &clock, pool.get_executor()},
            run),
        asio::detached);
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    // The hand-off's end stops the loop, not the helper's: a silent helper may still be waiting on
    // the clock.
    while (!run.handed && std::chrono::steady_clock::now() < give_up) {
      if (io.run_one_for(2ms) == 0) {
        io.restart();
        clock.advance(1s);
      }
    }
    ASSERT_TRUE(run.handed) << "the hand-off hung";
    if (c.failure.empty()) {
      EXPECT_TRUE(*run.handed) << run.handed->error().chain_text();
      // The result came no earlier than the helper's first answer, so two minutes of waiting for
      // permission did not run into a limit.
      EXPECT_GE(clock.now() - start, c.helper.before_first);
    } else {
      ASSERT_FALSE(*run.handed);
      EXPECT_EQ(run.handed->error().chain_text(), c.failure);
    }
    EXPECT_EQ(run.request, std::optional(proto::HelperRequest{release}));
    EXPECT_EQ(run.taken.has_value(), c.takes_bytes);
    if (run.taken) {
      // The digest is that of the file on disk, so a changed installer reached the helper exactly
      // as it lay there.
      EXPECT_EQ(*run.taken, crypto::sha256(on_disk));
    }
    // Closing ends a read or write the helper has open, and the short run lets its coroutine see
    // that while the streams and the record still exist.
    helper.close();
    io.restart();
    io.run_for(100ms);
  }
}

} // namespace
} // namespace quorvel::mesh
