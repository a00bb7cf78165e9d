#include "quorvel/mesh/update/helper_install.h"

#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/helper_messages.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

const base::log::Logger& update_logger() {
  static const base::log::Logger logger("quorvel_mesh::update");
  return logger;
}

// How one attempt ended, when it did not fail outright.
enum class Attempt { Installed, Busy, AlreadyNewest, NotTaken };

// How the answers on one stream ended, when they did not fail outright.
struct Exchanged {
  enum class End { Installed, Refused, NoAnswer };
  End end = End::NoAnswer;
  // The refusal's text.
  std::string text;
};

// The next answer, waited for `wait` (none: without a limit).
asio::awaitable<std::optional<proto::HelperAnswer>>
read_answer(sys::LocalStream& stream, base::Clock& clock,
            std::optional<std::chrono::milliseconds> wait) {
  std::optional<base::Result<base::Bytes>> body;
  if (wait) {
    auto reading = proto::read_frame(stream, HELPER_ANSWER_LIMIT);
    body = co_await proto::within_time_limit(clock, *wait, std::move(reading));
  } else {
    auto reading = proto::read_frame(stream, HELPER_ANSWER_LIMIT);
    body = co_await std::move(reading);
  }
  if (!body || !*body) {
    co_return std::nullopt;
  }
  base::Result<proto::HelperAnswer> answer = proto::decode<proto::HelperAnswer>(**body);
  if (!answer) {
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

// Sends the installer's `size` bytes and checks on the way that they are the release's.
asio::awaitable<base::Result<void>> send_installer(sys::LocalStream& stream,
                                                   const HelperHandOff& hand_off) {
  auto open = [path = hand_off.installer] {
    return sys::DataFile::open_for_reading(path);
  };
  base::Result<sys::DataFile> file =
      co_await base::run_blocking_step(hand_off.blocking, std::move(open));
  if (!file) {
    co_return std::move(file.error()).context("reading {}", hand_off.installer.string());
  }
  sys::DataFile& source = *file;
  asio::any_io_executor blocking = hand_off.blocking;
  CopyRead read =
      [&source,
       blocking](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
    auto piece = [&source, buffer] {
      return source.read(buffer);
    };
    co_return co_await base::run_blocking_step(blocking, std::move(piece));
  };
  CopyWrite write =
      [&stream](std::span<const std::uint8_t> piece) -> asio::awaitable<base::Result<void>> {
    auto [code, written] = co_await asio::async_write(
        stream, asio::buffer(piece.data(), piece.size()), asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::error_from_code(code);
    }
    co_return base::ok();
  };
  auto copying = copy_with_stall_limit(*hand_off.clock, std::move(read), std::move(write),
                                       hand_off.release.release.size);
  base::Result<crypto::Sha256Digest> digest = co_await std::move(copying);
  auto closing = [&source] {
    (void)source.close();
  };
  co_await base::run_blocking(hand_off.blocking, std::move(closing));
  if (!digest) {
    co_return std::move(digest.error());
  }
  if (*digest != hand_off.release.release.sha256) {
    co_return base::Error(std::string(INSTALLER_CHANGED), base::ErrorKind::InvalidData);
  }
  co_return base::ok();
}

// Sends the request on `stream` and reads the answers to the end of the hand-off: the first
// waited for `first_wait`, every later one for HELPER_ANSWER_WAIT.
asio::awaitable<base::Result<Exchanged>>
exchange(sys::LocalStream& stream, const HelperHandOff& hand_off,
         std::optional<std::chrono::milliseconds> first_wait) {
  const proto::HelperRequest request{hand_off.release};
  base::Result<base::Bytes> body = proto::encode(request);
  if (!body) {
    co_return std::move(body.error());
  }
  if (auto sent = co_await proto::write_frame(stream, *body); !sent) {
    co_return Exchanged{};
  }
  std::optional<std::chrono::milliseconds> wait = first_wait;
  for (;;) {
    std::optional<proto::HelperAnswer> answer = co_await read_answer(stream, *hand_off.clock, wait);
    wait = HELPER_ANSWER_WAIT;
    if (!answer) {
      co_return Exchanged{};
    }
    using A = proto::HelperAnswer;
    if (std::holds_alternative<A::SendFile>(answer->value)) {
      if (auto sent = co_await send_installer(stream, hand_off); !sent) {
        co_return std::move(sent.error());
      }
      continue;
    }
    if (std::holds_alternative<A::InstallerStarted>(answer->value)) {
      if (hand_off.return_when_started) {
        co_return Exchanged{Exchanged::End::Installed, {}};
      }
      continue;
    }
    if (std::holds_alternative<A::Done>(answer->value)) {
      co_return Exchanged{Exchanged::End::Installed, {}};
    }
    if (auto* failed = std::get_if<A::Failed>(&answer->value)) {
      co_return Exchanged{Exchanged::End::Refused, std::move(failed->text)};
    }
    co_return base::Error(std::string(HELPER_ANSWERS_ELSE), base::ErrorKind::InvalidData);
  }
}

asio::awaitable<base::Result<Attempt>> attempt(const HelperHandOff& hand_off) {
  HelperConnector connect = hand_off.connect;
  base::Result<sys::LocalStream> stream = co_await connect();
  if (!stream) {
    update_logger().debug("reaching the update helper: {}", stream.error().chain_text());
    co_return Attempt::NotTaken;
  }
  base::Result<Exchanged> exchanged =
      co_await exchange(*stream, hand_off, std::chrono::milliseconds(HELPER_ANSWER_WAIT));
  if (!exchanged) {
    co_return std::move(exchanged.error());
  }
  switch (exchanged->end) {
  case Exchanged::End::Installed:
    co_return Attempt::Installed;
  case Exchanged::End::NoAnswer:
    co_return Attempt::NotTaken;
  case Exchanged::End::Refused:
    break;
  }
  if (exchanged->text == proto::HELPER_ALREADY_NEWER) {
    co_return Attempt::AlreadyNewest;
  }
  if (exchanged->text == proto::HELPER_BUSY) {
    co_return Attempt::Busy;
  }
  update_logger().warn(HELPER_DOES_NOT_INSTALL, exchanged->text);
  co_return Attempt::NotTaken;
}

} // namespace

asio::awaitable<base::Result<HelperInstall>> ask_helper_to_install(HelperHandOff hand_off) {
  base::Clock& clock = *hand_off.clock;
  const base::Clock::time_point start = clock.now();
  std::optional<base::Clock::time_point> last_busy;
  for (;;) {
    base::Result<Attempt> outcome = co_await attempt(hand_off);
    if (!outcome) {
      co_return std::move(outcome.error());
    }
    const base::Clock::time_point now = clock.now();
    switch (*outcome) {
    case Attempt::Installed:
      co_return HelperInstall::Installed;
    case Attempt::Busy:
      if (now - start > HELPER_BUSY_LIMIT) {
        co_return base::Error(std::string(HELPER_STAYS_BUSY), base::ErrorKind::TimedOut);
      }
      last_busy = now;
      break;
    case Attempt::AlreadyNewest:
      // After a busy answer the other update brought this version or a newer one.
      co_return last_busy ? HelperInstall::Installed : HelperInstall::NotInstalledByHelper;
    case Attempt::NotTaken:
      // A helper that was busy a moment ago may be restarting with the other update.
      if (!last_busy || now - *last_busy >= HELPER_BUSY_GRACE) {
        co_return HelperInstall::NotInstalledByHelper;
      }
      break;
    }
    if (auto waited = co_await clock.wait_for(HELPER_RETRY_PAUSE); !waited) {
      co_return std::move(waited.error());
    }
  }
}

asio::awaitable<base::Result<void>> hand_over_once(sys::LocalStream& stream,
                                                   HelperHandOff hand_off) {
  base::Result<Exchanged> exchanged = co_await exchange(stream, hand_off, std::nullopt);
  if (!exchanged) {
    co_return std::move(exchanged.error());
  }
  switch (exchanged->end) {
  case Exchanged::End::Installed:
    co_return base::ok();
  case Exchanged::End::Refused:
    co_return base::Error(std::move(exchanged->text));
  case Exchanged::End::NoAnswer:
    break;
  }
  co_return base::Error(std::string(HELPER_GAVE_NO_ANSWER), base::ErrorKind::UnexpectedEof);
}

} // namespace quorvel::mesh
