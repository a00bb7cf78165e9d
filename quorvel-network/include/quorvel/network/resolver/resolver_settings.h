#pragma once
// The network's DNS settings put in force, and the names this computer sends to the private
// resolver.
//
// Settings are checked against the network first: records and search domains under the
// private top-level label but outside the network's domain are dropped with a warning; settings
// that fail the checks are not used at all. A change of the settings empties the answer cache;
// a change of the servers for all names also resets their verdict and the upstream caches.

#include "quorvel/network/lists/block_list_task.h"
#include "quorvel/network/resolver/resolver_shared.h"

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/dns_settings.h"

#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::network {

inline constexpr std::string_view SETTINGS_NOT_USED =
    "The network’s DNS settings are not used: {}.";
inline constexpr std::string_view NAMES_NOT_USED =
    "Some of the network’s DNS names are not used: {}.";
inline constexpr std::string_view SETTINGS_CHANGED = "the DNS settings changed";
// With the name and the network's suffix.
inline constexpr std::string_view NOT_A_NAME_OF_THIS_NETWORK =
    "{} is not a name of this network: those end in {}";
// How many names `quorvel_net` takes for the adapter, and how many search domains.
inline constexpr std::size_t MAX_ADAPTER_NAMES = 64;
inline constexpr std::size_t MAX_ADAPTER_SUFFIXES = 6;
inline constexpr std::string_view ADAPTER_NAMES_LEFT_OUT =
    "{} of the network's DNS names are not given to this computer's name rules";

inline constexpr std::chrono::seconds FIRST_PROBE_PAUSE{2};
inline constexpr std::chrono::seconds LONGEST_PROBE_PAUSE{30};

struct CheckedSettings {
  proto::DnsSettings settings;
  std::vector<std::string> warnings;
};
// Drops the records and search domains under the private label outside the network's domain
// (`settings.domain`, else `fallback_label`), with one warning each (repeats in a row once),
// then runs the network's DNS-name checks. Fails with the checks' text.
base::Result<CheckedSettings> check_settings_names(proto::DnsSettings settings,
                                                   const mesh::Ranges& ranges,
                                                   std::string_view fallback_label);
// The settings without servers for all names when only the listed domains use the network's.
proto::DnsSettings effective_dns_settings(proto::DnsSettings settings);

// Puts `settings` in force (empty ones while there is no network map or they fail a check,
// warning once per problem); true when they differ from those before.
bool apply_dns_settings(ResolverShared& shared, const proto::DnsSettings& settings);

using AdapterNames = ip::NetRequest::Names;
// What the adapter's name rules get: every name while an exit is in use or the servers for all
// names answer (or are encrypted), else the domains and record names outside the private
// label, at most 64 and 6 search domains, names that are not in normal form left out.
AdapterNames adapter_names_for(const proto::DnsSettings& settings, bool answering,
                               bool exit_in_use);
// Puts `names` on `watch` when it differs; logs once how many names it left out.
void publish_adapter_names(base::WatchValue<AdapterNames>& watch,
                           const proto::DnsSettings& settings, bool answering, bool exit_in_use);

struct ResolverTaskInputs {
  std::optional<std::filesystem::path> state_folder;
  std::shared_ptr<ResolverShared> shared;
  // The network's settings with their revision, as the DNS settings watch keeps them.
  std::shared_ptr<const base::WatchValue<proto::DnsState>> dns_settings;
  // True while this computer takes the network's DNS settings.
  std::shared_ptr<const base::WatchValue<bool>> use_network_dns;
  std::shared_ptr<base::WatchValue<AdapterNames>> adapter_names;
  // Where the lists and the verdict go for the block-list task.
  std::shared_ptr<base::WatchValue<BlockListWish>> block_list_wish;
  // The pool of blocking work; with one, the task runs the block-list task beside it, which
  // ends with it.
  boost::asio::thread_pool* blocking = nullptr;
};

// Keeps the resolver in step with the settings and the verdict on the servers until one of
// the settings watches closes (or the task is stopped).
boost::asio::awaitable<base::Result<void>> run_resolver_task(ResolverTaskInputs inputs);

} // namespace quorvel::network
