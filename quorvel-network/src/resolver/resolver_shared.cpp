/*
 * Holds the resolver's state as an immutable view and decides from it how each name is answered.
 * Writers go through apply, which copies the view, changes the copy and stores it whole, so a
 * reader sees one consistent state without taking the writers' lock. The setters add what their
 * change calls for, such as clearing caches or waking the resolver loop. classify_name reads a
 * single view and returns an own answer, a target behind a device, a set of upstream servers or no
 * route.
 */
#include "quorvel/network/resolver/resolver_shared.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/base/overloaded.h"

#include <algorithm>
#include <limits>

namespace quorvel::network {

ResolverShared::ResolverShared(std::shared_ptr<UpstreamState> upstream, base::Clock& clock)
    : upstream_(std::move(upstream)), clock_(clock),
      view_(std::make_shared<const ResolverView>(ResolverView{.health = {clock.now()}})),
      answer_cache_(clock), behind_table_(clock) {}

ResolverChanged ResolverShared::apply(ResolverChange change) {
  // Held from the load to the store, or two writers could copy the same view and one change would
  // be lost.
  std::lock_guard lock(writer_mu_);
  ResolverView next = *view_.load();
  ResolverChanged changed = std::visit(
      base::Overloaded{
          [&](ResolverChange::NetworkMap& map) {
            next.network_map =
                map.map ? std::make_shared<const proto::PeerMap>(std::move(*map.map)) : nullptr;
            return ResolverChanged{.changed = true};
          },
          [&](ResolverChange::AdapterRange& range) {
            next.adapter_ipv4_range = range.range;
            return ResolverChanged{.changed = true};
          },
          [&](ResolverChange::ExitDns& exit) {
            const bool differs = next.exit_dns != exit.server;
            next.exit_dns = std::move(exit.server);
            return ResolverChanged{.changed = differs};
          },
          [&](ResolverChange::Settings& settings) {
            // The comparisons must come before the moves below, which overwrite the old values and
            // empty the new ones.
            ResolverChanged done{.changed = next.settings != settings.settings,
                                 .problem_changed = next.settings_problem != settings.problem,
                                 .servers_changed =
                                     next.settings.servers != settings.settings.servers};
            next.settings_problem = std::move(settings.problem);
            next.settings = std::move(settings.settings);
            // What was known of the old servers does not hold for new ones. Setting answering to
            // false makes the loop probe them.
            if (done.changed && done.servers_changed) {
              next.health.checked_at = settings.now;
              next.health.failures = 0;
              next.health.answering = false;
            }
            return done;
          },
          [&](const ResolverChange::Verdict& verdict) {
            ServersHealth& health = next.health;
            health.checked_at = verdict.now;
            health.failures = 0;
            health.failing = false;
            // Each verdict restarts the failure count and the time, but only a flip of answering
            // is reported as a change.
            const bool differs = health.answering != verdict.answering;
            health.answering = verdict.answering;
            return ResolverChanged{.changed = differs};
          },
          [&](const ResolverChange::BadOutcome& outcome) {
            ServersHealth& health = next.health;
            // Stops at the maximum, since wrapping round to zero would look like a fresh start.
            if (health.failures < std::numeric_limits<std::uint32_t>::max()) {
              ++health.failures;
            }
            // The caller reads the clock before taking the lock, so a newer verdict may already be
            // stored. An outcome at 9 s against a check at 10 s counts as zero time passed.
            const base::Clock::duration since = outcome.now > health.checked_at
                                                    ? outcome.now - health.checked_at
                                                    : base::Clock::duration::zero();
            // Reports a change once. After a good verdict, the first failure is never enough; a
            // second one later than FAILING_AFTER tips it, and a third changes nothing more.
            const bool now_failing = health.answering && health.failures >= 2 && !health.failing &&
                                     since > FAILING_AFTER;
            health.failing = health.failing || now_failing;
            return ResolverChanged{.changed = now_failing};
          },
      },
      change.value);
  view_.store(std::make_shared<const ResolverView>(std::move(next)));
  return changed;
}

// Wakes the loop every time, because settings are checked against the map's label and ranges, and
// without a map empty ones are stored.
void ResolverShared::set_network_map(std::optional<proto::PeerMap> map) {
  apply(ResolverChange{ResolverChange::NetworkMap{std::move(map)}});
  wake_resolver();
}

void ResolverShared::set_adapter_ipv4_range(std::optional<base::Ipv4Address> range) {
  apply(ResolverChange{ResolverChange::AdapterRange{range}});
}

void ResolverShared::set_exit_dns(std::optional<proto::DnsServer> server) {
  if (!apply(ResolverChange{ResolverChange::ExitDns{std::move(server)}}).changed) {
    return;
  }
  // Answers fetched by way of the old exit server must not be served after the switch. The wake-up
  // lets the loop publish the adapter names again, which depend on whether an exit is in use.
  answer_cache_.clear();
  upstream_->clear_caches();
  wake_resolver();
}

// Stores the settings as given and clears any stored problem, without the checks and cache
// clearing of apply_dns_settings.
void ResolverShared::replace_settings(proto::DnsSettings settings) {
  apply(ResolverChange{ResolverChange::Settings{std::move(settings), std::nullopt, clock_.now()}});
}

std::optional<AddressTranslation> ResolverShared::address_translation() const {
  const std::shared_ptr<const ResolverView> seen = view();
  if (!seen->network_map || !seen->adapter_ipv4_range) {
    return std::nullopt;
  }
  return AddressTranslation{seen->network_map->ranges.v4, *seen->adapter_ipv4_range};
}

void ResolverShared::wake_resolver() {
  wakeup_.set(wakeup_.current().value + 1);
}

std::shared_ptr<ResolverShared> new_resolver_shared(std::shared_ptr<UpstreamState> upstream) {
  // Taken before the pointer is moved from, as it would be null afterwards.
  base::Clock& clock = upstream->clock();
  return std::make_shared<ResolverShared>(std::move(upstream), clock);
}

// Picks the zone named in a not-found answer. Under the private label that is this network's own
// domain if it covers the name, else the label itself. Elsewhere the longest record name at or
// above the name wins: for "x.b.example.com", "b.example.com" beats "example.com". With no match
// it is the name itself.
std::string missing_name_zone(const ResolverView& view, std::string_view name) {
  const std::string_view tld = proto::PRIVATE_TLD;
  if (is_at_or_under(name, tld)) {
    if (view.network_map) {
      std::string domain = view.network_map->label + "." + std::string(tld);
      if (is_at_or_under(name, domain)) {
        return domain;
      }
    }
    return std::string(tld);
  }
  std::string_view zone = name;
  std::size_t longest = 0;
  for (const proto::DnsRecord& record : view.settings.records) {
    if (record.name.size() > longest && is_at_or_under(name, record.name)) {
      zone = record.name;
      longest = record.name.size();
    }
  }
  return std::string(zone);
}

NameRoute classify_name(const ResolverShared& shared, std::string_view name) {
  const std::uint64_t now_ms = shared.clock().unix_time_ms();
  return shared.read_view([&](const ResolverView& view) -> NameRoute {
    const std::string_view tld = proto::PRIVATE_TLD;
    // The private label itself exists but holds no records, so it gets an empty answer and not
    // NotFound.
    if (name == tld) {
      return OwnAnswer{NoRecords{}};
    }
    const proto::DnsSettings& settings = view.settings;
    if (view.network_map) {
      NameLookup own = lookup_network_name(*view.network_map, view.adapter_ipv4_range,
                                           settings.records, name, now_ms);
      if (!std::holds_alternative<NotFound>(own)) {
        return OwnAnswer{std::move(own)};
      }
      // Comes after the lookup above, which gives NotFound for names whose record points behind a
      // device.
      if (std::optional<BehindTarget> behind =
              find_behind_target(*view.network_map, settings.records, name, now_ms)) {
        return std::move(*behind);
      }
    }
    auto not_found = [&] {
      return OwnAnswer{NotFound{}, missing_name_zone(view, name)};
    };
    // Names under the private label stop here, so they are never sent to an upstream server.
    if (lies_under(name, tld)) {
      return not_found();
    }
    std::optional<ChosenServers> chosen = choose_upstream_servers(settings, name);
    if (!chosen) {
      // With no server chosen, a name at or under a recorded one is answered as missing, even when
      // an exit server could be asked.
      const bool recorded = std::ranges::any_of(
          settings.records, [&](const auto& record) { return is_at_or_under(name, record.name); });
      if (recorded) {
        return not_found();
      }
      // A network without name servers of its own has names looked up by the exit's, through
      // the exit: while traffic leaves there, the kill switch lets no other name server be
      // asked.
      if (!view.exit_dns) {
        return NoServerRoute{};
      }
      chosen = ChosenServers{{*view.exit_dns}, false};
    }
    // A match exempts the name from the block list only; the canary check below still applies to
    // it.
    const bool allowed = std::ranges::any_of(
        settings.allowed, [&](const std::string& never) { return is_at_or_under(name, never); });
    // Applies only to the servers for all names. A domain's own servers and the exit's carry a
    // false flag, so with them the name goes on to the block list check.
    if (chosen->for_all_names && name == BROWSER_CANARY_DOMAIN) {
      return not_found();
    }
    if (!allowed && shared.blocked_names().name_is_blocked(name)) {
      return not_found();
    }
    return UpstreamRoute{std::move(chosen->servers), chosen->for_all_names};
  });
}

} // namespace quorvel::network
