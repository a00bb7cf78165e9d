#pragma once
// What the connection map draws: the machines and devices shown, the links between them with
// their live rates, the relays and each shown device's home relay. The node lists are taken
// every frame; the links come from the control plane's map (on an admin's device) and from
// this device's own live halves, rebuilt at most twice a second. A link's rates are the growth
// of its totals between two samples at least 0.4 s apart, kept in two caches of the page.
// Window thread only.

#include "quorvel/desktop/page_parts/map_selection_panel.h"

#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_watch_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view PLACEHOLDER_RELAY_NAME = "Encrypted Relays";
// How long a link stays sending after it last moved: its own links are sampled often, the
// control plane's only as often as devices report.
inline constexpr std::chrono::seconds OWN_LINK_WINDOW{6};
inline constexpr std::chrono::seconds REPORTED_LINK_WINDOW{65};
// Samples closer together than this give no rate.
inline constexpr std::chrono::milliseconds LEAST_SAMPLE_GAP{400};
// Growth of a direction's bytes above this counts as moving.
inline constexpr std::uint64_t MOVED_ABOVE_BYTES = 63;
// A link not seen by any rebuild for this long leaves the caches.
inline constexpr std::chrono::seconds FORGET_UNSEEN_LINK_AFTER{65};

using MapInstant = base::Clock::time_point;

// One connection drawn on the map: from end `a` (always a device) to end `b`, "up" is a to b.
struct MapLink {
  std::string key;
  crypto::EndpointId a;
  // A device, or the control plane; the name is left to whoever shows it.
  MapEnd b;
  // The relay that carries the link, reduced; only for a relayed way.
  std::optional<std::string> relay;
  std::optional<std::uint32_t> rtt_ms;
  double up_rate = 0;
  double down_rate = 0;
  std::uint64_t up_packets = 0;
  std::uint64_t down_packets = 0;
  std::optional<MapInstant> last_active;
  std::uint64_t up_bytes_total = 0;
  std::uint64_t down_bytes_total = 0;
  std::uint64_t up_packets_total = 0;
  std::uint64_t down_packets_total = 0;
  // Seen among this device's own live connections.
  bool local = false;
  bool relayed = false;
};

// The four totals of a link when it was last sampled.
struct LinkSample {
  std::uint64_t up_bytes = 0;
  std::uint64_t down_bytes = 0;
  std::uint64_t up_packets = 0;
  std::uint64_t down_packets = 0;
  MapInstant at;
};

struct LinkActivity {
  double up_rate = 0;
  double down_rate = 0;
  std::uint64_t up_packets = 0;
  std::uint64_t down_packets = 0;
  std::optional<MapInstant> last_active;
  // The last rebuild that saw the link, so that links gone for good leave both caches.
  MapInstant seen;
};

// The model the page keeps and rebuilds.
struct MapModel {
  std::vector<MapLink> links;
  // Never empty after a rebuild: without relays it holds the placeholder.
  std::vector<MapRelay> relays;
  std::unordered_map<crypto::EndpointId, std::string> home_relay_of;
  std::unordered_map<std::string, LinkSample> link_samples;
  std::unordered_map<std::string, LinkActivity> link_activity;
};

// What this device may show, in the session's order.
struct MapNodeLists {
  std::vector<const proto::Device*> machines;
  std::vector<const proto::Device*> devices;
  std::unordered_set<crypto::EndpointId> shown;
};

// The session as the map needs it.
struct MapSessionView {
  std::span<const proto::Device> devices;
  // This device's own record; none while the session holds none.
  const proto::Device* own = nullptr;
  bool admin = false;
  // This device's allowed ports per machine; null while none was published.
  const std::vector<proto::PortGrant>* allowed_ports = nullptr;
};

// Whether a member's device may see `machine`: its access text is set, or the ports it may
// reach there, joined, are not empty. A key that is no endpoint key shows nothing.
bool member_may_see_machine(const MapSessionView& session, const proto::Device& machine);

MapNodeLists build_node_lists(const MapSessionView& session, bool online_only);

// What a rebuild reads besides the node lists.
struct MapSources {
  // The control plane's map; only on an admin's device.
  const proto::ConnectionMap* map = nullptr;
  // This device's own live halves (`current_halves` of its node's registry).
  std::span<const proto::Half> own_halves;
  const proto::NetworkRelays* relay_settings = nullptr;
  bool control_links = true;
};

// Replaces the links, relays and home relays of `model` and updates its caches; everything
// taken at one `now`.
void rebuild_map_model(MapModel& model, const MapSessionView& session, const MapNodeLists& lists,
                       const MapSources& sources, MapInstant now);

// The link moved within its window (exactly the window still counts) and some rate or packet
// count is not zero.
bool link_is_sending(const MapLink& link, MapInstant now);

// "[1, 2, …]-control-42": the ends and the connection id.
std::string map_link_key(const crypto::EndpointId& a, const MapEnd& b,
                         proto::ConnectionId connection);

// The relay without "https://" (or else "http://") and without trailing slashes.
std::string relay_display_name(std::string_view url);

} // namespace quorvel::desktop
