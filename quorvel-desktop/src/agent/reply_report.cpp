/*
 * Passes one text report from one process to another over a local pipe found by its reply name.
 * The sending side checks the name, then the owner of the pipe, and only then connects, writes and
 * closes. The reading side accepts connections until one comes from the expected process and reads
 * it to its end. The end of the stream marks the end of the report, so no length is sent.
 */
#include "quorvel/desktop/agent/reply_report.h"

#include "quorvel/sys/process_id.h"

#include "quorvel/base/system_error.h"
#include "quorvel/base/utf8_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>

namespace quorvel::desktop {

namespace asio = boost::asio;

// With letters and digits only, a name can hold no slash or dot and so cannot lead out of the
// folder it is joined to. reply_pipe_path does not check this itself; its caller has to.
bool is_reply_name(std::string_view name) {
  for (const char c : name) {
    const bool ascii_alnum =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ascii_alnum) {
      return false;
    }
  }
  return true;
}

std::filesystem::path person_pipe_folder(uid_t person) {
  return std::filesystem::path("/run/user") / std::to_string(person) / "quorvel";
}

std::filesystem::path reply_pipe_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(REPLY_PIPE_PREFIX) + std::string(name));
}

uid_t reply_account() {
  const char* given = std::getenv("PKEXEC_UID");
  if (given != nullptr) {
    const std::string_view text(given);
    uid_t uid = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // pkexec sets this variable to the uid of the person who called it. The whole text must be the
    // number: "1000" gives 1000, while "1000x" leaves a rest and "-1" does not parse, so both fall
    // back to the current user.
    if (failed == std::errc{} && end == text.data() + text.size() && !text.empty()) {
      return uid;
    }
  }
  return static_cast<uid_t>(sys::current_user_id());
}

asio::awaitable<base::Result<void>> send_reply_report(std::string name, std::string report,
                                                      std::filesystem::path folder, uid_t person) {
  if (!is_reply_name(name)) {
    co_return base::Error(std::string(NOT_A_REPLY_NAME), base::ErrorKind::InvalidInput);
  }
  const std::filesystem::path path = reply_pipe_path(folder, name);
  base::Result<std::optional<uid_t>> owner = sys::socket_file_owner(path);
  if (!owner) {
    co_return std::move(owner.error());
  }
  // An empty owner also compares unequal to the person, so it is refused here too.
  if (*owner != person) {
    co_return base::Error::of_kind(base::ErrorKind::PermissionDenied,
                                   fmt::runtime(REPLY_PIPE_NOT_THEIRS), path.string(), person);
  }
  base::Result<sys::LocalStream> stream = co_await sys::connect_pipe(path);
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto [failed, written] = co_await asio::async_write(*stream, asio::buffer(report),
                                                      asio::as_tuple(asio::use_awaitable));
  (void)written;
  boost::system::error_code ignored;
  // Closed after a failed write as well; for the reader the close is what ends the report.
  stream->close(ignored);
  if (failed) {
    co_return base::Error(failed.message(), base::ErrorKind::Io).context("writing the report");
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::string>> read_reply_report(sys::PipeListener& listener,
                                                             ReplyWriter writer) {
  for (;;) {
    base::Result<sys::LocalStream> peer = co_await listener.accept();
    if (!peer) {
      co_return std::move(peer.error());
    }
    base::Result<sys::PeerCredentials> who = sys::peer_credentials(*peer);
    // Another process may connect first, so a stranger is passed over and the next connection
    // awaited. There is no time limit in this loop.
    if (!who || who->uid != writer.uid || who->pid != writer.pid) {
      continue;
    }
    std::string report;
    std::array<char, 4096> buffer;
    while (report.size() < MOST_REPLY_BYTES) {
      // Keeps the report within the limit: with a limit of 5000, the first read takes at most 4096
      // bytes and the reads after it share the remaining 904.
      const std::size_t room = std::min(buffer.size(), MOST_REPLY_BYTES - report.size());
      auto [error, n] = co_await peer->async_read_some(asio::buffer(buffer.data(), room),
                                                       asio::as_tuple(asio::use_awaitable));
      report.append(buffer.data(), n);
      if (error == asio::error::eof) {
        break;
      }
      if (error) {
        co_return base::error_from_code(error);
      }
    }
    // A report cut inside a character is no text either.
    if (!base::is_valid_utf8(report)) {
      co_return base::Error(std::string(REPORT_NOT_UTF8), base::ErrorKind::InvalidData);
    }
    co_return report;
  }
}

} // namespace quorvel::desktop
