// Reads arbitrary bytes as a connection map and builds the map's model from it, as an admin's
// app does, twice a second apart. Nothing crashes; every link joins shown ends under a key of
// its own, and the relay column is never empty, own relays first.

#include "quorvel/desktop/map/map_model.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/connection_map.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::desktop;
  proto::Reader reader(base::ByteView(data, size));
  proto::ConnectionMap map;
  if (!proto::decode_value(reader, map)) {
    return 0;
  }
  std::vector<proto::Device> devices;
  for (const proto::MapDevice& listed : map.devices) {
    proto::Device device;
    device.id = listed.id;
    device.name = listed.name;
    device.kind = listed.kind;
    device.online = listed.online;
    devices.push_back(std::move(device));
  }
  proto::Device own;
  own.kind = proto::DeviceKind::Client;
  own.role = proto::MemberRole::Admin;
  if (!devices.empty()) {
    own = devices.front();
  }
  const MapSessionView session{.devices = devices, .own = &own, .admin = true};
  const MapNodeLists lists = build_node_lists(session, false);
  // The halves the map holds stand for this device's own.
  std::vector<proto::Half> halves;
  for (const proto::MapConnection& connection : map.connections) {
    if (connection.from_a) {
      halves.push_back(connection.from_a->half);
    }
  }
  MapModel model;
  const MapInstant start{std::chrono::hours(1)};
  for (const MapInstant now : {start, start + std::chrono::milliseconds(500)}) {
    rebuild_map_model(model, session, lists,
                      MapSources{.map = &map, .own_halves = halves, .control_links = true}, now);
    std::unordered_set<std::string> keys;
    for (const MapLink& link : model.links) {
      const bool ends_shown =
          lists.shown.contains(link.a) && (!link.b.device || lists.shown.contains(*link.b.device));
      if (!ends_shown || !keys.insert(link.key).second || link.relayed != link.relay.has_value() ||
          link.up_rate < 0 || link.down_rate < 0) {
        std::abort();
      }
      (void)link_is_sending(link, now);
    }
    if (model.relays.empty()) {
      std::abort();
    }
    for (std::size_t i = 1; i < model.relays.size(); ++i) {
      if (model.relays[i].own && !model.relays[i - 1].own) {
        std::abort();
      }
    }
  }
  return 0;
}
