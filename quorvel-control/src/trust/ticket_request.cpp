/*
 * Gives a join ticket to a device that is an active signer of its network's newest rules. The
 * signer check runs as one job on the store's strand, and relays_for_network is asked for the
 * ticket only after it says yes. Store failures and the Forbidden refusal both leave as errors, so
 * the caller has to turn them into a reply.
 */
#include "quorvel/control/trust/ticket_request.h"

#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/trust/trust_access.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/runtime.h"

#include <string>
#include <utility>

namespace quorvel::control {

boost::asio::awaitable<base::Result<proto::TrustReply>> answer_ticket(TicketRequestParts parts,
                                                                      DeviceRow caller) {
  auto signs = [store = parts.store.store, caller]() -> base::Result<bool> {
    auto loaded = load_known_rules(*store, caller.network);
    if (!loaded) {
      return store_error_to_control_error(loaded.error()).to_error();
    }
    // The null test comes first because a network without signed rules loads as a null pointer.
    // Such a network has no signer, so the answer is Forbidden.
    return *loaded != nullptr &&
           is_active_newest_signer(*store, caller, caller.device.id, **loaded);
  };
  base::Result<bool> signer = co_await base::run_blocking(parts.store.strand, std::move(signs));
  if (!signer) {
    co_return std::move(signer.error());
  }
  if (!*signer) {
    co_return proto::ControlError{proto::ControlErrorCode::Forbidden,
                                  std::string(proto::ONLY_ADMIN_DEVICES)}
        .to_error();
  }
  // The signer makes its tickets' keys itself.
  std::string no_key;
  base::Result<proto::JoinTicket> ticket =
      co_await relays_for_network(parts.store, parts.identity, caller.network, std::move(no_key));
  if (!ticket) {
    co_return std::move(ticket.error());
  }
  co_return proto::TrustReply{proto::TrustReply::Ticket{std::move(*ticket)}};
}

} // namespace quorvel::control
