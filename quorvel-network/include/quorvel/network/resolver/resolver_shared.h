#pragma once
// The private resolver's shared state while the private network is on, and how a question's
// name is classified.
//
// One owner keeps what the resolver sees: one immutable view, replaced whole. The writers (the
// engine's main loop for the network, the resolver task for the settings and the verdict, the
// question tasks for their outcomes) hand it changes as messages; it builds the next view from
// the current one, one change at a time behind one private lock that nothing else takes and
// that is never held across a wait or I/O, and publishes it. Readers take the published view
// without a lock and answer from that one snapshot, never from parts of two. The effects of a
// change that reach outside the view (emptying caches, waking the resolver task) follow once
// it is published.
//
// Classification, first match wins: the private top-level label itself has no records; with
// a network map, the network's own names and names behind machines; other names under the
// private label do not exist; then the servers of the longest matching domain or those for all
// names, where the browsers' canary name (for all names only) and blocked names do not exist;
// with no server, names at or under a record's name do not exist, the exit's name server (when
// an exit is in use) takes the rest, and without one they are refused.

#include "quorvel/network/behind/behind_table.h"
#include "quorvel/network/lists/block_list_set.h"
#include "quorvel/network/resolver/answer_cache.h"
#include "quorvel/network/resolver/network_names.h"
#include "quorvel/network/upstream/upstream_race.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/watch_value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::network {

inline constexpr std::string_view NAMES_LOG_TARGET = "quorvel_network::names";

// Bad outcomes of forwarded questions this long after the latest verdict make the servers
// `failing`.
inline constexpr std::chrono::seconds FAILING_AFTER{5};

// The verdict on the servers for all names.
struct ServersHealth {
  // When the latest verdict was given, or the servers for all names last changed.
  base::Clock::time_point checked_at;
  // Bad outcomes of forwarded questions since then; stops at its maximum.
  std::uint32_t failures = 0;
  // The servers for all names answer.
  bool answering = false;
  // Forwarded questions keep failing while `answering` holds.
  bool failing = false;
};

// What the resolver sees of the network. A published view never changes.
struct ResolverView {
  // Empty until the resolver task applies settings.
  proto::DnsSettings settings;
  // Shared by the views that follow until the map itself changes.
  std::shared_ptr<const proto::PeerMap> network_map;
  // The /20 that the adapter uses for the network's IPv4 range.
  std::optional<base::Ipv4Address> adapter_ipv4_range;
  // The DNS server of the exit in use.
  std::optional<proto::DnsServer> exit_dns;
  ServersHealth health;
  // The latest problem found in the settings.
  std::optional<std::string> settings_problem;
};

// The changes the view takes, each from its one writer.
struct ResolverChange {
  // From the engine's main loop.
  struct NetworkMap {
    std::optional<proto::PeerMap> map;
  };
  struct AdapterRange {
    std::optional<base::Ipv4Address> range;
  };
  struct ExitDns {
    std::optional<proto::DnsServer> server;
  };
  // From the resolver task: the settings to put in force and the problem found in them. New
  // servers for all names start a new verdict at `now`.
  struct Settings {
    proto::DnsSettings settings;
    std::optional<std::string> problem;
    base::Clock::time_point now;
  };
  // The latest verdict on the servers for all names (a forwarded question's good outcome is
  // one).
  struct Verdict {
    bool answering = false;
    base::Clock::time_point now;
  };
  // A forwarded question to the servers for all names had a bad outcome.
  struct BadOutcome {
    base::Clock::time_point now;
  };

  std::variant<NetworkMap, AdapterRange, ExitDns, Settings, Verdict, BadOutcome> value;
};

// What a change did, for the effects that follow it.
struct ResolverChanged {
  // The change altered what it carries: the exit's DNS server, the settings or the verdict's
  // `answering`; a bad outcome set `failing`.
  bool changed = false;
  // The settings' problem differs from the one before.
  bool problem_changed = false;
  // The settings' servers differ from the ones before.
  bool servers_changed = false;
};

struct OwnAnswer {
  // The addresses of the name, no records for it, or no such name.
  std::variant<FoundAddresses, NoRecords, NotFound> answer;
  // For no such name: the zone whose SOA the answer carries.
  std::string zone;
};
struct UpstreamRoute {
  std::vector<proto::DnsServer> servers;
  bool for_all_names = false;
};
struct NoServerRoute {};
using NameRoute = std::variant<OwnAnswer, UpstreamRoute, NoServerRoute, BehindTarget>;

class ResolverShared {
public:
  // `clock` must outlive it.
  ResolverShared(std::shared_ptr<UpstreamState> upstream, base::Clock& clock);
  ResolverShared(const ResolverShared&) = delete;
  ResolverShared& operator=(const ResolverShared&) = delete;

  const std::shared_ptr<UpstreamState>& upstream() const { return upstream_; }
  base::Clock& clock() const { return clock_; }

  // The view published last.
  std::shared_ptr<const ResolverView> view() const { return view_.load(); }
  // Runs `read(const ResolverView&)` on the view published last.
  template <class Read> auto read_view(Read read) const { return read(*view()); }

  // Builds the next view from the current one with `change` and publishes it. Nothing outside
  // the view is touched: the callers below follow a change with its effects.
  ResolverChanged apply(ResolverChange change);

  // Replaces the network map and wakes the resolver task.
  void set_network_map(std::optional<proto::PeerMap> map);
  void set_adapter_ipv4_range(std::optional<base::Ipv4Address> range);
  // Replaces the exit's DNS server; a change empties the answer cache and the upstream caches
  // and wakes the resolver task.
  void set_exit_dns(std::optional<proto::DnsServer> server);
  // Puts `settings` in force with no problem and no other effect.
  void replace_settings(proto::DnsSettings settings);

  // The translation of server addresses: present with both the network map and the adapter's
  // range.
  std::optional<AddressTranslation> address_translation() const;

  ServersHealth health() const { return view()->health; }

  // Woken by a new verdict, `failing`, a new network map and a new exit DNS server; a wake-up
  // that finds the resolver task busy is kept.
  base::WatchValue<std::uint64_t>& resolver_wakeup() { return wakeup_; }
  void wake_resolver();

  BlockListSet& blocked_names() { return blocked_names_; }
  const BlockListSet& blocked_names() const { return blocked_names_; }
  AnswerCache& answer_cache() { return answer_cache_; }
  BehindTable& behind_table() { return behind_table_; }

private:
  const std::shared_ptr<UpstreamState> upstream_;
  base::Clock& clock_;

  // Taken by `apply` alone, so that each change starts from the view the one before published.
  std::mutex writer_mu_;
  std::atomic<std::shared_ptr<const ResolverView>> view_;

  base::WatchValue<std::uint64_t> wakeup_;
  BlockListSet blocked_names_;
  AnswerCache answer_cache_;
  BehindTable behind_table_;
};

std::shared_ptr<ResolverShared> new_resolver_shared(std::shared_ptr<UpstreamState> upstream);

// The zone this resolver speaks for when it says `name` does not exist: the network's domain or
// the private label for private names, else the longest record name `name` lies at or under,
// else the name itself (a blocked name, the browsers' canary).
std::string missing_name_zone(const ResolverView& view, std::string_view name);

// How `name` (lower case, as the question reader gives it) is answered; never waits.
NameRoute classify_name(const ResolverShared& shared, std::string_view name);

} // namespace quorvel::network
