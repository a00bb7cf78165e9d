/*
 * Takes a permit before accepting a stream, so no further stream is accepted while the limit is
 * used up; a failed accept drops the permit again.
 */
#include "quorvel/agent/forwarding/held_stream.h"

namespace quorvel::agent {

boost::asio::awaitable<base::Result<HeldStream>>
next_held_stream(std::shared_ptr<base::Permits> limit, transport::Connection connection) {
  base::Result<base::Permit> permit = co_await limit->take();
  if (!permit) {
    co_return std::move(permit.error());
  }
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  co_return HeldStream{std::move(*permit), std::move(*stream)};
}

} // namespace quorvel::agent
