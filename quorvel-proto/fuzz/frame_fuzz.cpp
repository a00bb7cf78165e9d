// Reads frames from a stream that holds the fuzz input and decodes each body as a nested
// record with variants, options, maps, strings and tail fields. A body that decodes must
// encode again, and that encoding must decode to a value of the same encoding.

#include "quorvel/proto/device.h"
#include "quorvel/proto/frame.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace {
namespace asio = boost::asio;
namespace proto = quorvel::proto;

enum class Shade { Light, Dark, Auto };
constexpr std::uint32_t variant_count(Shade) {
  return 3;
}

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  Shade shade = Shade::Light;
};

struct Listing {
  std::string path;
  std::vector<Entry> entries;
  bool truncated = false;
  // Added later: readers of old bodies take the defaults.
  std::map<std::string, std::int64_t> counters;
  std::optional<std::set<std::uint16_t>> ports;

  static constexpr std::size_t REQUIRED_FIELDS = 3;
};

struct Ping {};
struct Seen {
  proto::Device device;
  proto::MapDeviceKind other;
};
struct Moved {
  std::tuple<std::int32_t, std::uint8_t, proto::u128> to;
  std::array<std::uint16_t, 3> marks{};
  std::vector<std::uint8_t> blob;
};

using Message = std::variant<Ping, Listing, Seen, Moved, std::vector<proto::DeviceAddrs>>;

// The fuzz input as a read stream, handed out in pieces of a chosen size.
class MemoryStream {
public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, const std::uint8_t* data, std::size_t size,
               std::size_t piece)
      : executor_(std::move(executor)), data_(data), size_(size), piece_(piece) {}

  executor_type get_executor() { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          boost::system::error_code code;
          std::size_t count = std::min({asio::buffer_size(buffers), size_ - position_, piece_});
          if (count == 0) {
            code = asio::error::eof;
          } else {
            asio::buffer_copy(buffers, asio::buffer(data_ + position_, count));
            position_ += count;
          }
          auto executor = asio::get_associated_executor(handler, executor_);
          asio::post(executor, [handler = std::move(handler), code, count]() mutable {
            std::move(handler)(code, count);
          });
        },
        token, buffers);
  }

private:
  executor_type executor_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  std::size_t piece_;
};

void check_round_trip(const Message& message) {
  auto encoded = proto::encode(message);
  if (!encoded) {
    std::abort(); // Everything a decoder accepts can be written again.
  }
  auto again = proto::decode<Message>(*encoded);
  if (!again) {
    std::abort();
  }
  auto encoded_again = proto::encode(*again);
  if (!encoded_again || *encoded_again != *encoded) {
    std::abort();
  }
}

asio::awaitable<void> read_all(MemoryStream& stream, std::size_t limit, bool known_only) {
  for (int frames = 0; frames < 64; ++frames) {
    if (known_only) {
      auto message = co_await proto::receive_known_message<Message>(stream, 3);
      if (!message) {
        co_return;
      }
      check_round_trip(*message);
      continue;
    }
    auto body = co_await proto::read_frame(stream, limit);
    if (!body) {
      co_return;
    }
    if (auto message = proto::decode<Message>(*body)) {
      check_round_trip(*message);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte picks how the stream is cut and which reading is used.
  const std::uint8_t mode = data[0];
  const std::size_t piece = (mode & 0x0f) == 0 ? SIZE_MAX : (mode & 0x0f);
  const std::size_t limit = (mode & 0x10) != 0 ? 4096 : proto::MAX_FRAME_LEN;
  const bool known_only = (mode & 0x20) != 0;

  asio::io_context io;
  MemoryStream stream(io.get_executor(), data + 1, size - 1, piece);
  asio::co_spawn(io, read_all(stream, limit, known_only), [](std::exception_ptr escaped) {
    if (escaped) {
      std::abort(); // Nothing may throw out of the frame reader.
    }
  });
  io.run();
  return 0;
}
