#pragma once
// Changing a network's settings as an admin so that the control plane and the signed rules
// both stay right. The control plane keeps every setting; when the rules are signed, the
// signed document carries the device age limit, `approve_devices` and the reports switches,
// and for those the document is the authority:
//
//     change sets no signed field      `ChangeSettings` alone; on a signed network the signed
//     (also the empty change that      fields of the answer are read from a draft of the
//     reads the settings)              rules, when this admin's device has the people list
//     change sets a signed field       a signed change first (`check_device_age_limit`), then
//                                      `ChangeSettings` with the signed fields left out; on
//                                      a network without signed rules `ChangeSettings` alone
//
// The settings given back are the control plane's answer with the signed fields taken from
// the document.

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace quorvel::mesh {

// The shortest device age limit but none (0).
inline constexpr std::uint64_t MIN_DEVICE_AGE_LIMIT_SECS = 3600;

inline constexpr std::string_view DEVICE_AGE_LIMIT_TOO_SHORT =
    "the device age limit must be at least an hour";
inline constexpr std::string_view DEVICE_TOO_OLD_FOR_LIMIT =
    "this device is older than that and would lose its own access; sign in on it again (or use "
    "a new invite) first";

// The settings that a signed document carries.
struct SignedSettings {
  proto::BasicSettings settings;
  proto::Reports reports;

  friend bool operator==(const SignedSettings&, const SignedSettings&) = default;
};

// Whether `change` sets a setting that the signed document carries.
bool touches_signed_settings(const proto::SettingsChange& change);

// The change step of a signed settings change: a device age limit from 1 to 3599 seconds fails
// with `DEVICE_AGE_LIMIT_TOO_SHORT`, one that would end the drafting device's own membership at
// the draft's time with `DEVICE_TOO_OLD_FOR_LIMIT` (both kind InvalidInput); otherwise the
// signed fields that `change` sets replace the document's, and the document's signed settings
// are given.
base::Result<SignedSettings> check_device_age_limit(RulesDraft& draft,
                                                    const proto::SettingsChange& change);

// Applies `change` (see above), each exchange with the control plane bounded by `limit`, and
// gives the settings now in force. `asker.key` must be set. Fails, unchanged, with the failures
// of bringing the rules current and of the draft, of the signed change (then before
// `ChangeSettings` is sent) and of `change_network_settings` (after a signed change was taken,
// the signed settings have changed then and the control plane's have not).
boost::asio::awaitable<base::Result<NetworkSettings>>
change_settings_as_admin(proto::SettingsChange change, RulesAsker asker,
                         base::Clock::duration limit);

} // namespace quorvel::mesh
