#pragma once
// Making networks and changing their settings, and a network's DNS settings in the store.
//
// A network's approval of devices, age limit of people's devices, reports and DNS settings are
// the signed rules' business once they are signed (`SIGNED_RULES_REFUSAL`); how long activity
// is kept, the map size and the network's own relays stay the control plane's.
//
// `networks.dns` keeps the DNS settings as JSON (NULL: the defaults) and `dns_revision` counts
// every write of them, also of unchanged settings.

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/networks/store/default_policy.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/store/random_hex.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_signing.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/dns_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t MAX_NETWORK_NAME_BYTES = 64;
inline constexpr std::string_view NETWORK_NAME_LENGTH = "network name must be 1-64 characters";
// Filled with the trimmed name.
inline constexpr std::string_view NETWORK_NAME_TAKEN = "a network named {} already exists";

inline constexpr std::uint32_t MAX_MAP_SIZE = 1000;
// Filled with MAX_MAP_SIZE.
inline constexpr std::string_view MAP_SIZE_RANGE =
    "the map shows the whole network up to 1 to {} devices";

inline constexpr std::uint32_t MIN_KEEP_ACTIVITY_DAYS = 30;
inline constexpr std::uint32_t MAX_KEEP_ACTIVITY_DAYS = 36500;
// Filled with the two bounds.
inline constexpr std::string_view KEEP_ACTIVITY_RANGE =
    "activity is kept forever, or for {} to {} days";
// The control plane's records of a change of how long activity is kept.
inline constexpr std::string_view ACTIVITY_KEPT_FOR_DAYS =
    "changed settings: activity is kept for {} days, older records are removed";
inline constexpr std::string_view ACTIVITY_KEPT_FOREVER =
    "changed settings: activity is kept forever";

// Followed by the JSON reader's message.
inline constexpr std::string_view DNS_SETTINGS_DAMAGED_PREFIX =
    "the stored DNS settings are damaged: ";

// Makes a network named `name` (trimmed) with a new id of 16 hex digits, the update channel
// stable, new address ranges and the policy's first rule; with `domain` (checked by
// `proto::normalize_domain_label`) also the default DNS settings under that domain, at revision 1.
// All of it commits or none. Returns the id. Refusals (`Invalid`): `NETWORK_NAME_LENGTH` for a
// name of 0 or more than 64 bytes, the domain check's text, `NETWORK_NAME_TAKEN`; "no
// randomness: ..." when `random` fails; else `Db`.
base::Result<std::string> create_network(Store& store, std::string_view name, DefaultPolicy policy,
                                         const std::optional<std::string>& domain,
                                         std::uint64_t now_ms,
                                         const RandomSource& random = system_random());

// The settings that `update_network_settings` changes; a missing value keeps the stored one.
struct NetworkSettingsChange {
  std::optional<bool> approve_devices;
  std::optional<std::uint64_t> max_device_age_secs;
  std::optional<bool> reports;
  std::optional<bool> reports_log;
};

// Changes the network's settings and removes the connection data that its new reports setting
// no longer allows, in one transaction; the settings as they read afterwards. Refuses signed
// rules; a missing network is the database's "no rows" error.
base::Result<NetworkSettings> update_network_settings(Store& store, std::string_view network,
                                                      const NetworkSettingsChange& change);

// Sets how many devices the connection map shows whole; the settings afterwards. `Invalid`
// `MAP_SIZE_RANGE` outside 1 to 1000, `NotFound` "network ID".
base::Result<NetworkSettings> set_map_size(Store& store, std::string_view network,
                                           std::uint32_t size);

// Sets the channel from which the network's devices install builds. `NotFound` "network ID".
base::Result<void> set_update_channel(Store& store, std::string_view network,
                                      proto::UpdateChannel channel);

// Sets how many days the network keeps activity (0: forever) and, when that changes, records
// the change (naming `acting` when a device asked, signed by `signer` when given) and removes
// what is now too old, all in one transaction; the settings afterwards. `Invalid`
// `KEEP_ACTIVITY_RANGE` for other than 0 or 30 to 36500, `NotFound` "network ID", or the
// failures of the record and of the removal, and then nothing changes.
base::Result<NetworkSettings> set_keep_activity_days(Store& store, std::string_view network,
                                                     std::uint32_t days,
                                                     const proto::Device* acting,
                                                     std::uint64_t now_ms,
                                                     const mesh::SigningKeys* signer);

struct StoredDnsSettings {
  proto::DnsSettings settings;
  std::uint64_t revision = 0;

  friend bool operator==(const StoredDnsSettings&, const StoredDnsSettings&) = default;
};

// The network's DNS settings: the defaults while none were written. `Invalid`
// "the stored DNS settings are damaged: ..." for JSON that does not read; a missing network
// is the database's "no rows" error.
base::Result<StoredDnsSettings> get_dns_settings(Store& store, std::string_view network);

// Writes the network's DNS settings and moves its revision on by one. Refuses signed rules;
// `Invalid` with the JSON writer's message; `NotFound` "network ID".
base::Result<void> set_dns_settings(Store& store, std::string_view network,
                                    const proto::DnsSettings& settings);

// The JSON text in which `networks.dns` keeps `settings`; `Invalid` with the writer's message
// (a text that is not UTF-8).
base::Result<std::string> dns_settings_to_json(const proto::DnsSettings& settings);

// The domain label of a new network: the label of `name` (its part before an "@"), cut so that
// a dash and the first four letters or digits of `id` ("0000" without any) follow within 63
// bytes; "network" stands in for an empty base.
std::string make_network_name(std::string_view name, std::string_view id);

namespace detail {
class SqliteConnection;
// `create_network` inside the caller's transaction.
base::Result<std::string> create_network(SqliteConnection& conn, std::string_view name,
                                         DefaultPolicy policy,
                                         const std::optional<std::string>& domain,
                                         std::uint64_t now_ms, const RandomSource& random);
// The write of `set_dns_settings` without its refusal of signed rules.
base::Result<void> write_dns_settings(SqliteConnection& conn, std::string_view network,
                                      const proto::DnsSettings& settings);
} // namespace detail

} // namespace quorvel::control
