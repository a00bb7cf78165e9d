#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/update_messages.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> copy_exactly(base::Clock& clock, CopyRead read, CopyWrite write,
                                                 std::uint64_t size) {
  std::vector<std::uint8_t> buffer(COPY_BLOCK);
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, COPY_BLOCK));
    asio::awaitable<base::Result<std::size_t>> reading = read(std::span(buffer.data(), want));
    std::string stalled(CONNECTION_STALLED);
    base::Result<std::size_t> got =
        co_await proto::with_time_limit(clock, COPY_STALL_LIMIT, std::move(reading), stalled);
    if (!got) {
      co_return std::move(got.error());
    }
    if (*got == 0) {
      co_return base::Error(std::string(proto::UPDATE_FILE_ENDED_EARLY),
                            base::ErrorKind::UnexpectedEof);
    }
    const std::span<const std::uint8_t> piece(buffer.data(), *got);
    asio::awaitable<base::Result<void>> writing = write(piece);
    base::Result<void> written =
        co_await proto::with_time_limit(clock, COPY_STALL_LIMIT, std::move(writing), stalled);
    if (!written) {
      co_return std::move(written.error());
    }
    done += *got;
  }
  co_return base::ok();
}

asio::awaitable<base::Result<crypto::Sha256Digest>>
copy_with_stall_limit(base::Clock& clock, CopyRead read, CopyWrite write, std::uint64_t size) {
  // The bytes are hashed as the writer takes them, so that the digest is of what was copied.
  auto digest = std::make_shared<crypto::Sha256>();
  CopyWrite hashing = [digest, write = std::move(write)](std::span<const std::uint8_t> piece) {
    digest->update(piece);
    return write(piece);
  };
  base::Result<void> copied =
      co_await copy_exactly(clock, std::move(read), std::move(hashing), size);
  if (!copied) {
    co_return std::move(copied.error());
  }
  co_return digest->finish();
}

} // namespace quorvel::mesh
