#include "quorvel/net/install/installing/update_install.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/blocking_call.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace quorvel::net {
namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t WRITEBACK_BYTES = std::uint64_t{8} << 20;
// How much is written, at the least, between two syncs behind the receiving.
constexpr std::uint64_t SYNC_STEP_BYTES = std::uint64_t{16} << 20;
// Room for all the socket holds at once: each read, hash and write then takes what is there
// rather than a part of it, and the task wakes about a third as often.
constexpr std::size_t RECEIVE_BUFFER_BYTES = 4 * INSTALLER_PIECE_BYTES;
} // namespace

namespace asio = boost::asio;
using base::Result;

void remove_update_leftovers(const fs::path& folder) {
  std::error_code code;
  for (fs::directory_iterator entry(folder, code), end; !code && entry != end;
       entry.increment(code)) {
    if (entry->path().filename().string().starts_with(UPDATE_FOLDER_PREFIX)) {
      std::error_code ignored;
      fs::remove_all(entry->path(), ignored);
    }
  }
}

Result<fs::path> make_update_folder(const fs::path& folder) {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count());
  fs::path update = folder / fmt::format("{}{}", UPDATE_FOLDER_PREFIX, nanoseconds);
  std::error_code code;
  if (!fs::create_directory(update, code)) {
    if (!code) {
      code = std::make_error_code(std::errc::file_exists);
    }
    return base::error_from_code(code).context("creating {}", update.string());
  }
  return update;
}

namespace {
// What the receiving task and the syncing behind it share. Both run on the task's executor,
// one at a time.
struct Arrival {
  explicit Arrival(const asio::any_io_executor& executor) : wrote(executor) {}

  // Given by the receiver for each SYNC_STEP_BYTES written, and at its end.
  base::Notice wrote;
  std::uint64_t written = 0;
  bool receiving = true;
  std::optional<base::Error> sync_failure;
};

// Reads, hashes and writes the file's bytes until `size` are in place.
asio::awaitable<Result<void>> receive_pieces(sys::LocalStream& stream, sys::DataFile* file,
                                             std::uint64_t size, crypto::Sha256& digest,
                                             Arrival& arrival) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_BYTES);
  while (arrival.written < size) {
    // A failed sync behind is noticed at the next piece: the file cannot be trusted then.
    if (arrival.sync_failure) {
      co_return *arrival.sync_failure;
    }
    const std::uint64_t arrived = arrival.written;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - arrived, buffer.size()));
    auto [code, count] = co_await stream.async_read_some(asio::buffer(buffer.data(), wanted),
                                                         asio::as_tuple(asio::use_awaitable));
    if (count == 0) {
      if (code && code != asio::error::eof) {
        co_return base::error_from_code(code);
      }
      co_return base::Error(std::string(FILE_ENDED_EARLY), base::ErrorKind::UnexpectedEof);
    }
    digest.update(base::ByteView(buffer.data(), count));
    // A piece goes to the page cache without waiting on the disk; what the disk takes is
    // started every WRITEBACK_BYTES, and the syncing behind waits for it.
    if (auto written = file->write_all(base::ByteView(buffer.data(), count)); !written) {
      co_return written.error();
    }
    if ((arrived + count) / WRITEBACK_BYTES != arrived / WRITEBACK_BYTES) {
      file->start_writeback();
    }
    arrival.written = arrived + count;
    if (arrival.written / SYNC_STEP_BYTES != arrived / SYNC_STEP_BYTES) {
      arrival.wrote.give();
    }
  }
  co_return base::ok();
}

asio::awaitable<Result<void>> receive_and_tell(sys::LocalStream& stream, sys::DataFile* file,
                                               std::uint64_t size, crypto::Sha256& digest,
                                               Arrival& arrival) {
  Result<void> received = co_await receive_pieces(stream, file, size, digest, arrival);
  arrival.receiving = false;
  arrival.wrote.give();
  co_return received;
}

// Syncs the file on the pool while the receiving goes on, a step of SYNC_STEP_BYTES or more at
// a time: a sync waits for the disk to take what was written, and on a disk that holds writes
// in a cache of its own, for that cache to be flushed, which takes about as long as writing
// the bytes did. Behind the receiving, that time passes while the next bytes arrive, and the
// sync at the end has only the last step left.
asio::awaitable<void> sync_behind_arrival(asio::any_io_executor blocking, sys::DataFile* file,
                                          Arrival& arrival) {
  std::uint64_t synced = 0;
  while (arrival.receiving) {
    if (arrival.written - synced >= SYNC_STEP_BYTES) {
      const std::uint64_t reached = arrival.written;
      auto sync = [file] {
        return file->sync();
      };
      auto done = co_await base::run_blocking_step(blocking, std::move(sync));
      if (!done) {
        arrival.sync_failure = std::move(done.error());
        co_return;
      }
      synced = reached;
      continue;
    }
    if (!co_await arrival.wrote.wait()) {
      co_return;
    }
  }
}
} // namespace

asio::awaitable<Result<void>> receive_installer_file(sys::LocalStream& stream, const fs::path& path,
                                                     std::uint64_t size,
                                                     const std::array<std::uint8_t, 32>& sha256,
                                                     asio::any_io_executor blocking) {
  // Made here: a new file in a fresh folder does not wait on the disk.
  auto opened = sys::DataFile::open_for_writing(path);
  if (!opened) {
    co_return std::move(opened).context("creating {}", path.string()).error();
  }
  // The pool's steps take only what lives on here and nothing they would have to destroy:
  // started work runs to its end before this task goes on or goes away.
  sys::DataFile* file = &*opened;
  crypto::Sha256 digest;
  Arrival arrival(co_await asio::this_coro::executor);
  using namespace base::awaitable_operators;
  auto receiving = receive_and_tell(stream, file, size, digest, arrival);
  auto syncing = sync_behind_arrival(blocking, file, arrival);
  Result<void> received = co_await (std::move(receiving) && std::move(syncing));
  if (!received) {
    co_return received;
  }
  if (arrival.sync_failure) {
    co_return std::move(*arrival.sync_failure);
  }
  auto finish = [file]() -> Result<void> {
    if (auto synced = file->sync(); !synced) {
      return synced;
    }
    return file->close();
  };
  auto synced = co_await base::run_blocking_step(blocking, std::move(finish));
  if (!synced) {
    co_return synced.error();
  }
  if (digest.finish() != sha256) {
    co_return base::Error(std::string(FILE_NOT_SIGNED_ONE), base::ErrorKind::InvalidData);
  }
  co_return base::ok();
}

sys::LoggedProgramSpec installer_command(const fs::path& package, bool in_scope) {
  sys::LoggedProgramSpec spec{.program = std::string(DPKG_PROGRAM),
                              .arguments = {"--install", "--force-confold", package.string()},
                              .cwd = package.parent_path(),
                              .log_file = package.parent_path() / INSTALLER_LOG_FILE,
                              .environment = {"DEBIAN_FRONTEND=noninteractive"}};
  if (in_scope) {
    std::vector<std::string> arguments{"--scope", "--quiet", "--collect",
                                       std::string(DPKG_PROGRAM)};
    arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
    spec.program = std::string(SYSTEMD_RUN_PROGRAM);
    spec.arguments = std::move(arguments);
  }
  return spec;
}

bool systemd_runs_machine() {
  std::error_code code;
  return fs::is_directory(std::string(SYSTEMD_RUNTIME_FOLDER), code);
}

std::optional<std::string> last_nonempty_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = text.rfind('\n', text.size() - 1);
    const std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    const std::string_view trimmed = proto::trim_white_space(line);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
    if (start == std::string_view::npos) {
      break;
    }
    text = text.substr(0, start);
  }
  return std::nullopt;
}

std::string exit_text(const sys::ExitStatus& status) {
  if (status.code) {
    return fmt::format("exit code: {}", *status.code);
  }
  return fmt::format("signal {}", status.signal.value_or(0));
}

} // namespace quorvel::net
