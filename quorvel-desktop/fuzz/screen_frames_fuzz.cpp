// Reads arbitrary bytes as the messages a machine sends on a screen session (each a 2-byte
// length and a body) and runs them through the picture branch: frame assembly, its limits and
// the unpacking of whatever JPEG parts they carry. Nothing crashes or hangs, every published
// part lies inside the picture and has the pixels its size says.

#include "quorvel/desktop/screens/stream/screen_frames.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

namespace {

namespace asio = boost::asio;
using namespace quorvel;

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::deque<base::Result<proto::ScreenMessage>> messages_of(const std::uint8_t* data,
                                                           std::size_t size) {
  std::deque<base::Result<proto::ScreenMessage>> messages;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const std::size_t taken = std::min(length, size - at);
    messages.push_back(proto::decode<proto::ScreenMessage>(base::ByteView(data + at, taken)));
    at += taken;
  }
  return messages;
}

asio::awaitable<base::Result<proto::ScreenMessage>>
next(std::deque<base::Result<proto::ScreenMessage>>* messages) {
  if (messages->empty()) {
    co_return base::Error("the end", base::ErrorKind::UnexpectedEof);
  }
  auto message = std::move(messages->front());
  messages->pop_front();
  co_return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::thread_pool pool(2);
  asio::io_context io;
  base::ManualClock clock;
  auto messages = messages_of(data, size);
  auto state = std::make_shared<desktop::ScreenStreamState>();
  desktop::ScreenSessionLink link{state, [] {}, &clock, pool.get_executor(), true, {}};
  desktop::StrandWake wake(io.get_executor());
  // The view takes every frame at once, as a drawing view does.
  state->parts_taken = [&wake] {
    wake.notify();
  };
  bool ended = false;
  desktop::ReadScreenMessage read = [&messages] {
    return next(&messages);
  };
  asio::co_spawn(io, desktop::run_picture_branch(link, std::move(read), wake),
                 [&](std::exception_ptr, std::optional<base::Error>) { ended = true; });
  while (!ended) {
    io.restart();
    io.run_one();
    const std::size_t width = state->width;
    const std::size_t height = state->height;
    for (const desktop::PicturePart& part : desktop::take_screen_parts(*state)) {
      require(part.x + part.width <= width && part.y + part.height <= height);
      require(part.rgba.size() == std::size_t{part.width} * part.height * 4);
    }
  }
  return 0;
}
