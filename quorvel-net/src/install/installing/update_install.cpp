#include "quorvel/net/install/installing/update_install.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

namespace quorvel::net {
namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t WRITEBACK_BYTES = std::uint64_t{8} << 20;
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

asio::awaitable<Result<void>> receive_installer_file(sys::LocalStream& stream, const fs::path& path,
                                                     std::uint64_t size,
                                                     const std::array<std::uint8_t, 32>& sha256,
                                                     asio::any_io_executor blocking) {
  // Made here: a new file in a fresh folder does not wait on the disk.
  auto opened = sys::DataFile::open_for_writing(path);
  if (!opened) {
    co_return std::move(opened).context("creating {}", path.string()).error();
  }
  // The pool's step takes only what lives on here and nothing it would have to destroy:
  // started work runs to its end before this task goes on or goes away.
  sys::DataFile* file = &*opened;
  crypto::Sha256 digest;
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_BYTES);
  std::uint64_t arrived = 0;
  while (arrived < size) {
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
    // started every WRITEBACK_BYTES, so that the sync at the end has little left.
    if (auto written = file->write_all(base::ByteView(buffer.data(), count)); !written) {
      co_return written.error();
    }
    if ((arrived + count) / WRITEBACK_BYTES != arrived / WRITEBACK_BYTES) {
      file->start_writeback();
    }
    arrived += count;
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
