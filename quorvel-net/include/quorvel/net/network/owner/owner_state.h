#pragma once
// The records of the owner of the system's settings: each connected caller's claim, the open
// adapter, and what the packet path shares with the owner.

#include "quorvel/net/network/callers/caller_outbox.h"
#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/owner/net_system.h"
#include "quorvel/net/network/owner/owner_message.h"
#include "quorvel/net/network/session/caller_wishes.h"

#include "quorvel/ip/packets/conversation_table.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quorvel::net {

// The caller's conversations, which the pump opens and the packet path checks answers against.
struct PacketTable {
  std::mutex mu;
  // Guarded by mu.
  ip::ConversationTable table;
};

// What the packet path may let through for one holder.
struct CallerView {
  CallerNumber caller = 0;
  base::Ipv6Address own_ipv6;
  base::Ipv6Address ipv6_prefix;             // the private network's /48
  std::optional<base::Ipv4Address> own_ipv4; // its first 20 bits are the network's range
  std::vector<proto::Subnet> routed;         // networks reached through machines
  bool exit_is_own = false;
  std::shared_ptr<PacketTable> packet_table;
  // Where the pump puts the caller's packets; none drops them.
  std::optional<OutboxSender> outbox;
};

// Read by the packet path; written by the owner's thread for a moment at a time.
struct SharedAdapterState {
  std::shared_mutex mu;
  // Guarded by mu.
  std::shared_ptr<AdapterHandle> adapter; // none while there is no adapter
  std::vector<CallerView> views;
};

// The last failure of an area of the apply pass ("Networks", "Exit", ...).
struct Problem {
  std::string area;
  std::string message;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// A network reached through machines, routed into the adapter with the source `via`.
struct AdapterRoute {
  proto::Subnet destination;
  base::IpAddress via;
  friend bool operator==(const AdapterRoute&, const AdapterRoute&) = default;
};

// The exit routes as they were made.
struct ExitState {
  std::vector<base::IpAddress> bypass;
  // The adapter's first addresses, the sources of the exit's traffic.
  std::optional<base::IpAddress> ipv4;
  std::optional<base::IpAddress> ipv6;
  // The computer's ways out when the routes were made; none when they could not be read.
  std::optional<ExitWays> ways;
};

struct AdapterRecord {
  AdapterGeneration generation = 0;
  std::shared_ptr<AdapterHandle> adapter;
  std::unique_ptr<RunningPump> pump;
  std::vector<AdapterAddress> added;        // made in this adapter's life, in order
  std::vector<AdapterRoute> routes;         // made in this adapter's life, in order
  std::vector<ip::NetworkOutcome> outcomes; // of the Client holder's networks
  std::vector<Problem> problems;
  std::optional<ExitState> exit; // absent: no exit routes
  // The networks the firewall rule was last set for; empty after a failure, so that the next
  // pass sets it again.
  std::vector<PrivateNetwork> firewall_ranges;
  std::optional<sys::NameRuleSettings> names; // absent: no name rules
  bool names_failed = false;                  // the last setting or removal of the names failed
};

// One connected caller as the owner knows it.
struct CallerClaim {
  CallerClaim(OutboxSender outbox, CallerNumber caller, base::Clock::time_point now)
      : outbox(std::move(outbox)), caller(caller), packet_table(std::make_shared<PacketTable>()),
        last_seen(now) {}

  CallerWishes wishes;
  bool wishes_received = false; // only such holders get reports
  // Root or the network service's account; any other names caller gets only the network's own
  // domain.
  bool may_serve_every_name = false;
  OutboxSender outbox; // only ever tried, never waited on
  CallerNumber caller;
  std::shared_ptr<PacketTable> packet_table;
  base::Clock::time_point last_seen;
  // The base of the /20 the applier chose here for the caller's network.
  std::optional<base::Ipv4Address> ipv4_range;
  // The reports that last reached the caller's outbox.
  std::vector<ip::NetworkOutcome> last_plan_sent;
  std::optional<ip::NetReply::Status> last_status_sent;
  std::optional<ip::NetReply::ExitStatus> last_exit_status_sent;
};

// At most one claim per part.
using Holders = std::map<ip::NetCallerRole, CallerClaim>;

// Brings the computer in line with the holders' wishes for an open adapter, and takes back
// what belongs to it when it goes. Failures are noted in the record's problems, never
// returned.
class SystemApplier {
public:
  virtual ~SystemApplier() = default;
  // Also writes each holder's ipv4 range and publishes the callers' views.
  virtual void apply_system_changes(AdapterRecord& adapter, Holders& holders,
                                    ChangeJournal& journal, SharedAdapterState& shared,
                                    base::Clock::time_point now) = 0;
  // The exit routes, name rules and firewall rule of the adapter, and any strict drop; what
  // fails is logged and stays in the journal.
  virtual void remove_adapter_settings(AdapterRecord& adapter, ChangeJournal& journal) = 0;
};

} // namespace quorvel::net
