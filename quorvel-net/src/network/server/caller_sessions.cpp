/*
 * Passes an accepted caller's stream, number, client flag and permit to serve_connection, along
 * with the shared services.
 */
#include "quorvel/net/network/server/caller_sessions.h"

namespace quorvel::net {
namespace asio = boost::asio;

asio::awaitable<base::Result<void>> OwnerCallerSessions::serve(AcceptedCaller caller) {
  return serve_connection(std::move(caller.stream), {caller.number, caller.may_be_client},
                          services_, std::move(caller.permit));
}

} // namespace quorvel::net
