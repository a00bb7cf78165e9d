/*
 * Hashes the start of a file, watches for a peer that has gone quiet, and ends a transfer's stream
 * with an answer or an audit outcome. A refusal counts as Refused only when both its reply and the
 * end of the stream went out; otherwise the outcome is Failed with the sending error. Apart from
 * the logger, made on first use, nothing is kept between calls.
 */
#include "transfer_file.h"

#include "quorvel/agent/files/download.h"
#include "quorvel/agent/files/place_error.h"

#include "quorvel/proto/frame.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quorvel::agent::detail {

const base::log::Logger& files_logger() {
  static const base::log::Logger logger{"quorveld::files"};
  return logger;
}

base::Result<void> hash_prefix(sys::OpenFile& file, std::uint64_t count,
                               std::span<std::uint8_t> buffer, crypto::Blake3& hasher,
                               const std::filesystem::path& path) {
  std::uint64_t done = 0;
  while (done < count) {
    // With a buffer of 100 bytes and a count of 250 the reads ask for at most 100, 100 and 50, so
    // no byte past `count` reaches the hash.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - done));
    auto got = file.read_some(buffer.first(want));
    if (!got) {
      return wrapped_place_error(WORD_READING, path, got.error());
    }
    if (*got == 0) {
      return place_error(proto::AgentErrorCode::Io,
                         fmt::format("{} {}: {}", WORD_READING, path.string(), FILE_SHORTER));
    }
    hasher.update(base::ByteView(buffer.data(), *got));
    done += *got;
  }
  return base::ok();
}

boost::asio::awaitable<base::Error> end_when_quiet(base::Clock& clock,
                                                   const base::Clock::time_point& last_moved,
                                                   std::function<base::Clock::duration()> limit,
                                                   std::function<base::Error()> quiet) {
  for (;;) {
    if (auto waited = co_await clock.wait_until(last_moved + limit()); !waited) {
      co_return std::move(waited.error());
    }
    // Bytes may have moved during the wait: with a limit of 30 s and bytes at second 20, waking at
    // second 30 finds 10 s of quiet, and the next wait runs to second 50.
    if (clock.now() - last_moved >= limit()) {
      co_return quiet();
    }
  }
}

boost::asio::awaitable<void> answer_and_finish(mesh::AgentStream& stream,
                                               const proto::AgentReply& reply) {
  if (auto sent = co_await proto::send_typed_message(stream.send, reply); !sent) {
    co_return;
  }
  (void)co_await stream.send.finish();
}

boost::asio::awaitable<proto::Outcome> refuse(mesh::AgentStream& stream,
                                              const base::Error& failure) {
  const proto::AgentReply answer{file_error_body(failure)};
  if (auto sent = co_await proto::send_typed_message(stream.send, answer); !sent) {
    co_return failed(sent.error());
  }
  if (auto finished = co_await stream.send.finish(); !finished) {
    co_return failed(finished.error());
  }
  co_return proto::Outcome{proto::Outcome::Refused{failure.message()}};
}

proto::Outcome failed(const base::Error& failure) {
  return proto::Outcome{proto::Outcome::Failed{failure.chain_text()}};
}

} // namespace quorvel::agent::detail
