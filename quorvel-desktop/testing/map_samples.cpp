/*
 * Builds sample values in memory, with nothing started or looked up. Equal numbers give equal ids,
 * so a connection's ends match devices only when a test passes the same bytes to both.
 */
#include "quorvel/desktop/testing/map_samples.h"

#include <utility>

namespace quorvel::desktop::testing {

crypto::EndpointId sample_endpoint(std::uint8_t fill) {
  crypto::EndpointId::Array bytes;
  bytes.fill(fill);
  return crypto::EndpointId(bytes);
}

proto::Device sample_device(std::uint8_t id, std::string name, proto::DeviceKind kind,
                            bool online) {
  proto::Device made;
  made.id = sample_endpoint(id);
  made.name = std::move(name);
  made.kind = kind;
  made.online = online;
  return made;
}

proto::MapConnection sample_connection(std::uint8_t a, std::uint8_t b, proto::ConnectionId id,
                                       std::optional<std::string> relay,
                                       std::optional<std::uint32_t> rtt_ms) {
  proto::Half half;
  half.connection = id;
  half.other.value = proto::MapDeviceKind::Device{sample_endpoint(b)};
  // The choice rests on whether `relay` is present: an empty string still gives a relayed way, and
  // only nullopt a direct one.
  half.way = relay ? proto::Way{proto::Way::Relayed{*relay}} : proto::Way{proto::Way::Direct{}};
  half.rtt_ms = rtt_ms;
  return proto::MapConnection{.connection = id,
                              .a = sample_endpoint(a),
                              .b = {proto::MapDeviceKind::Device{sample_endpoint(b)}},
                              .from_a = proto::KeptHalf{.half = half}};
}

void hold_sample_session(AppState& state, std::vector<proto::Device> devices, bool admin) {
  // `devices` must hold at least one entry. The role is set before the copy, so `this_device` and
  // the list's first entry agree, and the move comes last because it empties `devices`.
  devices.front().role = admin ? proto::MemberRole::Admin : proto::MemberRole::Member;
  state.session.this_device = devices.front();
  state.session.devices = SharedList<proto::Device>(std::move(devices));
}

} // namespace quorvel::desktop::testing
