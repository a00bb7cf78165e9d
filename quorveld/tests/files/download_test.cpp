#include "quorvel/agent/files/download.h"

#include "../file_failure.h"
#include "transfer_fixture.h"

#include "quorvel/agent/files/file_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;
using proto::AgentReply;
using testing::failed_outcome;
using testing::Failure;
using testing::failure_of;
using testing::ok_outcome;
using testing::refused_outcome;
using testing::write_text;

base::Bytes pattern(std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return bytes;
}

void write_bytes_to(const fs::path& path, base::ByteView bytes) {
  write_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// What a device receives for one download.
struct Received {
  AgentReply first;
  base::Bytes data;
  std::optional<proto::Digest32> trailer;
  // Whether the stream ended cleanly after the trailer.
  bool ended = false;
};

class DownloadTest : public testing::TransferFixture {
protected:
  boost::asio::awaitable<std::optional<Received>> download(std::string path, std::uint64_t offset) {
    proto::AgentCommand command{proto::DownloadRequest{std::move(path), offset}};
    auto stream = co_await ask(std::move(command));
    if (!stream) {
      ADD_FAILURE() << stream.error().chain_text();
      co_return std::nullopt;
    }
    auto first = co_await reply(*stream);
    if (!first) {
      ADD_FAILURE() << first.error().chain_text();
      co_return std::nullopt;
    }
    Received received{*first, {}, std::nullopt, false};
    const auto* ready = std::get_if<AgentReply::DownloadReady>(&first->value);
    if (ready == nullptr) {
      co_return received;
    }
    auto data = co_await read_bytes(*stream, ready->size - ready->offset);
    if (!data) {
      co_return received;
    }
    received.data = std::move(*data);
    auto trailer = co_await proto::receive_typed_message<proto::Digest32>(stream->recv);
    if (!trailer) {
      co_return received;
    }
    received.trailer = *trailer;
    std::uint8_t more = 0;
    auto [code, got] = co_await stream->recv.async_read_some(
        boost::asio::buffer(&more, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
    received.ended = code == boost::asio::error::eof;
    co_return received;
  }
};

TEST_F(DownloadTest, SendsTheFileFromTheOffsetAndHashesAllOfIt) {
  const base::Bytes content = pattern(3000);
  write_bytes_to(home() / "f.bin", content);
  write_text(home() / "empty", "");
  // Read piece by piece, each piece while the one before is sent.
  const base::Bytes large = pattern(2 * DOWNLOAD_BLOCK + 1000);
  write_bytes_to(home() / "large.bin", large);
  struct Case {
    std::string name;
    std::string path;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t from;
  } cases[] = {
      {"whole", "f.bin", 0, 3000, 0},
      {"resumed", "~/f.bin", 1000, 3000, 1000},
      {"past the end", "f.bin", 5000, 3000, 3000},
      {"empty", "empty", 0, 0, 0},
      {"several pieces", "large.bin", 0, large.size(), 0},
      {"several pieces resumed", "large.bin", DOWNLOAD_BLOCK + 7, large.size(), DOWNLOAD_BLOCK + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto received = run(download(c.path, c.offset));
    ASSERT_TRUE(received && *received);
    const fs::path path = home() / fs::path(c.path).filename();
    EXPECT_EQ((*received)->first,
              (AgentReply{AgentReply::DownloadReady{path.string(), c.size, c.from}}));
    const base::Bytes whole = c.size == 0              ? base::Bytes{}
                              : c.size == large.size() ? large
                                                       : content;
    EXPECT_EQ((*received)->data,
              base::Bytes(whole.begin() + static_cast<long>(c.from), whole.end()));
    EXPECT_EQ((*received)->trailer, hash_of(whole));
    EXPECT_TRUE((*received)->ended);
  }
  const auto done = outcomes(6);
  ASSERT_EQ(done.size(), 6u);
  EXPECT_EQ(done[1],
            ok_outcome(transfer_outcome((home() / "f.bin").string(), 3000, hash_of(content))));
  EXPECT_EQ(service_.slots().in_use(), 0u);
}

TEST_F(DownloadTest, RefusesWhatIsNoRegularFileOrIsTheAgentsOwn) {
  fs::create_directories(home() / "folder");
  fs::create_directories(home() / "state");
  write_text(home() / "state/settings.json", "{}");
  fs::create_symlink(home() / "state", home() / "to-state");
  write_text(home() / "real.txt", "r");
  fs::create_symlink(home() / "real.txt", home() / "link.txt");

  struct Case {
    std::string path;
    std::optional<Failure> want;
  } cases[] = {
      {"folder", Failure{(home() / "folder").string() +
                             " is not a regular file (directories are not transferred yet)",
                         AgentErrorCode::InvalidRequest}},
      {"to-state/settings.json",
       Failure{(home() / "state").string() +
                   " holds Quorvel's own keys and settings; it is not available here",
               AgentErrorCode::PermissionDenied}},
      {"missing",
       Failure{"opening " + (home() / "missing").string() + ": No such file or directory",
               AgentErrorCode::NotFound}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto received = run(download(c.path, 0));
    ASSERT_TRUE(received && *received);
    EXPECT_EQ(failure_of((*received)->first), c.want);
  }
  // What was answered is recorded as refused, with the answer's text.
  const auto done = outcomes(std::size(cases));
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i], refused_outcome(cases[i].want->text));
  }
  // A link to a regular file is followed to it.
  auto linked = run(download("link.txt", 0));
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->data, base::Bytes{'r'});
}

TEST_F(DownloadTest, AFileThatShrinksWhileSentEndsWithAResetStream) {
  const fs::path path = home() / "big.bin";
  write_bytes_to(path, pattern(32 << 20));
  auto task = [&]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    proto::AgentCommand command{proto::DownloadRequest{"big.bin", 0}};
    auto stream = co_await ask(std::move(command));
    if (!stream) {
      co_return std::nullopt;
    }
    auto ready = co_await reply(*stream);
    fs::resize_file(path, 1000);
    auto rest = co_await read_bytes(*stream, 32 << 20);
    EXPECT_FALSE(rest);
    co_return stream->recv.stream().reset_code();
  };
  EXPECT_EQ(run(task()), std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
  const auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], failed_outcome(path.string() + " shrank while it was being sent"));
}

TEST_F(DownloadTest, ALostReadPermissionStopsTheDownload) {
  write_bytes_to(home() / "big.bin", pattern(32 << 20));
  auto task = [&]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    proto::AgentCommand command{proto::DownloadRequest{"big.bin", 0}};
    auto stream = co_await ask(std::move(command));
    if (!stream) {
      co_return std::nullopt;
    }
    auto ready = co_await reply(*stream);
    revoked_ = true;
    clock_.advance(std::chrono::milliseconds(1));
    auto rest = co_await read_bytes(*stream, 32 << 20);
    EXPECT_FALSE(rest);
    co_return stream->recv.stream().reset_code();
  };
  EXPECT_EQ(run(task()), std::optional<std::uint64_t>(TRANSFER_RESET_CODE));
  const auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0],
            failed_outcome("stopped: this device lost the read permission on this machine"));
}

TEST_F(DownloadTest, ADeviceThatTakesNoBytesForAMinuteGivesItsSlotBack) {
  // More than the stream's window, so that the agent waits for the device to read.
  constexpr std::size_t SIZE = 8 << 20;
  const base::Bytes content = pattern(SIZE);
  write_bytes_to(home() / "stalled.bin", content);
  // Asks for the file and waits until the agent waits for its quiet limit beside the
  // permission's watch; null when the agent did not answer.
  auto start = [&]() -> boost::asio::awaitable<std::optional<mesh::AgentStream>> {
    proto::AgentCommand command{proto::DownloadRequest{"stalled.bin", 0}};
    auto stream = co_await ask(std::move(command));
    if (!stream) {
      ADD_FAILURE() << stream.error().chain_text();
      co_return std::nullopt;
    }
    if (auto ready = co_await reply(*stream); !ready) {
      ADD_FAILURE() << ready.error().chain_text();
      co_return std::nullopt;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    for (int turn = 0; turn < 10000 && clock_.pending_waits() < 2; ++turn) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    co_return std::move(*stream);
  };

  // 59 s without a byte taken: the agent keeps the transfer and the device gets it all.
  auto patient = [&]() -> boost::asio::awaitable<std::optional<base::Bytes>> {
    auto stream = co_await start();
    if (!stream) {
      co_return std::nullopt;
    }
    clock_.advance(std::chrono::seconds(59));
    auto data = co_await read_bytes(*stream, SIZE);
    if (!data) {
      ADD_FAILURE() << data.error().chain_text();
      co_return std::nullopt;
    }
    co_return std::move(*data);
  };
  EXPECT_EQ(run(patient()), std::optional<base::Bytes>(content));

  // A minute without a byte taken ends the transfer. The agent may still be filling the stream's
  // window when the clock moves (its pieces are read on other threads), which starts its minute
  // again, so the minute passes again until the transfer gave its slot back.
  auto stalled = [&]() -> boost::asio::awaitable<bool> {
    auto stream = co_await start();
    if (!stream) {
      co_return false;
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service_.slots().in_use() != 0 && std::chrono::steady_clock::now() < give_up) {
      clock_.advance(std::chrono::seconds(60));
      pause.expires_after(std::chrono::milliseconds(5));
      (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    auto data = co_await read_bytes(*stream, SIZE);
    co_return !data && stream->recv.stream().reset_code() == TRANSFER_RESET_CODE;
  };
  EXPECT_EQ(run(stalled()), std::optional<bool>(true));
  const auto done = outcomes(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1], failed_outcome("timed out waiting for the device to take the download"));
  EXPECT_EQ(service_.slots().in_use(), 0u);
}

TEST_F(DownloadTest, TheSeventeenthTransferIsBusyWhileFactsAreStillServed) {
  write_text(home() / "f.txt", "f");
  auto task = [&]() -> boost::asio::awaitable<void> {
    // Sixteen uploads that wait for their bytes hold every slot, one of them the asking peer's
    // (a peer holding none would get the slot of another's oldest).
    std::vector<mesh::AgentStream> uploads;
    for (int i = 0; i < 16; ++i) {
      peer_ = crypto::EndpointId(
          crypto::EndpointId::Array{static_cast<std::uint8_t>(i < 15 ? 1 + i % 2 : 3)});
      proto::AgentCommand command{
          proto::UploadRequest{"~/", fmt::format("u{}", i), 10, std::nullopt, false, false}};
      auto stream = co_await ask(std::move(command));
      CO_ASSERT_OK(stream);
      auto ready = co_await reply(*stream);
      CO_ASSERT_OK(ready);
      CO_ASSERT_TRUE(std::holds_alternative<AgentReply::UploadReady>(ready->value));
      uploads.push_back(std::move(*stream));
    }
    peer_ = crypto::EndpointId(crypto::EndpointId::Array{3});
    std::string path = "f.txt";
    auto busy = co_await download(std::move(path), 0);
    CO_ASSERT_TRUE(busy);
    EXPECT_EQ(failure_of(busy->first),
              (Failure{"agent is already running 16 transfers", AgentErrorCode::Busy}));
    proto::StatRequest stat_request{"f.txt"};
    auto stat = co_await answer_stat(service_, std::move(stat_request));
    EXPECT_TRUE(std::holds_alternative<proto::FileStat>(stat.value));
  };
  EXPECT_TRUE(run(task()));
  // The refusal is recorded beside the sixteen uploads that ended with the device's streams.
  const auto done = outcomes(17);
  EXPECT_EQ(std::count(done.begin(), done.end(),
                       refused_outcome("agent is already running 16 transfers")),
            1);
}

} // namespace
} // namespace quorvel::agent
