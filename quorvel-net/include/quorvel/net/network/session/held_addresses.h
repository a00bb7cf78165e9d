#pragma once
// The addresses and networks of the callers' plans. The network service and the agent may
// share a network, each with its own address; but one caller's plan must not take an address
// or a network that a caller of the other part holds, or the adapter would carry one address
// for two programs and a network twice: the packets would reach the wrong program and one
// caller's routes would go with the other's. A caller of the same part only waits for its
// turn, so the two never hold at once and never collide.

#include "quorvel/net/network/session/caller_wishes.h"

#include "quorvel/ip/pipes/net_messages.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

// After the address or the network.
inline constexpr std::string_view ADDRESS_HELD = "another program here has the address {}";
inline constexpr std::string_view NETWORK_HELD = "another program here has the network {}";

class HeldAddresses {
public:
  // Records `plan` as the caller's, in place of its earlier one, unless a caller of another part
  // holds one of its addresses or networks: then the text that names the first of them
  // (ADDRESS_HELD or NETWORK_HELD), and the caller's earlier plan stays.
  std::optional<std::string> hold(CallerNumber caller, ip::NetCallerRole part,
                                  const ip::AdapterPlan& plan);
  // The caller wants no adapter any more, or is gone.
  void release(CallerNumber caller);

private:
  struct Held {
    CallerNumber caller;
    ip::NetCallerRole part;
    ip::AdapterPlan plan;
  };
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<Held> held_;
};

} // namespace quorvel::net
