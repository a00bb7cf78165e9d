/*
 * Holds the state that the resolver shares with its surroundings and decides from it how a name is
 * answered. Setters change one ResolverView under view_mu_, while the health and the settings
 * problem have mutexes of their own. classify_name tries the network's own names first, then
 * closes off the private TLD, and only then looks at upstream servers and blocked names.
 */
#include "quorvel/network/names/resolver_shared.h"

#include "quorvel/proto/private_tld.h"

#include <algorithm>

namespace quorvel::network {

ResolverShared::ResolverShared(std::shared_ptr<UpstreamState> upstream, base::Clock& clock)
    : upstream_(std::move(upstream)), clock_(clock), health_{clock.now()}, answer_cache_(clock),
      behind_table_(clock) {}

ResolverView ResolverShared::view() const {
  std::shared_lock lock(view_mu_);
  return view_;
}

void ResolverShared::set_network_map(std::optional<proto::PeerMap> map) {
  {
    std::unique_lock lock(view_mu_);
    view_.network_map = std::move(map);
  }
  // Called once the lock's scope has ended, so a woken reader does not have to wait for this
  // writer.
  wake_resolver();
}

void ResolverShared::set_adapter_ipv4_range(std::optional<base::Ipv4Address> range) {
  std::unique_lock lock(view_mu_);
  view_.adapter_ipv4_range = range;
}

void ResolverShared::set_exit_dns(std::optional<proto::DnsServer> server) {
  {
    std::unique_lock lock(view_mu_);
    // An unchanged server keeps the caches. A changed one empties both, since the answers in them
    // may have come by way of the previous server.
    if (view_.exit_dns == server) {
      return;
    }
    view_.exit_dns = std::move(server);
  }
  answer_cache_.clear();
  upstream_->clear_caches();
  wake_resolver();
}

proto::DnsSettings ResolverShared::replace_settings(proto::DnsSettings settings) {
  std::unique_lock lock(view_mu_);
  // The caller gets the previous settings back, for instance to compare them. Nothing is woken or
  // cleared here.
  std::swap(view_.settings, settings);
  return settings;
}

std::optional<AddressTranslation> ResolverShared::address_translation() const {
  std::shared_lock lock(view_mu_);
  if (!view_.network_map || !view_.adapter_ipv4_range) {
    return std::nullopt;
  }
  return AddressTranslation{view_.network_map->ranges.v4, *view_.adapter_ipv4_range};
}

ServersHealth ResolverShared::health() const {
  std::lock_guard lock(health_mu_);
  return health_;
}

bool ResolverShared::replace_settings_problem(std::optional<std::string> problem) {
  std::lock_guard lock(problem_mu_);
  // Compared before the move below, which would leave nothing to compare with.
  const bool changed = problem != settings_problem_;
  settings_problem_ = std::move(problem);
  return changed;
}

void ResolverShared::wake_resolver() {
  // The number serves as a counter: raising it gives those who watch it a change to see.
  wakeup_.set(wakeup_.current().value + 1);
}

std::shared_ptr<ResolverShared> new_resolver_shared(std::shared_ptr<UpstreamState> upstream) {
  base::Clock& clock = upstream->clock();
  return std::make_shared<ResolverShared>(std::move(upstream), clock);
}

NameRoute classify_name(const ResolverShared& shared, std::string_view name) {
  const std::uint64_t now_ms = shared.clock().unix_time_ms();
  return shared.read_view([&](const ResolverView& view) -> NameRoute {
    const std::string_view tld = proto::PRIVATE_TLD;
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
      if (std::optional<BehindTarget> behind =
              find_behind_target(*view.network_map, settings.records, name, now_ms)) {
        return std::move(*behind);
      }
    }
    // Reached when the map gave no answer. Ending here keeps names under the private TLD from
    // going to upstream servers.
    if (lies_under(name, tld)) {
      return OwnAnswer{NotFound{}};
    }
    std::optional<ChosenServers> chosen = choose_upstream_servers(settings, name);
    if (!chosen) {
      // With no server to ask, a name at or under a recorded one is still "not found"; any other
      // name reports the lack of a server.
      const bool recorded = std::ranges::any_of(
          settings.records, [&](const auto& record) { return is_at_or_under(name, record.name); });
      return recorded ? NameRoute(OwnAnswer{NotFound{}}) : NameRoute(NoServerRoute{});
    }
    const bool allowed = std::ranges::any_of(
        settings.allowed, [&](const std::string& never) { return is_at_or_under(name, never); });
    // Stands apart from the blocking test below, so an entry in settings.allowed does not let this
    // name through.
    if (chosen->for_all_names && name == BROWSER_CANARY_DOMAIN) {
      return OwnAnswer{NotFound{}};
    }
    if (!allowed && shared.blocked_names().name_is_blocked(name)) {
      return OwnAnswer{NotFound{}};
    }
    return UpstreamRoute{std::move(chosen->servers), chosen->for_all_names};
  });
}

} // namespace quorvel::network
