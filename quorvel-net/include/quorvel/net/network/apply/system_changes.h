#pragma once
// The applier: one pass, on the owner's thread, that brings the computer in line with what
// the holders want while the adapter exists. It never stops early: each area notes its last
// failure in the adapter's problem list, which the holders' status carries, and the next pass
// tries again. What cannot be read is held as it was rather than taken away.
//
//     route table (IPv4)  ->  IPv4 range per network  ->  adapter addresses
//     ->  routes to networks reached through machines, strict subnets
//     ->  exit  ->  callers' views  ->  firewall rule  ->  names
//
// The holders are visited Client first, then Machine; two holders of one network (the same
// /48 and /20) share its range, and only the first of them gets the network's first
// addresses. The network service's network also gets its name server's addresses, as host
// addresses, for the service to answer DNS on.
//
// What was made is checked in every pass even when nothing changed (the exit's routes, the
// firewall rule, the names, the networks' routes), and made again when somebody took it away.

#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/owner/net_system.h"
#include "quorvel/net/network/owner/owner_state.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view AREA_NETWORKS = "Networks";
inline constexpr std::string_view AREA_IPV4 = "IPv4";
inline constexpr std::string_view AREA_IPV4_ADDRESSES = "IPv4 addresses";
inline constexpr std::string_view AREA_IPV6_ADDRESSES = "IPv6 addresses";
inline constexpr std::string_view AREA_SUBNETS = "Subnets";
inline constexpr std::string_view AREA_EXIT = "Exit";
inline constexpr std::string_view AREA_FIREWALL = "Firewall";
inline constexpr std::string_view AREA_NAMES = "Names";

inline constexpr std::string_view NO_FREE_IPV4_RANGE =
    "other networks of this computer use every range; only IPv6 works";
inline constexpr std::string_view IPV4_RANGE_MOVED =
    "something else on this computer uses the network's IPv4 range";
inline constexpr std::string_view NAME_SERVERS_UNKNOWN = "the servers for names are not known: ";
inline constexpr std::string_view NETWORK_ROUTED = "reached through a machine";
inline constexpr std::string_view NETWORK_NOT_ROUTED = "no longer reached through a machine";
inline constexpr std::string_view EXIT_MADE = "internet traffic goes to the exit";
inline constexpr std::string_view EXIT_REMOVED = "internet traffic goes its own way again";
inline constexpr std::string_view FIREWALL_RULE_TAKEN =
    "somebody took the firewall rule away; it is set again";
inline constexpr std::string_view NAMES_TAKEN = "somebody took the names away; they are set again";
inline constexpr std::string_view NAMES_REMOVED = "names are as before";

// Replaces the area's entry with "<area>: <error>", or removes it; true when the area is
// fine. A new or changed problem is logged as a warning.
bool note_problem(AdapterRecord& adapter, std::string_view area,
                  const std::optional<base::Error>& outcome);

struct SplitRoutes {
  std::vector<proto::Subnet> others; // routes of the computer's other ways
  std::vector<proto::Subnet> ours;   // routes into our adapter
};
SplitRoutes split_table_routes(std::span<const TableRoute> routes);

// The addresses the holders' plans want on the adapter, in the order they are added.
std::vector<AdapterAddress> wanted_adapter_addresses(const Holders& holders);

// What the packet path may let through for each holder with a plan, in the holders' order.
// `exit_holder` is the caller whose traffic the exit carries, when the exit is in place.
std::vector<CallerView> build_caller_views(const Holders& holders,
                                           const std::vector<AdapterRoute>& routes,
                                           std::optional<CallerNumber> exit_holder);

// The route tables as one pass read them.
struct PassTables {
  SplitRoutes routes;
  bool ipv4_read = false;
  bool ipv6_read = false;
};

class SystemChanges final : public SystemApplier {
public:
  explicit SystemChanges(NetSystem& system) : system_(system) {}

  void apply_system_changes(AdapterRecord& adapter, Holders& holders, ChangeJournal& journal,
                            SharedAdapterState& shared, base::Clock::time_point now) override;
  void remove_adapter_settings(AdapterRecord& adapter, ChangeJournal& journal) override;

private:
  // The networks met, in order, with the range each got.
  std::vector<PrivateNetwork> choose_ranges(AdapterRecord& adapter, Holders& holders,
                                            std::vector<proto::Subnet> others);
  void apply_addresses(AdapterRecord& adapter, const Holders& holders);
  void apply_network_routes(AdapterRecord& adapter, const Holders& holders, PassTables& tables);
  void apply_exit(AdapterRecord& adapter, const Holders& holders, ChangeJournal& journal);
  void apply_firewall(AdapterRecord& adapter, ChangeJournal& journal,
                      const std::vector<PrivateNetwork>& networks);
  void apply_names(AdapterRecord& adapter, const Holders& holders, ChangeJournal& journal,
                   base::Clock::time_point now);

  NetSystem& system_;
};

} // namespace quorvel::net
