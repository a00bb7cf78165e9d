#pragma once
// Asking the local network's router to forward a public UDP port to the endpoint's port, so
// that peers outside can reach the endpoint directly at the router's external address.
//
// Two protocols are tried, by default in this order: UPnP IGD (the router found by SSDP
// discovery) and NAT-PMP (the default gateway). A mapping has a lease: `run` renews it at half its
// lease and maps anew when a renewal fails; `close` removes it. The protocol libraries block, so
// their calls run one at a time on a strand of the given blocking executor; their own waits are in
// real time, while renewals are scheduled on the mapper's clock.

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport {

enum class PortMappingProtocol { Upnp, NatPmp };

std::string_view to_string(PortMappingProtocol protocol);

struct PortMapping {
  PortMappingProtocol protocol = PortMappingProtocol::Upnp;
  // Where peers reach the endpoint: the router's external address and the mapped port.
  base::SocketAddress external;
  // When the router forgets the mapping unless it is renewed, on the mapper's clock.
  base::Clock::time_point expires;

  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

struct PortMappingConfig {
  // The endpoint's UDP port; the same public port is asked for first.
  std::uint16_t local_port = 0;
  // The lease asked for.
  std::chrono::seconds lease{3600};
  // How long UPnP discovery listens for routers.
  std::chrono::milliseconds discovery_time{2'000};
  // The NAT-PMP gateway; none: the default gateway of the system's routing table.
  std::optional<base::IpAddress> natpmp_gateway;
  // How long NAT-PMP waits for the gateway's answers.
  std::chrono::milliseconds natpmp_timeout{2'000};
  // After a failed attempt, how long `run` waits before trying again.
  std::chrono::seconds retry_delay{60};
  // The protocols tried, in order.
  std::vector<PortMappingProtocol> protocols = {PortMappingProtocol::Upnp,
                                                PortMappingProtocol::NatPmp};
  // How the mapping shows in the router's list.
  std::string description = "QUIC endpoint";
  // The clock of leases and renewals; it must outlive the mapper. Null: the system clock.
  base::Clock* clock = nullptr;
};

class PortMapper {
public:
  // `blocking`: an executor of the program's blocking pool.
  PortMapper(const boost::asio::any_io_executor& blocking, PortMappingConfig config);
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;
  // Leaves a mapping in place until its lease ends; `close` removes it. The mapper must
  // outlive its `run`.
  ~PortMapper();

  // Maps the port, through UPnP IGD or else NAT-PMP, replacing a mapping held before.
  // Fails with kind NotFound when neither protocol finds a router, else with the last
  // router's refusal (kind Io, naming the protocol and its reason); Cancelled after `close`.
  boost::asio::awaitable<base::Result<PortMapping>> map();
  // Keeps the port mapped: maps when nothing is held, renews at half the lease, and maps
  // anew when a renewal fails, `retry_delay` after each failed attempt. Ends with kind
  // Cancelled once `close` was called or the task was cancelled. One `run` at a time.
  boost::asio::awaitable<base::Result<void>> run();
  // The mapping held now, if any.
  std::optional<PortMapping> current() const;
  // Completes with the mapping held once it differs from `seen` (made, renewed, lost or
  // removed): at once when it does already. Fails with kind Cancelled once `close` was
  // called, or when the wait was cancelled. One wait at a time.
  boost::asio::awaitable<base::Result<std::optional<PortMapping>>>
  changed(std::optional<PortMapping> seen);
  // Ends `run` and removes the mapping held from the router. Never fails: a router that does
  // not answer forgets the mapping when its lease ends.
  boost::asio::awaitable<void> close();

  struct State;

private:
  base::Clock& clock() const;
  boost::asio::awaitable<base::Result<PortMapping>> renew();

  // Set once.
  PortMappingConfig config_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<State> state_;
};

} // namespace quorvel::transport
