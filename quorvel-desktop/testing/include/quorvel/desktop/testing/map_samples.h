#pragma once
// The devices, machines and connections that the map's tests and its gallery draw: ids made of
// one repeated byte, so a test names a node by a small number, and connections reported by one
// side, direct or through a relay.

#include "quorvel/desktop/app_state/app_state.h"

#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::testing {

// The id whose every byte is `fill`.
crypto::EndpointId sample_endpoint(std::uint8_t fill);

// A device or machine of id `sample_endpoint(id)`.
proto::Device sample_device(std::uint8_t id, std::string name, proto::DeviceKind kind, bool online);

// The connection `id` between device `a` and device `b` as `a` reported it: direct, or through
// `relay`; with `rtt_ms` as its round trip when given.
proto::MapConnection sample_connection(std::uint8_t a, std::uint8_t b, proto::ConnectionId id,
                                       std::optional<std::string> relay = std::nullopt,
                                       std::optional<std::uint32_t> rtt_ms = std::nullopt);

// The session of `state` holds `devices`, the first of them this computer, an admin's device or
// a member's.
void hold_sample_session(AppState& state, std::vector<proto::Device> devices, bool admin);

} // namespace quorvel::desktop::testing
