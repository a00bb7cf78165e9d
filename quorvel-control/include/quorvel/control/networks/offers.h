#pragma once
// Machines' offers in the store: the subnets behind a machine that it offers to make
// reachable, and its offer to carry other devices' internet traffic (an exit).
//
//     subnet_offers  device, subnet (text: the address alone for a single address, else
//                    "address/length"), since_ms, refused, offered
//     exit_offers    device, since_ms, refused, offered
//
// One offer moves through these states, by (offered, refused):
//
//     no row --offered--> (1, 0) --withdrawn--> no row
//                           |admin says no
//                           v
//                         (1, 1) --withdrawn--> (0, 1) --offered again--> (1, 1)
//
// An admin's no is kept while the machine withdraws the offer, so the same offer coming back
// is still refused and keeps its first `since_ms`; only offered rows are listed. The rows
// follow their devices. Every operation runs with the caller holding the store's lock.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::control {

// Warned, with the fields machine and subnet (quoted and escaped), for each stored subnet
// text that does not read back, each time it is read.
inline constexpr std::string_view OFFER_UNREADABLE_LOG =
    "a stored subnet offer does not read and is left out";

struct SubnetOfferChange {
  // Offered now and not before (in the order given), and offered before but no longer.
  std::vector<proto::Subnet> added;
  std::vector<proto::Subnet> withdrawn;

  friend bool operator==(const SubnetOfferChange&, const SubnetOfferChange&) = default;
};

// Makes `subnets` the machine's complete list of offered subnets at `now_ms`, in one
// transaction. Fails as `list_subnet_offers`, or with `Db` (the machine's offers stay as they
// were).
base::Result<SubnetOfferChange> set_subnet_offers(Store& store, std::string_view network,
                                                  const proto::EndpointId& machine,
                                                  const std::vector<proto::Subnet>& subnets,
                                                  std::uint64_t now_ms);

// Refuses the subnet that a machine of the network offers; true when an offered, not yet
// refused subnet is refused now. Fails with `Db`.
base::Result<bool> refuse_subnet_offer(Store& store, std::string_view network,
                                       const proto::EndpointId& machine,
                                       const proto::Subnet& subnet);

// The network's offered subnets, by `since_ms`, machine name and subnet text. A stored text
// that does not read is left out, with OFFER_UNREADABLE_LOG. Fails with `Db`.
base::Result<std::vector<proto::SubnetOffer>> list_subnet_offers(Store& store,
                                                                 std::string_view network);

enum class ExitOffering { Offer, Withdraw };

struct ExitOfferChange {
  // The machine's offer differs from the stored one (no row counts as not offered).
  bool changed = false;
  // The machine offers and an admin has said no to it before.
  bool refused = false;

  friend bool operator==(const ExitOfferChange&, const ExitOfferChange&) = default;
};

// Offers or withdraws the machine's exit at `now_ms`, in one transaction. Fails with `Db`.
base::Result<ExitOfferChange> set_exit_offer(Store& store, const proto::EndpointId& machine,
                                             ExitOffering offering, std::uint64_t now_ms);

// Refuses the exit that a machine of the network offers; true when an offered, not yet
// refused exit is refused now. Fails with `Db`.
base::Result<bool> refuse_exit_offer(Store& store, std::string_view network,
                                     const proto::EndpointId& machine);

// The network's offered exits, by `since_ms` and machine name. Fails with `Db`.
base::Result<std::vector<proto::ExitOffer>> list_exit_offers(Store& store,
                                                             std::string_view network);

} // namespace quorvel::control
