#pragma once
// An admin device reads and changes its network's settings with one request in which every
// field is optional; a request without any field only reads them.
//
// The range checks come first, so a bad retention or map size changes nothing. Then, each
// finishing its own store work before the next begins (a later failure leaves the earlier
// steps applied and recorded):
//
//     approval, age limit, reports   "changed settings: " + describe_network_settings,
//                                    announced
//     retention                      recorded by the store when it changed
//     map size                       "changed settings: the connection map shows ..." when it
//                                    changed
//     update channel                 "changed settings: devices install builds ..." when it
//                                    changed
//
// The reply carries the stored settings with the connection reports in effect (those of the
// signed rules when the network has them).

#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

// The shortest device age limit other than none.
inline constexpr std::uint64_t MIN_DEVICE_AGE_SECS = 3600;

// Filled with MIN_KEEP_ACTIVITY_DAYS.
inline constexpr std::string_view KEEP_ACTIVITY_REFUSED =
    "activity is kept forever, or for {} days to 100 years";
// Filled with MAX_MAP_SIZE.
inline constexpr std::string_view MAP_SIZE_REFUSED =
    "the connection map shows the whole network up to 1 to {} devices";
inline constexpr std::string_view DEVICE_AGE_TOO_SHORT =
    "the device age limit must be at least an hour";
inline constexpr std::string_view OWN_ACCESS_WOULD_END =
    "this device is older than that and would lose its own access; sign in on it again (or use "
    "a new invite) first";

inline constexpr std::string_view SETTINGS_CHANGED_LOG = "settings changed";
inline constexpr std::string_view RETENTION_SET_LOG = "activity retention set";
inline constexpr std::string_view MAP_SIZE_SET_LOG = "map size set";
inline constexpr std::string_view CHANNEL_SET_LOG = "update channel set";

// Followed by describe_network_settings.
inline constexpr std::string_view SETTINGS_CHANGED = "changed settings: {}";
inline constexpr std::string_view MAP_SIZE_CHANGED =
    "changed settings: the connection map shows the whole network up to {} devices";
inline constexpr std::string_view CHANNEL_CHANGED =
    "changed settings: devices install builds from the {} channel";

// The words of a settings change: whether new devices need approval, whether and when devices
// expire (describe_duration), and whether devices report their connections, with or without a
// log, joined by ", ". Retention, map size and channel have texts of their own.
std::string describe_network_settings(const NetworkSettings& settings);

// The parts of the running control plane that the settings requests use.
struct SettingsRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_change_settings(SettingsRequestParts parts, crypto::EndpointId peer,
                       proto::ControlRequest request);

} // namespace quorvel::control
