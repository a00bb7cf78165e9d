#pragma once
// The administration requests that the app's pages send to the control plane: one page of the
// activity log, the network settings and update channel, join keys, the network's own relays,
// the company sign-in settings and the connection map.
//
// Each is one request and one expected kind of answer on a connection of its own
// (`request_once`): a refusal of the control plane fails as `ControlRefused` with its message,
// an answer of another kind fails with "unexpected response: " and the answer. Nothing is
// kept between calls and nothing is retried or logged here; calls may run at the same time.

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// Why a settings change was not applied by an older control plane, which ignores settings
// that it does not know and still answers.
inline constexpr std::string_view TOO_OLD_FOR_ACTIVITY_TEXT =
    "the control plane is too old to remove old activity; update it first";
inline constexpr std::string_view TOO_OLD_FOR_CONNECTION_MAP_TEXT =
    "the control plane is too old for the connection map; update it first";
inline constexpr std::string_view TOO_OLD_FOR_UPDATE_CHANNELS_TEXT =
    "the control plane is too old for update channels; update it first";

// The least time that `set_sign_in_settings` allows: the control plane checks the identity
// provider before it answers.
inline constexpr std::chrono::seconds SIGN_IN_SETTINGS_LIMIT{30};

// Where a request goes and how long it may take (`request_once`).
struct ControlTarget {
  MeshNode node;
  ControlPlaneAddress control;
  base::Clock::duration limit;
};

// The network's settings as a `Settings` answer gives them.
struct NetworkSettings {
  bool approve_devices = false;
  // 0 = no limit.
  std::uint64_t max_device_age_secs = 0;
  // 0 = for ever.
  std::uint32_t keep_activity_days = 0;
  proto::Reports reports;
  std::uint32_t map_size = 0;
  proto::UpdateChannel update_channel = proto::UpdateChannel::Dev;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

// A new join key of the control plane.
struct ControlJoinKey {
  std::string key;
  // A join ticket that carries the key; absent from a control plane that makes none.
  std::optional<std::string> ticket;

  friend bool operator==(const ControlJoinKey&, const ControlJoinKey&) = default;
};

// One page of the activity log for `query` (`QueryAudit`, answered `Audit`).
boost::asio::awaitable<base::Result<proto::AuditPage>>
query_control_audit_page(ControlTarget target, proto::AuditQuery query);

// Applies `change` (`ChangeSettings`, answered `Settings`) and gives the settings now in force.
// Then checks, in this order, that the control plane applied what it was asked for: a
// `keep_activity_days` that came back different fails with TOO_OLD_FOR_ACTIVITY_TEXT; any of
// `reports`, `reports_log` and `map_size` set while the answer's `map_size` is 0 fails with
// TOO_OLD_FOR_CONNECTION_MAP_TEXT; an `update_channel` set while the answer has none fails
// with TOO_OLD_FOR_UPDATE_CHANNELS_TEXT (all of kind Unsupported). What the control plane did
// understand is changed already when one of these comes back. An answer without an update
// channel reads as `Dev`, without reports as both off.
boost::asio::awaitable<base::Result<NetworkSettings>>
change_network_settings(ControlTarget target, proto::SettingsChange change);

// Changes the update channel alone and gives the one now in force; fails as
// `change_network_settings`.
boost::asio::awaitable<base::Result<proto::UpdateChannel>>
change_update_channel(ControlTarget target, proto::UpdateChannel channel);

// A join key on `terms` (`CreateJoinKey`, answered `JoinKey`).
boost::asio::awaitable<base::Result<ControlJoinKey>>
ask_control_for_join_key(ControlTarget target, proto::ControlRequest::CreateJoinKey terms);

// The network's own relays: read them (`Relays`) without `change`, else set them (`SetRelays`;
// an empty list goes back to the control plane's relays). Answered `Relays`. A refusal, such
// as devices too old for the new relays while `force` is off, comes as `ControlRefused`.
boost::asio::awaitable<base::Result<proto::NetworkRelays>>
get_or_set_network_relays(ControlTarget target,
                          std::optional<proto::ControlRequest::SetRelays> change);

// The network's company sign-in settings, none when it has none (`Sso`).
boost::asio::awaitable<base::Result<std::optional<proto::SsoSettings>>>
ask_sign_in_settings(ControlTarget target);
// The whole `Sso` answer: the settings and the sign-in ticket that people open.
boost::asio::awaitable<base::Result<proto::ControlReply::Sso>>
ask_company_sign_in(ControlTarget target);

// Sets the company sign-in settings, or turns company sign-in off with none (`SetSso`), and
// gives those in force. Allows at least SIGN_IN_SETTINGS_LIMIT whatever the target's limit.
boost::asio::awaitable<base::Result<std::optional<proto::SsoSettings>>>
set_sign_in_settings(ControlTarget target, std::optional<proto::SsoSettings> settings);

// Revokes the control plane's join key with the public id `key` (`RevokeKey`, answered
// `KeyRevoked`).
boost::asio::awaitable<base::Result<void>> revoke_control_join_key(ControlTarget target,
                                                                   std::string key);

// The connection map (`ConnectionMap`).
boost::asio::awaitable<base::Result<proto::ConnectionMap>> ask_connection_map(ControlTarget target);

// The result of the two sign-in operations from their answer: an `Sso` answer's settings, a
// `ControlRefused` failure for `Error`, "unexpected response: " for anything else.
base::Result<std::optional<proto::SsoSettings>>
take_sign_in_settings_answer(proto::ControlReply answer);

// The checks of `change_network_settings` on an answer to `change`, and the settings it gives.
base::Result<NetworkSettings> settings_applied(const proto::SettingsChange& change,
                                               const proto::ControlReply::Settings& answer);

} // namespace quorvel::mesh
