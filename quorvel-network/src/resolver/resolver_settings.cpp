/*
 * Keeps the resolver in step with the network's DNS settings. A loop reads the watched settings,
 * checks them and stores them in ResolverShared, then publishes the block-list wish and the names
 * the adapter should send here. While the servers for all names are not answering or are failing,
 * it also probes them with growing pauses. Each pass works from the stored view, so settings must
 * be applied before anything is published from them. The block-list task, when there is one, races
 * with this loop and ends with it.
 */
#include "quorvel/network/resolver/resolver_settings.h"

#include "quorvel/network/resolver/answering.h"
#include "quorvel/network/resolver/servers_health.h"

#include "quorvel/mesh/rules/draft/dns_draft_check.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace quorvel::network {
namespace {

using boost::asio::experimental::awaitable_operators::operator||;

base::log::Logger names_log() {
  return base::log::Logger(std::string(NAMES_LOG_TARGET));
}

// At or under the private top-level label, which a name must be at least that long to be.
bool under_private_label(std::string_view name) {
  return is_at_or_under(name, proto::PRIVATE_TLD);
}

// The failure of whichever wait ended, which is only ever a stop.
template <class Variant> std::optional<base::Error> first_error(const Variant& ended) {
  // A successful result means that a watched value changed or the pause ran out, so there is
  // nothing to pass on.
  return std::visit(
      [](const auto& result) -> std::optional<base::Error> {
        if (result) {
          return std::nullopt;
        }
        return result.error();
      },
      ended);
}

// A name that cannot be normalised at all counts as not in normal form.
bool is_in_normal_form(const std::string& name) {
  base::Result<std::string> normal = proto::normalize_dns_name(name);
  return normal && *normal == name;
}

} // namespace

// Names under the private label but outside this network's own suffix are dropped with a warning
// instead of failing the whole settings. With the label "home", a record for "nas.home" under the
// private label stays, one for "nas.work" goes, and "example.com" is not touched. The bare private
// label counts as outside too.
base::Result<CheckedSettings> check_settings_names(proto::DnsSettings settings,
                                                   const mesh::Ranges& ranges,
                                                   std::string_view fallback_label) {
  const std::string label = settings.domain ? *settings.domain : std::string(fallback_label);
  const std::string suffix = label + "." + std::string(proto::PRIVATE_TLD);
  std::vector<std::string> warnings;
  auto outside = [&](const std::string& name) {
    return under_private_label(name) && !is_at_or_under(name, suffix);
  };
  // Warnings are gathered before the erasing below, which removes the names they quote.
  for (const proto::DnsRecord& record : settings.records) {
    if (outside(record.name)) {
      warnings.push_back(base::refusal_text(NOT_A_NAME_OF_THIS_NETWORK, record.name, suffix));
    }
  }
  for (const std::string& search : settings.search) {
    if (outside(search)) {
      warnings.push_back(base::refusal_text(NOT_A_NAME_OF_THIS_NETWORK, search, suffix));
    }
  }
  std::erase_if(settings.records,
                [&](const proto::DnsRecord& record) { return outside(record.name); });
  std::erase_if(settings.search, outside);
  // Drops repeats that stand next to each other, as when several records in a row carry the same
  // name.
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  // Runs on what is left, so a dropped name cannot make the check fail. If it does fail, the
  // warnings are given up along with the settings.
  if (auto checked = mesh::check_dns_names_for_draft(settings, ranges, fallback_label); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return CheckedSettings{std::move(settings), std::move(warnings)};
}

// Clears only the servers for all names. Those of single domains stay, so names outside these
// domains find no server in choose_upstream_servers.
proto::DnsSettings effective_dns_settings(proto::DnsSettings settings) {
  if (settings.only_listed) {
    settings.servers.clear();
  }
  return settings;
}

// Returns whether the stored settings changed, which the loop takes as the sign to start its probe
// pauses afresh. Without a network map, or when the settings are refused, empty settings are
// stored in place of the earlier ones. Dropped names are a lesser problem: the remaining settings
// are still used.
bool apply_dns_settings(ResolverShared& shared, const proto::DnsSettings& settings) {
  std::optional<std::string> problem;
  proto::DnsSettings effective = shared.read_view([&](const ResolverView& view) {
    if (!view.network_map) {
      return proto::DnsSettings{};
    }
    base::Result<proto::DnsSettings> valid = proto::validate_dns_settings(settings);
    base::Result<CheckedSettings> checked =
        valid ? check_settings_names(
                    std::move(*valid),
                    mesh::Ranges{view.network_map->ranges.v4, view.network_map->ranges.v6},
                    view.network_map->label)
              : std::unexpected(std::move(valid.error()));
    if (!checked) {
      problem = base::refusal_text(SETTINGS_NOT_USED, checked.error().message());
      return proto::DnsSettings{};
    }
    if (!checked->warnings.empty()) {
      problem =
          base::refusal_text(NAMES_NOT_USED, fmt::format("{}", fmt::join(checked->warnings, "; ")));
    }
    return effective_dns_settings(std::move(checked->settings));
  });
  // Copied because the problem itself is moved into the change below, while the text is still
  // needed for the log.
  const std::optional<std::string> logged = problem;
  const ResolverChanged changed = shared.apply(ResolverChange{
      ResolverChange::Settings{effective, std::move(problem), shared.clock().now()}});
  // The loop applies the same settings again on each wake-up, so the warning is logged only when
  // the problem differs from the stored one.
  if (changed.problem_changed && logged) {
    names_log().warn("{}", *logged);
  }
  if (!changed.changed) {
    return false;
  }
  names_log().info("{}", SETTINGS_CHANGED);
  // Cached answers may rest on the old records or servers. The upstream caches depend on the
  // servers for all names here, so they are cleared only when those differ.
  shared.answer_cache().clear();
  if (changed.servers_changed) {
    shared.upstream()->clear_caches();
  }
  return true;
}

// All names go to the resolver when an exit is in use, or when there are servers for all names
// that answer or are set as encrypted. If unencrypted servers stop answering and no exit is in
// use, the list shrinks to the domains with their own servers and the recorded names outside the
// private label.
AdapterNames adapter_names_for(const proto::DnsSettings& settings, bool answering,
                               bool exit_in_use) {
  AdapterNames names;
  // Through an exit every name goes to the resolver, which asks the exit's name server when
  // the network has none for all names.
  names.all = exit_in_use || (!settings.servers.empty() && (answering || settings.encrypted));
  if (!names.all) {
    for (const proto::DomainServers& domain : settings.domains) {
      names.names.push_back(domain.domain);
    }
    for (const proto::DnsRecord& record : settings.records) {
      if (!under_private_label(record.name)) {
        names.names.push_back(record.name);
      }
    }
    // A domain entry and a record, or several records, may carry the same name. Sorting brings
    // them together for unique, and makes the list independent of the order in the settings.
    std::ranges::sort(names.names);
    names.names.erase(std::unique(names.names.begin(), names.names.end()), names.names.end());
  }
  for (const std::string& suffix : settings.search) {
    // With an entry for "corp.example.com", the suffix "eu.corp.example.com" is kept but
    // "example.com" is not, unless all names come here.
    const bool own = names.all || under_private_label(suffix) ||
                     std::ranges::any_of(settings.domains, [&](const auto& domain) {
                       return is_at_or_under(suffix, domain.domain);
                     });
    if (own) {
      names.search.push_back(suffix);
    }
  }
  return names;
}

void publish_adapter_names(base::WatchValue<AdapterNames>& watch,
                           const proto::DnsSettings& settings, bool answering, bool exit_in_use) {
  AdapterNames names = adapter_names_for(settings, answering, exit_in_use);
  // The network helper ends the session of a caller that sends more names or search domains
  // than it takes, or a name not in normal form; the resolver still answers those names.
  const std::size_t before = names.names.size() + names.search.size();
  // Filtering comes before the limits, so that a name that cannot be sent does not take the place
  // of one that can. As the names are sorted, the limit cuts off the last ones in order.
  std::erase_if(names.names, [](const std::string& name) { return !is_in_normal_form(name); });
  std::erase_if(names.search, [](const std::string& name) { return !is_in_normal_form(name); });
  if (names.names.size() > MAX_ADAPTER_NAMES) {
    names.names.resize(MAX_ADAPTER_NAMES);
  }
  if (names.search.size() > MAX_ADAPTER_SUFFIXES) {
    names.search.resize(MAX_ADAPTER_SUFFIXES);
  }
  const std::size_t left_out = before - names.names.size() - names.search.size();
  // Equal lists return before the warning, so names left out are reported only when something new
  // is published.
  if (watch.current().value == names) {
    return;
  }
  if (left_out > 0) {
    names_log().warn(fmt::runtime(ADAPTER_NAMES_LEFT_OUT), left_out);
  }
  watch.set(std::move(names));
}

namespace {

boost::asio::awaitable<base::Result<void>> keep_resolver_in_step(ResolverTaskInputs& inputs) {
  ResolverShared& shared = *inputs.shared;
  base::Clock& clock = shared.clock();
  std::chrono::seconds back_off = FIRST_PROBE_PAUSE;
  for (;;) {
    // The versions are noted before any work is done. A change that arrives during this pass then
    // ends the wait below at once instead of being missed.
    const auto settings_seen = inputs.dns_settings->current();
    const auto use_seen = inputs.use_network_dns->current();
    const auto wakeup_seen = shared.resolver_wakeup().current();
    if (settings_seen.closed || use_seen.closed) {
      co_return base::Result<void>{};
    }
    // Turning the network's DNS off is handled as empty settings, so it takes the same path as any
    // other change.
    const proto::DnsSettings wanted =
        use_seen.value ? settings_seen.value.settings : proto::DnsSettings{};
    if (apply_dns_settings(shared, wanted)) {
      back_off = FIRST_PROBE_PAUSE;
    }
    const ServersHealth health = shared.health();
    if (health.answering) {
      back_off = FIRST_PROBE_PAUSE;
    }
    const std::shared_ptr<const ResolverView> view = shared.view();
    const BlockListWish wish{view->settings.lists, health.answering};
    if (inputs.block_list_wish->current().value != wish) {
      inputs.block_list_wish->set(wish);
    }
    publish_adapter_names(*inputs.adapter_names, view->settings, health.answering,
                          view->exit_dns.has_value());

    // Only servers for all names are probed. Once they answer and are not failing, the loop just
    // waits for a change.
    const bool probe_allowed =
        !view->settings.servers.empty() && (!health.answering || health.failing);
    auto changes = inputs.dns_settings->changed_since(settings_seen.version) ||
                   inputs.use_network_dns->changed_since(use_seen.version) ||
                   shared.resolver_wakeup().changed_since(wakeup_seen.version);
    if (!probe_allowed) {
      auto got = co_await std::move(changes);
      if (std::optional<base::Error> stopped = first_error(got)) {
        co_return std::unexpected(std::move(*stopped));
      }
      continue;
    }
    auto probe_and_pause = [&]() -> boost::asio::awaitable<base::Result<void>> {
      // A verdict that flips the state wakes the resolver, which ends this race during the pause,
      // so the new state is acted on without waiting it out.
      const bool verdict = co_await probe_network_servers(inputs.shared);
      set_servers_verdict(shared, verdict);
      co_return co_await clock.wait_for(back_off);
    };
    auto got = co_await (std::move(changes) || probe_and_pause());
    if (std::optional<base::Error> stopped = first_error(got)) {
      co_return std::unexpected(std::move(*stopped));
    }
    // Indexes 0 to 2 are the three watches and 3 is the finished pause. Only a full pause doubles
    // the next one, up to LONGEST_PROBE_PAUSE.
    if (got.index() == 3) {
      back_off = std::min(back_off * 2, LONGEST_PROBE_PAUSE);
    }
  }
}

} // namespace

boost::asio::awaitable<base::Result<void>> run_resolver_task(ResolverTaskInputs inputs) {
  // Without a pool for blocking work no block-list task is started. The loop takes the inputs by
  // reference, which holds because they live in this coroutine until it ends.
  if (inputs.blocking == nullptr) {
    co_return co_await keep_resolver_in_step(inputs);
  }
  std::shared_ptr<ResolverShared> shared = inputs.shared;
  BlockListTaskInputs lists{
      inputs.state_folder,
      &shared->blocked_names(),
      inputs.block_list_wish,
      [shared](std::string host) { return resolve_host_name(shared, std::move(host)); },
      shared->upstream() ? shared->upstream()->tls() : nullptr,
      inputs.blocking,
      &shared->clock()};
  // The block-list task ends with this one: the loser of the race is stopped.
  auto ended = co_await (keep_resolver_in_step(inputs) || run_block_list_task(std::move(lists)));
  co_return std::visit([](auto& result) { return std::move(result); }, ended);
}

} // namespace quorvel::network
