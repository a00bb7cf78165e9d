/*
 * Runs uploads from a device to a file service over loopback agent streams and compares what the
 * device is told with the files on disk, the recorded outcomes and, in places, the log.
 * `UploadTest::upload` plays the device: it asks, reads the agent's first reply, sends the bytes
 * after the offset given there, then the hash, and collects the last answer or the reset code. A
 * `Script` bends that course by stopping early, leaving out or spoiling the hash, or acting just
 * before it. Agent timeouts depend on `clock_`, which tests move by hand once the agent is waiting
 * on it. Outcomes can be recorded after the device has its answer, so tests fetch them through
 * `outcomes(n)`.
 */
#include "quorvel/agent/files/upload.h"

#include "../file_failure.h"
#include "transfer_fixture.h"

#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;
using proto::AgentReply;
using proto::UploadRequest;
using testing::failed_outcome;
using testing::Failure;
using testing::failure_of;
using testing::ok_outcome;
using testing::read_text;
using testing::refused_outcome;
using testing::write_text;

// Makes text that is the same on each run and shows a misplaced piece. Letters step by 7 within a
// row of 26, and each new row is shifted by one: index 1 gives 'h', and index 26 gives (182 + 1) %
// 26 = 1, 'b', where index 0 gave 'a'. The pattern repeats after 676 bytes.
std::string text_of_size(std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  }
  return text;
}

// What the device sees of one upload.
struct Sent {
  // The agent's first reply, which may be a refusal; then neither `done` nor `reset` is set.
  AgentReply ready;
  // Empty when the upload was refused at the start, when writing the bytes failed, or when the
  // stream ended without a last answer.
  std::optional<AgentReply> done;
  // The agent's code when it reset the stream in place of a last answer.
  std::optional<std::uint64_t> reset = std::nullopt;
};

// How the device sends: the bytes after the agent's offset up to `stop_at` (all when none),
// then the trailer unless it stops early or `trailer` is none.
struct Script {
  // The whole file, even for a resumed upload: `upload` skips the part before the agent's offset
  // itself.
  std::string content;
  // A position in `content`, not a count from the offset. It must not lie below the agent's
  // offset, because the length sent is the unsigned difference of the two.
  std::optional<std::size_t> stop_at;
  // Not looked at when `stop_at` is set. With both empty the device sends its bytes and then stays
  // silent with the stream open, which is how a missing trailer is played.
  std::optional<proto::Digest32> trailer;
  // Runs after the bytes and before the trailer.
  std::function<void()> before_trailer;
  // Bytes after the hash in the trailer's frame.
  std::string trailer_tail = {};
  // Once the agent waits for the bytes, its clock moves by this much before any is sent.
  std::optional<base::Clock::duration> silence = std::nullopt;
};

class UploadTest : public testing::TransferFixture {
protected:
  // Gives an empty optional, and fails the test, when the stream can't be opened or the first
  // reply doesn't come. Anything later, a refusal or a reset included, is reported in `Sent` for
  // the test to judge.
  boost::asio::awaitable<std::optional<Sent>> upload(UploadRequest request, Script script) {
    proto::AgentCommand command{std::move(request)};
    auto stream = co_await ask(std::move(command));
    if (!stream) {
      ADD_FAILURE() << stream.error().chain_text();
      co_return std::nullopt;
    }
    auto ready = co_await reply(*stream);
    if (!ready) {
      ADD_FAILURE() << ready.error().chain_text();
      co_return std::nullopt;
    }
    Sent sent{*ready, std::nullopt};
    // A reply of another kind is a refusal, so there is no offset to send from and nothing more to
    // read.
    const auto* go = std::get_if<AgentReply::UploadReady>(&ready->value);
    if (go == nullptr) {
      co_return sent;
    }
    // The clock may move only after the agent has begun its wait. Moved sooner, the time would
    // pass before the agent's limit began to run, and the silence would go unnoticed.
    if (script.silence) {
      co_await agent_waits();
      clock_.advance(*script.silence);
    }
    // With 3000 bytes, `stop_at` 1000 and offset 0, this sends bytes 0 to 999; resumed at offset
    // 1000 with no stop, it sends the other 2000. An offset equal to the content's size is valid
    // too: `substr` then gives an empty view and just the trailer follows.
    const std::size_t end = script.stop_at.value_or(script.content.size());
    const std::string_view data =
        std::string_view(script.content).substr(go->offset, end - go->offset);
    if (auto written = co_await write_bytes(*stream, base::as_bytes(data)); !written) {
      co_return sent;
    }
    // Finishing the sending side tells the agent that no more bytes will come, so it sees an early
    // end and need not wait for a timeout. The receiving side stays open for the reply or the
    // reset read below.
    if (script.stop_at) {
      (void)co_await stream->send.finish();
    } else if (script.trailer) {
      // The agent can't have the hash yet, so whatever this callback changes is in place before
      // the upload can be verified and moved to its destination.
      if (script.before_trailer) {
        script.before_trailer();
      }
      // A typed message holds the hash alone, so a trailer with extra bytes has to be framed by
      // hand: 32 hash bytes and a tail of "x" make a body of 33.
      if (script.trailer_tail.empty()) {
        (void)co_await proto::send_typed_message(stream->send, *script.trailer);
      } else {
        base::Bytes body(script.trailer->begin(), script.trailer->end());
        body.insert(body.end(), script.trailer_tail.begin(), script.trailer_tail.end());
        (void)co_await proto::write_frame(stream->send, body);
      }
    }
    if (auto done = co_await reply(*stream)) {
      sent.done = *done;
    } else {
      // Read after the failed receive, since the reset is learned through that receive. It stays
      // empty when the stream ended for another reason.
      sent.reset = stream->recv.stream().reset_code();
    }
    co_return sent;
  }

  // Until the agent waits on its clock for the peer's bytes, beside the permission's watch.
  boost::asio::awaitable<void> agent_waits() {
    auto executor = co_await boost::asio::this_coro::executor;
    // One wait belongs to the permission's watch, so the second is the wait for bytes. Posting
    // gives the agent, which shares this executor, its turn; a loop that didn't suspend would keep
    // it from ever reaching its wait.
    while (clock_.pending_waits() < 2) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
  }

  Script whole(std::string content) {
    // Hashed before the move in the next statement, which leaves `content` unusable.
    const proto::Digest32 hash = hash_of(base::as_bytes(content));
    return Script{std::move(content), std::nullopt, hash, {}};
  }

  // `size` is the size of the complete file, also when resuming. `name` counts when `path` leads
  // to a folder; a path that names a file takes its place.
  static UploadRequest request(std::string path, std::string name, std::size_t size,
                               bool overwrite = false, bool resume = false) {
    return UploadRequest{std::move(path), std::move(name), size, std::nullopt, overwrite, resume};
  }

  // Holds for names of up to 248 bytes: the suffix takes 7, and 255 is the usual limit for one
  // file name. Tests with longer names list the folder instead of calling this.
  fs::path partial(const fs::path& destination) const {
    return destination.parent_path() / (destination.filename().string() + ".qvpart");
  }

  // The names in `folder`, sorted.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives entries in no set order, so lists are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UploadTest, StoresIntoAFolderOrAtTheNamedPath) {
  fs::create_directories(home() / "in");
  // A trailing slash, an existing folder without one, and an empty path, which means the home
  // folder, all take `name`. The third case has a full path, so its `name` must leave no trace.
  struct Case {
    std::string path;
    std::string name;
    fs::path stored;
  } cases[] = {
      {"in/", "a.txt", home() / "in/a.txt"},
      {"in", "b.txt", home() / "in/b.txt"},
      {"in/c.txt", "ignored", home() / "in/c.txt"},
      {"", "d.txt", home() / "d.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto sent = run(upload(request(c.path, c.name, 5), whole("hello")));
    // There are two layers to check before `(*sent)->`: `upload` returns an optional, and `run`
    // wraps it in one of its own.
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->ready, (AgentReply{AgentReply::UploadReady{c.stored.string(), 0}}));
    EXPECT_EQ((*sent)->done, (AgentReply{AgentReply::UploadDone{c.stored.string(), 5}}));
    EXPECT_EQ(read_text(c.stored), "hello");
    EXPECT_FALSE(fs::exists(partial(c.stored)));
  }
  // Finished uploads must give their slots back, or a long-lived service would in time refuse new
  // ones.
  EXPECT_EQ(service_.slots().in_use(), 0u);
}

TEST_F(UploadTest, ARootAgentsUploadBelongsToTheOwnerOfItsFolder) {
  // Giving a folder to another user, as the setup below does, takes root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only a root agent gives its files away";
  }
  fs::create_directories(home() / "theirs");
  // The user and group ids differ from each other, so an agent that mixed them up would fail the
  // checks below.
  ASSERT_EQ(::chown((home() / "theirs").c_str(), 4321, 4322), 0);
  auto sent = run(upload(request("theirs/", "a.txt", 5), whole("hello")));
  ASSERT_TRUE(sent && *sent);
  struct stat info{};
  ASSERT_EQ(::stat((home() / "theirs" / "a.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321U);
  EXPECT_EQ(info.st_gid, 4322U);
}

TEST_F(UploadTest, RefusesBadNamesAndExistingFilesBeforeWritingAnything) {
  write_text(home() / "there.txt", "old");
  fs::create_directories(home() / "folder");
  // The third name is a, backslash, quote, b, and its message must show both special characters
  // escaped. The last case asks to overwrite and is still refused, as overwriting covers files and
  // not folders.
  struct Case {
    UploadRequest request;
    Failure want;
  } cases[] = {
      {request("~/", "..", 1), {"invalid file name \"..\"", AgentErrorCode::InvalidRequest}},
      {request("~/", "a/b", 1), {"invalid file name \"a/b\"", AgentErrorCode::InvalidRequest}},
      {request("~/", "a\\\"b", 1),
       {"invalid file name \"a\\\\\\\"b\"", AgentErrorCode::InvalidRequest}},
      {request("~/", "", 1), {"invalid file name \"\"", AgentErrorCode::InvalidRequest}},
      {request("there.txt", "", 1),
       {(home() / "there.txt").string() + " already exists (overwrite was not requested)",
        AgentErrorCode::AlreadyExists}},
      {request("~/", "folder", 1, true),
       {(home() / "folder").string() + " is a directory", AgentErrorCode::InvalidRequest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.text);
    auto sent = run(upload(c.request, whole("x")));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(failure_of((*sent)->ready), c.want);
  }
  // Each was answered, so each is recorded as refused with the answer's text.
  const auto done = outcomes(std::size(cases));
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i], refused_outcome(cases[i].want.text));
  }
  // The refusals must have left the folder as it was: the old text is intact and the listing has
  // no partial file beside the two entries made above.
  EXPECT_EQ(read_text(home() / "there.txt"), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "there.txt"}));

  // The same request as the refused one but with `overwrite` set, which shows that the flag alone
  // made the difference.
  auto replaced = run(upload(request("there.txt", "", 3, true), whole("new")));
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->done,
            (AgentReply{AgentReply::UploadDone{(home() / "there.txt").string(), 3}}));
  EXPECT_EQ(read_text(home() / "there.txt"), "new");
}

TEST_F(UploadTest, AResumedUploadGoesOnWhereThePartialFileEnds) {
  const std::string content = text_of_size(3000);
  const fs::path destination = home() / "r.txt";
  transport::testing::init_test_logging();
  // The interruption is logged below error level, so the filter is opened for the files target
  // while the log is captured, then closed again.
  base::log::set_filter(base::log::Filter::parse("error,quorveld::files=info").value());
  ::testing::internal::CaptureStderr();
  auto broken = run(upload(request("r.txt", "", 3000), Script{content, 1000, std::nullopt, {}}));
  ASSERT_TRUE(broken && *broken);
  // Nothing is answered: the stream is reset and the outcome is the failure.
  EXPECT_EQ((*broken)->done, std::nullopt);
  EXPECT_EQ((*broken)->reset, std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
  // Waiting for the outcome lets the agent finish its work on the broken upload. The device may
  // see the reset sooner, so ending the capture without this wait could miss the log line.
  const auto done = outcomes(1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  base::log::set_filter(base::log::Filter::parse("error").value());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], failed_outcome("client stopped sending"));
  EXPECT_NE(log.find("upload interrupted; partial kept path=" + destination.string()),
            std::string::npos)
      << log;
  EXPECT_EQ(read_text(partial(destination)), content.substr(0, 1000));

  // The device sends 2000 bytes but the hash of all 3000, so the agent has to count the 1000 kept
  // bytes into its own hash for the upload to pass.
  auto resumed = run(upload(request("r.txt", "", 3000, false, true), whole(content)));
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_EQ((*resumed)->ready, (AgentReply{AgentReply::UploadReady{destination.string(), 1000}}));
  EXPECT_EQ((*resumed)->done, (AgentReply{AgentReply::UploadDone{destination.string(), 3000}}));
  EXPECT_EQ(read_text(destination), content);
  EXPECT_FALSE(fs::exists(partial(destination)));
  EXPECT_EQ(outcomes(2).back(), ok_outcome(transfer_outcome(destination.string(), 3000,
                                                            hash_of(base::as_bytes(content)))));
}

TEST_F(UploadTest, AFileOfSeveralBlocksBrokenOffInsideOneIsResumedWhole) {
  // Bytes that differ from block to block, so that a block written twice, out of order or
  // short shows in the stored file; long enough that the agent fills its blocks again.
  const base::Bytes random = mesh::testing::random_bytes(9 * DOWNLOAD_BLOCK + 1000, 7);
  const std::string content(random.begin(), random.end());
  struct Case {
    const char* name;
    std::size_t broken_at;
  };
  const Case cases[] = {
      {"inside the second block", DOWNLOAD_BLOCK + 4097},
      {"at the end of a block", 5 * DOWNLOAD_BLOCK},
      {"inside a block after many", 7 * DOWNLOAD_BLOCK + 3},
      {"inside the short last block", 9 * DOWNLOAD_BLOCK + 999},
  };
  // Counts the outcomes expected so far, so that `outcomes(served).back()` is the newest. It also
  // keeps the file names apart: it grows by two per case, giving big0, big2, big4 and big6.
  std::size_t served = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string name = "big" + std::to_string(served) + ".bin";
    const fs::path destination = home() / name;
    auto broken = run(upload(request(name, "", content.size()),
                             Script{content, test.broken_at, std::nullopt, {}}));
    ASSERT_TRUE(broken && *broken);
    EXPECT_EQ((*broken)->reset, std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
    served += 1;
    EXPECT_EQ(outcomes(served).back(), failed_outcome("client stopped sending"));
    // Compared inside `EXPECT_TRUE` so that a mismatch doesn't print two contents of many blocks.
    EXPECT_TRUE(read_text(partial(destination)) == content.substr(0, test.broken_at));

    auto resumed = run(upload(request(name, "", content.size(), false, true), whole(content)));
    ASSERT_TRUE(resumed && *resumed);
    served += 1;
    EXPECT_EQ((*resumed)->ready,
              (AgentReply{AgentReply::UploadReady{destination.string(), test.broken_at}}));
    EXPECT_EQ((*resumed)->done,
              (AgentReply{AgentReply::UploadDone{destination.string(), content.size()}}));
    EXPECT_TRUE(read_text(destination) == content);
    EXPECT_EQ(outcomes(served).back(),
              ok_outcome(transfer_outcome(destination.string(), content.size(),
                                          hash_of(base::as_bytes(content)))));
  }
}

TEST_F(UploadTest, APartialFileTheAgentDidNotMakeIsNeverContinued) {
  const std::string content = text_of_size(3000);
  const fs::path destination = home() / "r.txt";
  ASSERT_TRUE(run(upload(request("r.txt", "", 3000), Script{content, 1000, std::nullopt, {}})));
  // Another program puts a file of its own under the partial file's name.
  fs::remove(partial(destination));
  // As long as the real partial file was, so its length can't give it away. Continuing it would
  // put 1000 'z' bytes at the start of the stored file; the agent must answer offset 0 and take
  // the content from the beginning.
  write_text(partial(destination), std::string(1000, 'z'));

  auto resumed = run(upload(request("r.txt", "", 3000, false, true), whole(content)));
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_EQ(failure_of((*resumed)->ready), std::nullopt);
  EXPECT_EQ((*resumed)->ready, (AgentReply{AgentReply::UploadReady{destination.string(), 0}}));
  EXPECT_EQ(read_text(destination), content);
}

TEST_F(UploadTest, ALongerPartialFileIsCutToTheNewSize) {
  const fs::path destination = home() / "r.txt";
  ASSERT_TRUE(
      run(upload(request("r.txt", "", 3000), Script{text_of_size(3000), 2000, std::nullopt, {}})));
  // The new file is the first 1500 bytes of the old one, and 2000 are already kept. The agent cuts
  // the partial file and answers offset 1500, so the device sends no data, just the hash of the
  // 1500 bytes.
  const std::string shorter = text_of_size(3000).substr(0, 1500);
  auto resumed = run(upload(request("r.txt", "", 1500, false, true), whole(shorter)));
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_EQ((*resumed)->ready, (AgentReply{AgentReply::UploadReady{destination.string(), 1500}}));
  EXPECT_EQ((*resumed)->done, (AgentReply{AgentReply::UploadDone{destination.string(), 1500}}));
  EXPECT_EQ(read_text(destination), shorter);
}

TEST_F(UploadTest, AWrongTrailerDiscardsThePartialFile) {
  const fs::path destination = home() / "w.txt";
  // All five bytes arrive and just the hash is wrong. Unlike an interrupted upload, this one is
  // answered, recorded as refused and loses its partial file: nothing tells which bytes are bad,
  // so there is no sound place to resume from.
  auto sent = run(upload(request("w.txt", "", 5),
                         Script{"hello", std::nullopt, hash_of(base::as_bytes("hellO")), {}}));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(failure_of(*(*sent)->done),
            (Failure{"uploaded data did not match its hash; partial data discarded",
                     AgentErrorCode::IntegrityFailed}));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(partial(destination)));
  EXPECT_EQ(outcomes(1), (std::vector{refused_outcome(
                             "uploaded data did not match its hash; partial data discarded")}));
}

TEST_F(UploadTest, APermissionLostWithTheLastBytesResetsTheStreamAndKeepsThePartialFile) {
  const std::string content = text_of_size(3000);
  const fs::path destination = home() / "l.txt";
  Script script = whole(content);
  // The content is complete and its hash is right, so the lost permission is the one reason not to
  // store it. The check must therefore still count at the very end of an upload.
  script.before_trailer = [this] {
    revoked_.store(true);
  };
  auto sent = run(upload(request("l.txt", "", 3000), std::move(script)));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->done, std::nullopt);
  EXPECT_EQ((*sent)->reset, std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
  const auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0],
            failed_outcome("stopped: this device lost the write permission on this machine"));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(read_text(partial(destination)), content);
}

TEST_F(UploadTest, NeverOverwritesAFileThatAppearedMeanwhile) {
  const fs::path destination = home() / "n.txt";
  Script script = whole("mine");
  // The destination was free when the agent answered ready and is taken by the time the hash
  // arrives. The first check can't catch this; the move into place has to refuse an existing file
  // by itself.
  script.before_trailer = [&] {
    write_text(destination, "theirs");
  };
  auto sent = run(upload(request("n.txt", "", 4), script));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(failure_of(*(*sent)->done),
            (Failure{destination.string() + " already exists (overwrite was not requested)",
                     AgentErrorCode::AlreadyExists}));
  EXPECT_EQ(read_text(destination), "theirs");
  // The received file is kept for another try.
  EXPECT_EQ(read_text(partial(destination)), "mine");
  EXPECT_EQ(outcomes(1),
            (std::vector{refused_outcome(destination.string() +
                                         " already exists (overwrite was not requested)")}));
}

TEST_F(UploadTest, APartialFileSwappedBeforeTheMoveIsNotStored) {
  const fs::path destination = home() / "s.txt";
  Script script = whole("mine");
  // The replacement has the same bytes as the upload, so neither length nor hash reveals it. The
  // agent has to notice that the path no longer leads to the file it wrote.
  script.before_trailer = [&] {
    fs::remove(partial(destination));
    write_text(partial(destination), "mine");
  };
  auto sent = run(upload(request("s.txt", "", 4), script));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(failure_of(*(*sent)->done),
            (Failure{"moving into place " + destination.string() +
                         ": the partial file was replaced by somebody else",
                     AgentErrorCode::Io}));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(UploadTest, OneDestinationTakesOneUploadAtATime) {
  // The captures live in the lambda object and not in the coroutine's frame, so `task` has to stay
  // alive until `run` returns. The other named coroutine lambdas in these tests depend on the
  // same.
  auto task = [&]() -> boost::asio::awaitable<void> {
    proto::AgentCommand command{request("one.txt", "", 3)};
    auto first = co_await ask(std::move(command));
    CO_ASSERT_OK(first);
    // Once this reply is in, the first upload holds the destination. It sends no bytes and its
    // stream stays open in this coroutine, so it is still running when the second one asks.
    auto ready = co_await reply(*first);
    CO_ASSERT_OK(ready);
    UploadRequest again = request("one.txt", "", 3);
    Script script = whole("abc");
    auto second = co_await upload(std::move(again), std::move(script));
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(failure_of(second->ready),
              (Failure{(home() / "one.txt").string() + " is already being uploaded",
                       AgentErrorCode::Busy}));
  };
  EXPECT_TRUE(run(task()));
}

TEST_F(UploadTest, TheTrailerMustComeWithinAMinuteOfTheLastByte) {
  const fs::path destination = home() / "t.txt";
  // Once the agent has the bytes and waits beside the permission's watch, its minute passes.
  auto move_clock = [this, destination]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // With an error code, `file_size` doesn't throw on a missing file but returns the largest
    // value, which is not below 5. Until the partial file exists, it is the count of waits that
    // keeps the loop going.
    std::error_code code;
    while (fs::file_size(partial(destination), code) < 5 || clock_.pending_waits() < 2) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    clock_.advance(UPLOAD_TRAILER_LIMIT + std::chrono::seconds(1));
  };
  // Has to run beside the upload: with neither `stop_at` nor a trailer, the device sends its five
  // bytes and then sits waiting for a reply that comes only once the clock has moved.
  transport::testing::spawn(io_.get_executor(), move_clock());
  auto sent = run(upload(request("t.txt", "", 5), Script{"hello", std::nullopt, std::nullopt, {}}));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->done, std::nullopt);
  EXPECT_EQ((*sent)->reset, std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
  EXPECT_EQ(outcomes(1), (std::vector{failed_outcome("timed out waiting for the upload trailer")}));
  EXPECT_EQ(read_text(partial(destination)), "hello");
}

TEST_F(UploadTest, AnUploadWhoseBytesStopForAMinuteEnds) {
  // The two cases stand on either side of the limit: 59 seconds of silence is still accepted, and
  // at exactly 60 the upload ends.
  struct Case {
    std::string name;
    base::Clock::duration silence;
    bool stored;
  } cases[] = {
      {"silent59.txt", std::chrono::seconds(59), true},
      {"silent60.txt", std::chrono::seconds(60), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = whole("hello");
    script.silence = c.silence;
    auto sent = run(upload(request(c.name, "", 5), std::move(script)));
    ASSERT_TRUE(sent && *sent);
    const fs::path destination = home() / c.name;
    if (c.stored) {
      EXPECT_EQ((*sent)->done, (AgentReply{AgentReply::UploadDone{destination.string(), 5}}));
      EXPECT_EQ(read_text(destination), "hello");
    } else {
      // Ended like any other upload that stopped early: the stream reset, the partial file kept.
      EXPECT_EQ((*sent)->done, std::nullopt);
      EXPECT_FALSE(fs::exists(destination));
      EXPECT_TRUE(fs::exists(partial(destination)));
    }
  }
  const auto done = outcomes(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1], failed_outcome("timed out waiting for the upload data"));
  // The upload that timed out must free its slot just as the stored one does.
  EXPECT_EQ(service_.slots().in_use(), 0u);
}

TEST_F(UploadTest, AnUploadTricklingAByteEveryTenSecondsEndsAtTheIdleLimit) {
  std::optional<std::uint64_t> reset;
  bool answered = false;
  auto task = [&]() -> boost::asio::awaitable<void> {
    // Announces 100 bytes and sends at most 7, so the upload can't complete. No pause between
    // bytes is longer than 10 seconds of the agent's time, so the timeout shows that single bytes
    // don't renew the minute.
    proto::AgentCommand command{request("trickle.txt", "", 100)};
    auto stream = co_await ask(std::move(command));
    CO_ASSERT_OK(stream);
    auto ready = co_await reply(*stream);
    CO_ASSERT_OK(ready);
    co_await agent_waits();
    // Runs on real time, unlike `clock_`: the 50 ms let a byte travel over loopback before the
    // agent's time jumps by 10 seconds.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    // Seven bytes over 70 s, each given time to reach the agent before its clock moves on.
    for (int i = 0; i < 7; ++i) {
      // The limit may pass while bytes are still being sent, and the agent's reset can then make a
      // write fail. That is an expected end, so the loop just stops.
      if (!co_await write_bytes(*stream, base::as_bytes(std::string_view("x")))) {
        break;
      }
      pause.expires_after(std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      clock_.advance(std::chrono::seconds(10));
    }
    answered = (co_await reply(*stream)).has_value();
    reset = stream->recv.stream().reset_code();
  };
  ASSERT_TRUE(run(task())) << "the upload was still going";
  EXPECT_FALSE(answered);
  EXPECT_EQ(reset, std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
  EXPECT_EQ(outcomes(1), (std::vector{failed_outcome("timed out waiting for the upload data")}));
  EXPECT_TRUE(fs::exists(partial(home() / "trickle.txt")));
}

TEST_F(UploadTest, ATrailerLongerThanItsHashIsRefused) {
  const fs::path destination = home() / "long-trailer.txt";
  Script script = whole("hello");
  // The frame starts with the right hash, so its length alone, 33 bytes where 32 are allowed,
  // makes the agent reset the stream.
  script.trailer_tail = "x";
  auto sent = run(upload(request("long-trailer.txt", "", 5), std::move(script)));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->done, std::nullopt);
  EXPECT_EQ((*sent)->reset, std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
  const auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0],
            failed_outcome("reading the upload trailer: a frame of 33 bytes exceeds the limit"));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(UploadTest, EveryNameAFolderCanHoldCanBeUploaded) {
  fs::create_directories(home() / "long");
  // With the 7-byte suffix a 248-byte name comes to 255, the usual limit, and a 249-byte one to
  // 256. From there on the partial file needs a name other than the plain one with the suffix,
  // though the stored file keeps its full name.
  struct Case {
    std::string label;
    std::string name;
  } cases[] = {
      {"248 bytes, the suffix fits", std::string(248, 'a')},
      {"249 bytes", std::string(249, 'b')},
      {"250 bytes", std::string(250, 'c')},
      {"255 bytes", std::string(255, 'd')},
      {"255 bytes of two-byte characters and one more",
       [] {
         std::string name;
         // 127 characters of two bytes and the final "e" make 255 bytes. Cutting such a name at an
         // arbitrary byte could split a character.
         for (int i = 0; i < 127; ++i) {
           name += "\xc3\xa9";
         }
         return name + "e";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto sent = run(upload(request("long/", c.name, 5), whole("hello")));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(failure_of((*sent)->ready), std::nullopt);
    EXPECT_EQ((*sent)->done,
              (AgentReply{AgentReply::UploadDone{(home() / "long" / c.name).string(), 5}}));
    EXPECT_EQ(read_text(home() / "long" / c.name), "hello");
  }
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    stored.push_back(c.name);
  }
  std::sort(stored.begin(), stored.end());
  // An exact listing also proves that no partial file is left, whatever name it had.
  EXPECT_EQ(names_in(home() / "long"), stored);
}

TEST_F(UploadTest, LongNamesWithOneStartKeepPartialFilesOfTheirOwn) {
  fs::create_directories(home() / "long");
  // The names are 251 bytes long, too long for the suffix, and differ in their last byte alone.
  // Partial names made by just cutting them short would collide.
  const std::string start(250, 'n');
  const std::string first = text_of_size(3000);
  // The same pattern begun one byte later, so it differs from `first` and a mix-up of the two
  // partial files would show in the content or the hash.
  const std::string second = text_of_size(3001).substr(1);
  ASSERT_TRUE(
      run(upload(request("long/", start + "1", 3000), Script{first, 1000, std::nullopt, {}})));
  ASSERT_TRUE(
      run(upload(request("long/", start + "2", 3000), Script{second, 2000, std::nullopt, {}})));
  EXPECT_EQ(names_in(home() / "long").size(), 2u);

  auto resumed = run(upload(request("long/", start + "1", 3000, false, true), whole(first)));
  ASSERT_TRUE(resumed && *resumed);
  const fs::path destination = home() / "long" / (start + "1");
  EXPECT_EQ((*resumed)->ready, (AgentReply{AgentReply::UploadReady{destination.string(), 1000}}));
  EXPECT_EQ(read_text(destination), first);
  auto other = run(upload(request("long/", start + "2", 3000, false, true), whole(second)));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(read_text(home() / "long" / (start + "2")), second);
  // Both partial files are gone, and finishing the first upload did not take away what the second
  // needed to resume.
  EXPECT_EQ(names_in(home() / "long"), (std::vector<std::string>{start + "1", start + "2"}));
}

TEST_F(UploadTest, OnePeerHoldsAtMostHalfTheTransferSlots) {
  auto task = [&]() -> boost::asio::awaitable<void> {
    // Eight uploads of one peer that send nothing.
    std::vector<mesh::AgentStream> silent;
    for (int i = 0; i < 8; ++i) {
      proto::AgentCommand command{request("silent" + std::to_string(i), "", 3)};
      auto stream = co_await ask(std::move(command));
      CO_ASSERT_OK(stream);
      auto ready = co_await reply(*stream);
      CO_ASSERT_OK(ready);
      EXPECT_EQ(failure_of(*ready), std::nullopt);
      // Keeping the streams keeps the uploads running and their slots taken. Each reply was
      // awaited first, so eight slots are surely out before the ninth upload asks.
      silent.push_back(std::move(*stream));
    }
    auto refused = co_await upload(request("ninth.txt", "", 3), whole("abc"));
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(failure_of(refused->ready),
              (Failure{"this device is already running 8 transfers on this machine",
                       AgentErrorCode::Busy}));
    // Another peer's upload still goes.
    peer_ = crypto::EndpointId(crypto::EndpointId::Array{2});
    auto other = co_await upload(request("other.txt", "", 3), whole("abc"));
    CO_ASSERT_TRUE(other);
    EXPECT_EQ(other->done,
              (AgentReply{AgentReply::UploadDone{(home() / "other.txt").string(), 3}}));
    for (mesh::AgentStream& stream : silent) {
      (void)co_await stream.send.finish();
    }
  };
  EXPECT_TRUE(run(task()));
  EXPECT_EQ(read_text(home() / "other.txt"), "abc");
  // The refusal came before anything was written under the ninth name.
  EXPECT_FALSE(fs::exists(home() / "ninth.txt"));
}

TEST_F(UploadTest, TwoDevicesHoldingEveryTransferSlotStillLetAThirdUpload) {
  bool given_way = false;
  auto task = [&]() -> boost::asio::awaitable<void> {
    // Eight uploads each of two devices that send nothing: every slot is out.
    std::vector<mesh::AgentStream> silent;
    for (std::uint8_t device : {1, 2}) {
      // The connections still come from the same device key; changing `peer_` is what makes the
      // service count the uploads for another device.
      peer_ = crypto::EndpointId(crypto::EndpointId::Array{device});
      for (int i = 0; i < 8; ++i) {
        proto::AgentCommand command{
            request("silent" + std::to_string(device) + "-" + std::to_string(i), "", 3)};
        auto stream = co_await ask(std::move(command));
        CO_ASSERT_OK(stream);
        auto ready = co_await reply(*stream);
        CO_ASSERT_OK(ready);
        EXPECT_EQ(failure_of(*ready), std::nullopt);
        silent.push_back(std::move(*stream));
      }
    }
    // Two devices with 8 uploads each take 16 slots, neither going over its own share. The third
    // device can get in only if a running upload is ended.
    EXPECT_EQ(service_.slots().in_use(), MAX_TRANSFERS);
    peer_ = crypto::EndpointId(crypto::EndpointId::Array{3});
    auto third = co_await upload(request("third.txt", "", 3), whole("abc"));
    CO_ASSERT_TRUE(third);
    EXPECT_EQ(third->done,
              (AgentReply{AgentReply::UploadDone{(home() / "third.txt").string(), 3}}));
    // The first device's oldest upload gave way: its stream was reset.
    auto ended = co_await reply(silent.front());
    // Both parts are needed: no reply came, and the stream carries the code the agent uses to end
    // a transfer, so it wasn't merely a lost connection.
    given_way = !ended && silent.front().recv.stream().reset_code() == TRANSFER_RESET_CODE;
    for (mesh::AgentStream& stream : silent) {
      (void)co_await stream.send.finish();
    }
  };
  EXPECT_TRUE(run(task()));
  EXPECT_EQ(read_text(home() / "third.txt"), "abc");
  EXPECT_TRUE(given_way);
  // The upload that gave way sent no bytes, yet its partial file exists: the agent makes it before
  // the data arrives and keeps it when it ends the upload.
  EXPECT_TRUE(fs::exists(partial(home() / "silent1-0")));
}

TEST_F(UploadTest, PathsInTheFilesLogLinesCannotForgeLines) {
  // The folder's name holds a real line break and a terminal escape character. Printed raw, the
  // rest of the name would look like a log line of its own; `escaped` is the same name as the log
  // has to show it.
  const std::string folder = "inj\n2026-12-27T21:00:00.000Z WARN quorveld: FORGED\x1b[2J";
  const std::string escaped = "inj\\n2026-12-27T21:00:00.000Z WARN quorveld: FORGED\\u{1b}[2J";
  fs::create_directories(home() / folder);
  write_text(home() / folder / "down.txt", "hello");
  auto download = [&]() -> boost::asio::awaitable<void> {
    proto::AgentCommand command{proto::DownloadRequest{folder + "/down.txt", 0}};
    auto stream = co_await ask(std::move(command));
    CO_ASSERT_OK(stream);
    auto ready = co_await reply(*stream);
    CO_ASSERT_OK(ready);
    // Exactly the file's five bytes are read raw, because the hash follows on the same stream as a
    // framed message. Reading more or fewer would put the frame's start in the wrong place.
    auto data = co_await read_bytes(*stream, 5);
    CO_ASSERT_OK(data);
    auto trailer = co_await proto::receive_typed_message<proto::Digest32>(stream->recv);
    CO_ASSERT_OK(trailer);
  };
  // The cases cover a stored upload, one with a wrong hash, one cut off after 2 of 5 bytes, and a
  // download, since each logs the path through a message of its own.
  struct Case {
    std::string line;
    std::function<void()> transfer;
  } cases[] = {
      {"INFO quorveld::files: upload stored path=" + (home() / escaped / "a.txt").string() +
           " size=5",
       [&] {
         run(upload(request(folder + "/a.txt", "", 5), whole("hello")));
       }},
      {"WARN quorveld::files: upload failed verification; partial discarded path=" +
           (home() / escaped / "b.txt").string(),
       [&] {
         run(upload(request(folder + "/b.txt", "", 5),
                    Script{"hello", std::nullopt, hash_of(base::as_bytes("hellO")), {}}));
       }},
      {"INFO quorveld::files: upload interrupted; partial kept path=" +
           (home() / escaped / "c.txt").string(),
       [&] {
         run(upload(request(folder + "/c.txt", "", 5), Script{"hello", 2, std::nullopt, {}}));
       }},
      {"INFO quorveld::files: download sent path=" + (home() / escaped / "down.txt").string() +
           " size=5 offset=0",
       [&] {
         run(download());
       }},
  };
  transport::testing::init_test_logging();
  base::log::set_filter(base::log::Filter::parse("error,quorveld::files=info").value());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.line);
    ::testing::internal::CaptureStderr();
    c.transfer();
    // Called for its waiting: each case adds one outcome, so `i + 1` of them means the agent is
    // done with this transfer before the capture ends.
    outcomes(i + 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // One line, the event's own.
    ASSERT_FALSE(log.empty());
    // The first line break being the last character proves that there is exactly one line.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  base::log::set_filter(base::log::Filter::parse("error").value());
}

} // namespace
} // namespace quorvel::agent
