#pragma once
// What the owner of the system's settings asks of the computer, one call at a time from its
// own thread. The platform's layer implements it; tests put a fake in its place.

#include "quorvel/net/network/firewall/private_network_rule.h"
#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/journal/changes.h"
#include "quorvel/net/network/owner/owner_message.h"
#include "quorvel/net/network/routes/exit_routes.h"
#include "quorvel/net/network/routes/route_tables.h"

#include "quorvel/sys/adapter_addresses.h"
#include "quorvel/sys/name_rules.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::net {

// The open adapter, shared by the owner, the packet path and the pump; it closes when the last
// of them lets go.
class AdapterHandle {
public:
  virtual ~AdapterHandle() = default;
  // Hands packets from the front of `packets` to the computer without waiting: how many,
  // fewer than given when the adapter has no room at the moment. Fails when the adapter
  // refuses the first of them.
  virtual base::Result<std::size_t> send_now(std::span<const base::ByteView> packets) = 0;
  // All of them, waiting while the adapter has no room; fails at the first it refuses.
  virtual boost::asio::awaitable<base::Result<void>>
  send(std::span<const base::ByteView> packets) = 0;
  // The next packet the computer sends into the adapter, into `buffer`: its length, cut to the
  // buffer. Fails with kind Cancelled when the wait was cancelled, else when the adapter stopped
  // working. One reader at a time.
  virtual boost::asio::awaitable<base::Result<std::size_t>>
  receive(std::span<std::uint8_t> buffer) = 0;
};

// An address on the adapter. The first address of a network carries its prefix and may be a
// source; the others are host addresses that are never one.
using AdapterAddress = sys::AdapterAddress;

class NetSystem {
public:
  virtual ~NetSystem() = default;

  // The adapter with its fixed settings, without addresses or routes.
  virtual base::Result<std::shared_ptr<AdapterHandle>> create_adapter() = 0;

  // The routes of one family, in the table's order.
  virtual base::Result<std::vector<TableRoute>> read_route_table(base::IpFamily family) = 0;
  virtual base::Result<void> add_adapter_address(const AdapterAddress& address) = 0;
  virtual base::Result<void> remove_adapter_address(const AdapterAddress& address) = 0;
  // The addresses the adapter carries now, of both families, whoever gave them.
  virtual base::Result<std::vector<base::IpAddress>> read_adapter_addresses() = 0;

  // A network reached through machines: its route on the adapter, with a metric that any route
  // of the computer's own beats, its traffic given the source `via`.
  virtual base::Result<void> add_network_route(const proto::Subnet& network,
                                               const base::IpAddress& via) = 0;
  virtual base::Result<void> remove_network_route(const proto::Subnet& network) = 0;
  // The name servers this computer asks.
  virtual base::Result<std::vector<base::IpAddress>> read_dns_servers() = 0;
  // Outbound traffic to `subnets` is dropped; an empty list takes the drop away.
  virtual base::Result<void> set_strict_subnets(const std::vector<proto::Subnet>& subnets) = 0;

  // The exit: every address through the adapter but the bypass addresses, which keep the
  // computer's own way out; the bypass addresses journalled first. The ways out read on the
  // way are kept for `exit_routes_intact`.
  virtual ExitRoutesMade make_exit_routes(ChangeJournal& journal, const RouteSources& sources,
                                          const std::vector<base::IpAddress>& bypass) = 0;
  virtual base::Result<void> remove_exit_routes(ChangeJournal& journal) = 0;
  virtual bool exit_routes_intact(const std::optional<ExitWays>& made_with,
                                  const std::vector<base::IpAddress>& bypass) = 0;

  // The inbound rule for the private networks' ranges on the adapter, journalled first.
  virtual base::Result<void>
  set_private_network_rule(ChangeJournal& journal, const std::vector<PrivateNetwork>& networks) = 0;
  // Runs nothing while the journal names no rule.
  virtual base::Result<void> remove_private_network_rule(ChangeJournal& journal) = 0;
  virtual bool private_network_rule_present() = 0;

  // Sends the private names to the network's name server, journalled first.
  virtual base::Result<void> set_name_rules(ChangeJournal& journal,
                                            const sys::NameRuleSettings& settings) = 0;
  virtual base::Result<void> remove_name_rules(ChangeJournal& journal) = 0;
  virtual bool name_rules_present(const ChangeJournal& journal,
                                  const sys::NameRuleSettings& settings) = 0;
  // Whether the name rules can send only some domains to the server; without that the server
  // comes first for every name of the computer.
  virtual bool names_by_domain() = 0;

  // Undoes what the journal names, the kill switch only when `take_off_kill_switch`.
  virtual base::Result<void> undo_system_changes(ChangeJournal& journal,
                                                 bool take_off_kill_switch) = 0;

  // Puts the kill switch on with these settings, replacing any earlier ones; journalled first.
  virtual base::Result<void> put_on_kill_switch(ChangeJournal& journal,
                                                const KillSwitchSettings& settings) = 0;
  virtual base::Result<void> take_off_kill_switch(ChangeJournal& journal) = 0;
  // Whether every rule of a kill switch with these settings is in place.
  virtual bool kill_switch_in_force(const KillSwitchSettings& settings) = 0;

  // Whether the network service is installed here (its state folder exists); without it the
  // agent may serve the private names.
  virtual bool network_service_installed() = 0;
};

// A running packet pump of one adapter; it tells the owner `AdapterStopped` with its
// generation when the adapter stops working.
class RunningPump {
public:
  virtual ~RunningPump() = default;
  // Asks the pump to end and waits for it a bounded time.
  virtual void stop() = 0;
};

struct SharedAdapterState;

class PacketPumps {
public:
  virtual ~PacketPumps() = default;
  // The pump reads `adapter` and finds the callers in `shared`.
  virtual std::unique_ptr<RunningPump> start(std::shared_ptr<SharedAdapterState> shared,
                                             std::shared_ptr<AdapterHandle> adapter,
                                             AdapterGeneration generation) = 0;
};

} // namespace quorvel::net
