#pragma once
// The update plan of the network's devices: for every device that can be asked, which version it
// runs, how its own update stands, the newest release of its platform and whether it can be
// asked to update. Changes nothing on any device.
//
//     1 the control plane's device list (its failure is the plan's)
//     2 the listed devices' addresses into the node's lookup
//     3 the askable devices (and, when asked for, only the wanted ones)
//     4 the newest release per target in PLATFORM_TARGETS order, for the targets the devices
//       have, from the client's release cache or the update service; the first failed lookup
//       is the plan's text and ends the lookups
//     5 Status of every kept device
//     6 one row per kept device, in list order

#include "quorvel/mesh/versions/device_asks.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The platform targets of releases, in the order their newest releases are looked up.
inline constexpr std::array<std::string_view, 3> PLATFORM_TARGETS{"windows-x86_64", "macos",
                                                                  "linux-x86_64"};

// The release target of a device's system and architecture; none for a pair without releases.
std::optional<std::string> platform_target(std::string_view os, std::string_view arch);

// Active, and for a person's device: neither the network service's ("-network") nor the
// command-line tool's ("-cli") device, and seen at least once or online now.
bool is_askable_device(const proto::Device& device);

// Keeps, in place and in order, the askable devices, and with `wanted` only those whose key is in
// it.
void keep_listed_askable_devices(std::vector<proto::Device>& devices,
                                 const std::optional<std::vector<std::string>>& wanted);

// The build number of a version text such as "0.5.0-beta (build 314)": the decimal number after
// the first "(build " up to the text's closing ")", with at most one leading "+".
std::optional<std::uint64_t> build_number_of(std::string_view version);

struct DeviceUpdateRow {
  std::string key;
  std::string name;
  std::string os;
  std::string hostname;
  // What the device answered, else the version in its record.
  std::string version;
  std::optional<std::string> owner;
  // "0.5.1 (build 320)": the newest release of the device's target.
  std::optional<std::string> newest;
  // Why asking the device failed, with the causes.
  std::optional<std::string> error;
  std::optional<proto::UpdateStatus> status;
  proto::DeviceKind kind = proto::DeviceKind::Agent;
  bool online = false;
  bool can_update = false;
  bool is_this_device = false;

  friend bool operator==(const DeviceUpdateRow&, const DeviceUpdateRow&) = default;
};

struct UpdatePlan {
  std::vector<DeviceUpdateRow> rows;
  // The failure of the first release lookup that failed, with its causes.
  std::optional<std::string> release_error;
};

// The newest release of each target for which one is known.
using NewestReleases = std::map<std::string, NewestRelease, std::less<>>;

struct ReleaseLookups {
  NewestReleases newest;
  std::optional<std::string> error;
};

// One target's lookup at the update service: none offered, the release, or the failure.
using ReleaseLookup =
    std::function<boost::asio::awaitable<base::Result<std::optional<NewestRelease>>>(std::string)>;

// Step 4 for the targets of `devices`, through `cache` on `clock`; `lookup` asks the service.
boost::asio::awaitable<ReleaseLookups>
newest_releases_for(const std::vector<proto::Device>& devices, ReleaseCache& cache,
                    base::Clock& clock, ReleaseLookup lookup);

// Step 6.
std::vector<DeviceUpdateRow> build_update_rows(const std::vector<proto::Device>& kept,
                                               const CollectedAnswers& answers,
                                               const NewestReleases& newest,
                                               const crypto::EndpointId& this_device);

// The whole plan; fails only as the device list does. `wanted` holds device keys.
boost::asio::awaitable<base::Result<UpdatePlan>>
plan_device_updates(std::shared_ptr<const VersionClient> client,
                    std::optional<std::vector<std::string>> wanted);

} // namespace quorvel::mesh
