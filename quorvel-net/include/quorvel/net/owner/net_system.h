#pragma once
// What the owner of the system's settings asks of the computer, one call at a time from its
// own thread. The platform's layer implements it; tests put a fake in its place.

#include "quorvel/net/inbox/owner_message.h"
#include "quorvel/net/journal/change_journal.h"
#include "quorvel/net/journal/changes.h"
#include "quorvel/net/routes/route_tables.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::net {

// The open adapter, shared by the owner, the packet path and the pump; it closes when the last
// of them lets go.
class AdapterHandle {
public:
  virtual ~AdapterHandle() = default;
  // Hands one packet to the computer without waiting; fails with kind WouldBlock when the
  // adapter has no room at the moment.
  virtual base::Result<void> send_now(base::ByteView packet) = 0;
  // The same, waiting while the adapter has no room.
  virtual boost::asio::awaitable<base::Result<void>> send(base::ByteView packet) = 0;
  // The next packet the computer sends into the adapter, into `buffer`: its length, cut to the
  // buffer. Fails with kind Cancelled when the wait was cancelled, else when the adapter stopped
  // working. One reader at a time.
  virtual boost::asio::awaitable<base::Result<std::size_t>>
  receive(std::span<std::uint8_t> buffer) = 0;
};

// An address on the adapter. The first address of a network carries its prefix and may be a
// source; the others are host addresses that are never one.
struct AdapterAddress {
  base::IpAddress address;
  bool source = false;
  std::uint8_t prefix = 0;
  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

class NetSystem {
public:
  virtual ~NetSystem() = default;

  // The adapter with its fixed settings, without addresses or routes.
  virtual base::Result<std::shared_ptr<AdapterHandle>> create_adapter() = 0;

  // The routes of one family, in the table's order.
  virtual base::Result<std::vector<TableRoute>> read_route_table(base::IpFamily family) = 0;
  virtual base::Result<void> add_adapter_address(const AdapterAddress& address) = 0;
  virtual base::Result<void> remove_adapter_address(const AdapterAddress& address) = 0;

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
