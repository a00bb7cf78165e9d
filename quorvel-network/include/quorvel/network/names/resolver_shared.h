#pragma once
// The private resolver's shared state while the private network is on, and how a question's
// name is classified.
//
// The engine's main loop writes the network map, the adapter's IPv4 /20 and the exit's DNS
// server; the resolver task writes the settings in force; the question tasks read. Each part
// has its own lock, none is held across a wait and no code holds two at once.
//
// Classification, first match wins: the private top-level label itself has no records; with
// a network map, the network's own names and names behind machines; other names under the
// private label do not exist; then the servers of the longest matching domain or those for all
// names, where the browsers' canary name (for all names only) and blocked names do not exist;
// with no server, names at or under a record's name do not exist and the rest are refused.

#include "quorvel/network/behind/behind_table.h"
#include "quorvel/network/lists/block_list_set.h"
#include "quorvel/network/names/answer_cache.h"
#include "quorvel/network/names/network_names.h"
#include "quorvel/network/upstream/upstream_race.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/watch_value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::network {

inline constexpr std::string_view NAMES_LOG_TARGET = "quorvel_network::names";

// What the resolver sees of the network.
struct ResolverView {
  // Empty until the resolver task applies settings.
  proto::DnsSettings settings;
  std::optional<proto::PeerMap> network_map;
  // The /20 that the adapter uses for the network's IPv4 range.
  std::optional<base::Ipv4Address> adapter_ipv4_range;
  // The DNS server of the exit in use.
  std::optional<proto::DnsServer> exit_dns;
};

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

struct OwnAnswer {
  // The addresses of the name, no records for it, or no such name.
  std::variant<FoundAddresses, NoRecords, NotFound> answer;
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

  // A copy of the view, read under its lock.
  ResolverView view() const;
  // Runs `read(const ResolverView&)` under the view's read lock; it must not wait.
  template <class Read> auto read_view(Read read) const {
    std::shared_lock lock(view_mu_);
    return read(view_);
  }
  // Replaces the network map and wakes the resolver task.
  void set_network_map(std::optional<proto::PeerMap> map);
  void set_adapter_ipv4_range(std::optional<base::Ipv4Address> range);
  // Replaces the exit's DNS server; a change empties the answer cache and the upstream caches
  // and wakes the resolver task.
  void set_exit_dns(std::optional<proto::DnsServer> server);
  // Puts `settings` in force; gives the ones it replaced.
  proto::DnsSettings replace_settings(proto::DnsSettings settings);

  // The translation of server addresses: present with both the network map and the adapter's
  // range.
  std::optional<AddressTranslation> address_translation() const;

  ServersHealth health() const;
  // Runs `change(ServersHealth&)` under the health lock.
  template <class Change> auto change_health(Change change) {
    std::lock_guard lock(health_mu_);
    return change(health_);
  }

  // Stores `problem` as the settings' latest problem; true when it differs from the one before.
  bool replace_settings_problem(std::optional<std::string> problem);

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

  mutable std::shared_mutex view_mu_;
  // Guarded by view_mu_.
  ResolverView view_;

  mutable std::mutex health_mu_;
  // Guarded by health_mu_.
  ServersHealth health_;

  std::mutex problem_mu_;
  // Guarded by problem_mu_.
  std::optional<std::string> settings_problem_;

  base::WatchValue<std::uint64_t> wakeup_;
  BlockListSet blocked_names_;
  AnswerCache answer_cache_;
  BehindTable behind_table_;
};

std::shared_ptr<ResolverShared> new_resolver_shared(std::shared_ptr<UpstreamState> upstream);

// How `name` (lower case, as the question reader gives it) is answered; never waits.
NameRoute classify_name(const ResolverShared& shared, std::string_view name);

} // namespace quorvel::network
