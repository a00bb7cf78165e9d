#include "output_capture.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace quorvel::agent::detail {

namespace {

boost::asio::awaitable<base::Result<void>> read_capture(std::shared_ptr<Capture> capture) {
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    auto [error, got] = co_await capture->pipe.async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (got > 0) {
      std::lock_guard lock(capture->mu);
      std::size_t room = capture->limit - std::min(capture->limit, capture->bytes.size());
      std::size_t kept = std::min(room, got);
      capture->bytes.insert(capture->bytes.end(), buffer.begin(), buffer.begin() + kept);
      if (kept < got) {
        capture->truncated = true;
      }
    }
    if (error) {
      if (error != boost::asio::error::eof && error != boost::asio::error::operation_aborted &&
          error != boost::asio::error::bad_descriptor) {
        std::lock_guard lock(capture->mu);
        capture->failure = base::error_from_code(error);
      }
      break;
    }
  }
  boost::system::error_code ignored;
  capture->pipe.close(ignored);
  capture->done.set(true);
  co_return base::Result<void>{};
}

} // namespace

std::shared_ptr<Capture> start_capture(boost::asio::any_io_executor executor,
                                       sys::FileDescriptor pipe, std::size_t limit) {
  auto capture = std::make_shared<Capture>(executor, limit);
  capture->pipe.assign(pipe.release());
  base::spawn(capture->strand, "reading command output", read_capture(capture),
              [](base::Result<void>) {});
  return capture;
}

void abort_capture(const std::shared_ptr<Capture>& capture) {
  boost::asio::post(capture->strand, [capture] {
    boost::system::error_code ignored;
    capture->pipe.cancel(ignored);
  });
}

} // namespace quorvel::agent::detail
