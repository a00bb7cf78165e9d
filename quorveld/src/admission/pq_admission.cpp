/*
 * Runs the post-quantum proof exchange on a connection and sorts the result into admitted, refused
 * or closed; a failure is logged under the caller's target.
 */
#include "quorvel/agent/admission/pq_admission.h"

#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <string>

namespace quorvel::agent {

namespace asio = boost::asio;

// `key` and `clock` stay references across the wait, so the caller must keep both alive until this
// finishes.
asio::awaitable<PqAdmission> admit_pq_peer(transport::Connection connection,
                                           const mesh::DeviceKey& key, base::Clock& clock,
                                           std::string_view log_target) {
  // Copied before the first wait, so that a caller's temporary text may end.
  const std::string target(log_target);
  auto exchanging = mesh::exchange_pq_proof(connection, key, clock);
  base::Result<mesh::PqExchange> proved = co_await std::move(exchanging);
  if (!proved) {
    base::log::Logger(target)
        .with("peer", connection.remote_id().to_string())
        .warn(fmt::runtime(REFUSED_WITHOUT_PQ_PROOF), proved.error().chain_text());
    co_return PqAdmission::Refused;
  }
  // A connection that closed during the exchange is no refusal and logs nothing.
  co_return *proved == mesh::PqExchange::ConnectionClosed ? PqAdmission::Closed
                                                          : PqAdmission::Admitted;
}

} // namespace quorvel::agent
