// A 400 MiB package received by the update helper over a local socket (hashed and written as
// it arrives, synced to the disk on the blocking pool), against a plain copy of the same bytes
// from the socket into a file with their SHA-256, in the same run.

#include "quorvel/net/install/installing/update_install.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;

// Has to stay a multiple of the piece size: the digest and the sender both count in whole pieces,
// here 400 of them, and would otherwise run past the size that the receivers expect.
constexpr std::size_t PACKAGE_BYTES = std::size_t{400} * 1024 * 1024;
constexpr std::size_t WRITE_PIECE = 1 << 20;

// Made once on first use and just read afterwards, so the sender thread and the digest can share
// it.
const std::vector<std::uint8_t>& piece() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> made(WRITE_PIECE);
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return made;
  }();
  return bytes;
}

// Hashes the same pieces in the same number as the sender writes, so it is the digest of what goes
// over the socket. It is kept after the first call.
const std::array<std::uint8_t, 32>& package_digest() {
  static const std::array<std::uint8_t, 32> digest = [] {
    crypto::Sha256 hash;
    for (std::size_t sent = 0; sent < PACKAGE_BYTES; sent += WRITE_PIECE) {
      hash.update(piece());
    }
    return hash.finish();
  }();
  return digest;
}

// Writes the package into `fd` on a thread of its own, as the caller would.
std::thread send_package(int fd) {
  // The descriptor is not owned by the thread, so the caller has to keep it open until the thread
  // is joined.
  return std::thread([fd] {
    for (std::size_t sent = 0; sent < PACKAGE_BYTES; sent += WRITE_PIECE) {
      std::size_t done = 0;
      // A write to a socket may take just a part of the piece, so the rest is offered again from
      // where it stopped.
      while (done < WRITE_PIECE) {
        const ssize_t wrote = ::write(fd, piece().data() + done, WRITE_PIECE - done);
        if (wrote <= 0) {
          return;
        }
        done += static_cast<std::size_t>(wrote);
      }
    }
  });
}

// The digest is worked out before the loop, because hashing 400 MiB on first use would otherwise
// count as receiving time.
void BM_HelperReceive(benchmark::State& state) {
  (void)package_digest();
  base::testing::TempFolder folder;
  for (auto _ : state) {
    asio::io_context io;
    asio::thread_pool blocking(2);
    sys::LocalStream ours(io);
    asio::local::stream_protocol::socket theirs(io);
    asio::local::connect_pair(ours, theirs);
    // Must run beside the receiver: the package is far larger than a socket's buffer, so a sender
    // on this thread would block before the receiver had started.
    std::thread sender = send_package(theirs.native_handle());
    const auto path = folder.path() / "quorvel.deb";
    std::remove(path.c_str());
    // Nothing is received yet; the coroutine runs inside the run call below, and the future then
    // holds its result.
    auto received =
        asio::co_spawn(io,
                       receive_installer_file(ours, path, PACKAGE_BYTES, package_digest(),
                                              blocking.get_executor()),
                       asio::use_future);
    io.run();
    // Joined before the socket that it writes to goes out of scope.
    sender.join();
    if (!received.get()) {
      state.SkipWithError("the package did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(PACKAGE_BYTES * state.iterations()));
}

// The baseline reads, hashes and writes on one thread and does not ask for a sync to the disk.
void BM_SocketCopy(benchmark::State& state) {
  (void)package_digest();
  base::testing::TempFolder folder;
  for (auto _ : state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("no socket pair");
      break;
    }
    std::thread sender = send_package(pair[1]);
    std::FILE* file = std::fopen((folder.path() / "copy.bin").c_str(), "wb");
    crypto::Sha256 hash;
    // Uses the installer's own piece size, so the reads ask for pieces of that size.
    std::vector<std::uint8_t> buffer(INSTALLER_PIECE_BYTES);
    std::size_t got = 0;
    while (got < PACKAGE_BYTES) {
      const ssize_t read = ::read(pair[0], buffer.data(), buffer.size());
      if (read <= 0) {
        break;
      }
      hash.update(base::ByteView(buffer.data(), static_cast<std::size_t>(read)));
      std::fwrite(buffer.data(), 1, static_cast<std::size_t>(read), file);
      got += static_cast<std::size_t>(read);
    }
    std::fclose(file);
    sender.join();
    ::close(pair[0]);
    ::close(pair[1]);
    // Also catches a copy that ended early, since fewer bytes give another digest.
    if (hash.finish() != package_digest()) {
      state.SkipWithError("the copy differs");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(PACKAGE_BYTES * state.iterations()));
}

// Real time is needed because the work is spread over several threads, and the ratio below looks
// the results up under names ending in real_time.
BENCHMARK(BM_HelperReceive)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The helper's receiving, synced to the disk, over a plain copy from the socket.
QUORVEL_BENCH_RATIO(helper_receive_vs_socket, "BM_HelperReceive/iterations:1/real_time",
                    "BM_SocketCopy/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);

} // namespace
} // namespace quorvel::net
