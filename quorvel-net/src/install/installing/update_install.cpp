#include "quorvel/net/install/installing/update_install.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/blocking_call.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace quorvel::net {
namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t WRITEBACK_BYTES = std::uint64_t{8} << 20;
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

// What the pool writes at once: a hop to the pool and back per socket read would cost more
// than the overlap gains.
constexpr std::size_t POOL_PIECE_BYTES = std::size_t{4} << 20;

// Fills `into` from what the caller sends, hashing each read at once; fails when the caller
// hung up before sending it all.
asio::awaitable<Result<std::size_t>>
read_and_hash(sys::LocalStream& stream, std::span<std::uint8_t> into, crypto::Sha256& digest) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    const std::size_t wanted = std::min(into.size() - filled, INSTALLER_PIECE_BYTES);
    auto [code, count] = co_await stream.async_read_some(asio::buffer(into.data() + filled, wanted),
                                                         asio::as_tuple(asio::use_awaitable));
    if (count == 0) {
      if (code && code != asio::error::eof) {
        co_return base::error_from_code(code);
      }
      co_return base::Error(std::string(FILE_ENDED_EARLY), base::ErrorKind::UnexpectedEof);
    }
    digest.update(base::ByteView(into.data() + filled, count));
    filled += count;
  }
  co_return filled;
}

// Writes a piece on the pool. A piece goes to the page cache without waiting on the disk;
// what the disk takes is started every WRITEBACK_BYTES, so that the sync at the end has
// little left.
asio::awaitable<Result<void>> write_on_pool(asio::any_io_executor blocking, sys::DataFile* file,
                                            base::ByteView piece, std::uint64_t before) {
  co_return co_await base::run_blocking_step(blocking, [file, piece, before]() -> Result<void> {
    if (auto written = file->write_all(piece); !written) {
      return written;
    }
    if ((before + piece.size()) / WRITEBACK_BYTES != before / WRITEBACK_BYTES) {
      file->start_writeback();
    }
    return base::ok();
  });
}

} // namespace

asio::awaitable<Result<void>> receive_installer_file(sys::LocalStream& stream, const fs::path& path,
                                                     std::uint64_t size,
                                                     const std::array<std::uint8_t, 32>& sha256,
                                                     asio::any_io_executor blocking) {
  using namespace base::awaitable_operators;
  // Made here: a new file in a fresh folder does not wait on the disk.
  auto opened = sys::DataFile::open_for_writing(path);
  if (!opened) {
    co_return std::move(opened).context("creating {}", path.string()).error();
  }
  // The pool's steps take only what lives on here and nothing they would have to destroy:
  // started work runs to its end before this task goes on or goes away.
  sys::DataFile* file = &*opened;
  crypto::Sha256 digest;
  // While the pool writes one piece, the next is read and hashed: the disk's side and the
  // socket's side of the copy overlap instead of taking turns.
  std::array<std::vector<std::uint8_t>, 2> buffers{std::vector<std::uint8_t>(POOL_PIECE_BYTES),
                                                   std::vector<std::uint8_t>(POOL_PIECE_BYTES)};
  auto wanted_into = [&buffers, size](std::size_t buffer, std::uint64_t arrived) {
    return std::span<std::uint8_t>(
        buffers[buffer].data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(size - arrived, POOL_PIECE_BYTES)));
  };
  std::uint64_t arrived = 0;
  std::uint64_t written = 0;
  std::size_t held = 0;
  std::size_t current = 0;
  if (size > 0) {
    Result<std::size_t> first = co_await read_and_hash(stream, wanted_into(current, 0), digest);
    if (!first) {
      co_return first.error();
    }
    held = *first;
    arrived = held;
  }
  while (held > 0) {
    const base::ByteView piece(buffers[current].data(), held);
    if (arrived == size) {
      if (auto last = co_await write_on_pool(blocking, file, piece, written); !last) {
        co_return last.error();
      }
      break;
    }
    const std::size_t next = 1 - current;
    auto [wrote, read] = co_await (write_on_pool(blocking, file, piece, written) &&
                                   read_and_hash(stream, wanted_into(next, arrived), digest));
    if (!wrote) {
      co_return wrote.error();
    }
    if (!read) {
      co_return read.error();
    }
    written += held;
    held = *read;
    arrived += held;
    current = next;
  }
  auto synced = co_await base::run_blocking_step(blocking, [file]() -> Result<void> {
    if (auto synced = file->sync(); !synced) {
      return synced;
    }
    return file->close();
  });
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
