/*
 * Turns the control plane's connection map and this device's own connection halves into the links
 * and relays that the map shows. rebuild_map_model gathers links by key, reported ones first and
 * own ones merged in, then take_live_values compares each link's totals with the sample kept in
 * MapModel to get rates. Samples and activity live on in the model between rebuilds, so the same
 * model must be passed each time. Relays are rebuilt last because they also draw on the finished
 * links.
 */
#include "quorvel/desktop/map/map_model.h"

#include "quorvel/mesh/halves/half_change.h"

#include "quorvel/proto/port_ranges.h"

#include "quorvel/crypto/ed25519.h"

#include <algorithm>
#include <map>
#include <variant>

namespace quorvel::desktop {

namespace {

// An id becomes text like "[7, 105, 255]". The digits are picked by division: 105 gives 105 / 100,
// 105 / 10 % 10 and 105 % 10, so 1, 0 and 5, while 7 skips the first two steps.
void append_end(std::string& text, const MapEnd& end) {
  if (!end.device) {
    text += "control";
    return;
  }
  // Decimal bytes without a formatting call per byte: keys are built for every link on every
  // rebuild.
  text += '[';
  bool first = true;
  for (std::uint8_t byte : end.device->bytes()) {
    if (!first) {
      text += ", ";
    }
    first = false;
    if (byte >= 100) {
      text += static_cast<char>('0' + byte / 100);
    }
    if (byte >= 10) {
      text += static_cast<char>('0' + byte / 10 % 10);
    }
    text += static_cast<char>('0' + byte % 10);
  }
  text += ']';
}

// The reduced relay text of a relayed way; none for any other way.
std::optional<std::string> relay_of(const proto::Way& way) {
  if (const auto* relayed = std::get_if<proto::Way::Relayed>(&way.value)) {
    return mesh::strip_relay_url(relayed->relay);
  }
  return std::nullopt;
}

std::chrono::seconds window_of(bool local) {
  return local ? OWN_LINK_WINDOW : REPORTED_LINK_WINDOW;
}

MapLink link_between(const crypto::EndpointId& a, MapEnd b, proto::ConnectionId connection) {
  MapLink link;
  // The key is made before b is moved into the link.
  link.key = map_link_key(a, b, connection);
  link.a = a;
  link.b = std::move(b);
  return link;
}

// The links the control plane reports, of the shown ends.
void add_reported_links(std::vector<MapLink>& table,
                        std::unordered_map<std::string, std::size_t>& index,
                        const proto::ConnectionMap& map, const MapNodeLists& lists,
                        bool control_links) {
  for (const proto::MapConnection& connection : map.connections) {
    const bool closed =
        (connection.from_a && connection.from_a->half.state == proto::HalfState::Closed) ||
        (connection.from_b && connection.from_b->half.state == proto::HalfState::Closed);
    if (closed) {
      continue;
    }
    MapEnd b;
    if (const auto* device = std::get_if<proto::MapDeviceKind::Device>(&connection.b.value)) {
      if (!lists.shown.contains(connection.a) || !lists.shown.contains(device->id)) {
        continue;
      }
      b.device = device->id;
    } else if (std::holds_alternative<proto::MapDeviceKind::Control>(connection.b.value)) {
      if (!control_links || lists.shown.empty() || !lists.shown.contains(connection.a)) {
        continue;
      }
    } else {
      continue;
    }
    MapLink link = link_between(connection.a, std::move(b), connection.connection);
    // The first half with a relayed way decides, a before b, so the link counts as relayed if
    // either end says so.
    for (const std::optional<proto::KeptHalf>* kept : {&connection.from_a, &connection.from_b}) {
      if (*kept) {
        if (std::optional<std::string> relay = relay_of((*kept)->half.way)) {
          link.relay = std::move(relay);
          break;
        }
      }
    }
    link.relayed = link.relay.has_value();
    const std::optional<std::uint32_t> a_rtt =
        connection.from_a ? connection.from_a->half.rtt_ms : std::nullopt;
    const std::optional<std::uint32_t> b_rtt =
        connection.from_b ? connection.from_b->half.rtt_ms : std::nullopt;
    // The slower of two measurements is shown, 35 for 20 and 35, and a single one is taken as it
    // is.
    if (a_rtt) {
      link.rtt_ms = b_rtt ? std::max(*a_rtt, *b_rtt) : *a_rtt;
    } else {
      link.rtt_ms = b_rtt;
    }
    const proto::Traffic from_a =
        connection.from_a ? connection.from_a->half.traffic : proto::Traffic{};
    const proto::Traffic from_b =
        connection.from_b ? connection.from_b->half.traffic : proto::Traffic{};
    // What a sent is what b received, so both ends count the same direction. The larger count
    // wins: 900 sent by a and 850 received by b give 900, and an end that has not reported counts
    // as 0.
    link.up_bytes_total = std::max(from_a.tx_bytes, from_b.rx_bytes);
    link.down_bytes_total = std::max(from_a.rx_bytes, from_b.tx_bytes);
    link.up_packets_total = std::max(from_a.tx_packets, from_b.rx_packets);
    link.down_packets_total = std::max(from_a.rx_packets, from_b.tx_packets);
    // The index holds positions, not pointers, because the vector may move its elements as it
    // grows. A second connection with the same key replaces the first.
    auto [at, added] = index.try_emplace(link.key, table.size());
    if (added) {
      table.push_back(std::move(link));
    } else {
      table[at->second] = std::move(link);
    }
  }
}

// This device's own halves, merged into the links the control plane reported for the same
// connection.
void add_own_links(std::vector<MapLink>& table, std::unordered_map<std::string, std::size_t>& index,
                   std::span<const proto::Half> halves, const crypto::EndpointId& own,
                   const MapNodeLists& lists, bool control_links) {
  for (const proto::Half& half : halves) {
    crypto::EndpointId a;
    MapEnd b;
    bool own_is_a = true;
    if (const auto* device = std::get_if<proto::MapDeviceKind::Device>(&half.other.value)) {
      if (!lists.shown.contains(own) || !lists.shown.contains(device->id)) {
        continue;
      }
      // The lower id becomes a, whichever end this device is. An own half merges with a reported
      // link only if that link also has the lower id as a. Up is then tx when own is a, and rx
      // otherwise.
      own_is_a = own.bytes() < device->id.bytes();
      a = own_is_a ? own : device->id;
      b.device = own_is_a ? device->id : own;
    } else if (std::holds_alternative<proto::MapDeviceKind::Control>(half.other.value)) {
      if (!control_links || lists.shown.empty() || !lists.shown.contains(own)) {
        continue;
      }
      a = own;
    } else {
      continue;
    }
    const proto::Traffic& traffic = half.traffic;
    const std::uint64_t up_bytes = own_is_a ? traffic.tx_bytes : traffic.rx_bytes;
    const std::uint64_t down_bytes = own_is_a ? traffic.rx_bytes : traffic.tx_bytes;
    const std::uint64_t up_packets = own_is_a ? traffic.tx_packets : traffic.rx_packets;
    const std::uint64_t down_packets = own_is_a ? traffic.rx_packets : traffic.tx_packets;
    std::optional<std::string> relay = relay_of(half.way);
    const std::string key = map_link_key(a, b, half.connection);
    if (auto found = index.find(key); found != index.end()) {
      MapLink& link = table[found->second];
      link.local = true;
      link.up_bytes_total = std::max(link.up_bytes_total, up_bytes);
      link.down_bytes_total = std::max(link.down_bytes_total, down_bytes);
      link.up_packets_total = std::max(link.up_packets_total, up_packets);
      link.down_packets_total = std::max(link.down_packets_total, down_packets);
      // The own round trip time replaces the reported one only if present, while the way always
      // replaces it: an own half without a relay turns a link reported as relayed into a direct
      // one.
      if (half.rtt_ms) {
        link.rtt_ms = half.rtt_ms;
      }
      link.relayed = relay.has_value();
      link.relay = std::move(relay);
      continue;
    }
    MapLink link = link_between(a, std::move(b), half.connection);
    link.local = true;
    link.rtt_ms = half.rtt_ms;
    link.relayed = relay.has_value();
    link.relay = std::move(relay);
    link.up_bytes_total = up_bytes;
    link.down_bytes_total = down_bytes;
    link.up_packets_total = up_packets;
    link.down_packets_total = down_packets;
    index.emplace(link.key, table.size());
    table.push_back(std::move(link));
  }
}

// A counter that fell counts as no growth: 100 after 900 gives 0, where plain unsigned subtraction
// would wrap to a huge number.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}

// The link's rates and packets from its caches, and the caches brought up to `now`.
void take_live_values(MapModel& model, MapLink& link, MapInstant now) {
  // One lookup per cache: a rebuild touches every link.
  auto [kept, fresh] = model.link_activity.try_emplace(link.key);
  LinkActivity& activity = kept->second;
  const LinkSample current{
      .up_bytes = link.up_bytes_total,
      .down_bytes = link.down_bytes_total,
      .up_packets = link.up_packets_total,
      .down_packets = link.down_packets_total,
      .at = now,
  };
  auto [sampled, first] = model.link_samples.try_emplace(link.key, current);
  if (!first) {
    const double elapsed = std::chrono::duration<double>(now - sampled->second.at).count();
    // When samples come too close together the old one stays, so the growth adds up until the gap
    // is long enough. The gap must be above zero since elapsed divides below: 6000 more bytes
    // after 2 seconds give a rate of 3000.
    if (elapsed >= std::chrono::duration<double>(LEAST_SAMPLE_GAP).count()) {
      const LinkSample& before = sampled->second;
      const std::uint64_t up_bytes = growth(current.up_bytes, before.up_bytes);
      const std::uint64_t down_bytes = growth(current.down_bytes, before.down_bytes);
      const std::uint64_t up_packets = growth(current.up_packets, before.up_packets);
      const std::uint64_t down_packets = growth(current.down_packets, before.down_packets);
      const bool moved = up_bytes > MOVED_ABOVE_BYTES || down_bytes > MOVED_ABOVE_BYTES ||
                         up_packets > 0 || down_packets > 0;
      if (moved) {
        activity.up_rate = static_cast<double>(up_bytes) / elapsed;
        activity.down_rate = static_cast<double>(down_bytes) / elapsed;
        activity.up_packets = up_packets;
        activity.down_packets = down_packets;
        activity.last_active = now;
      } else {
        const bool all_zero = activity.up_rate == 0 && activity.down_rate == 0 &&
                              activity.up_packets == 0 && activity.down_packets == 0;
        // A quiet interval does not clear the rates at once: they hold until the window since the
        // last movement has passed, so traffic in bursts does not flicker.
        if (!activity.last_active || now - *activity.last_active > window_of(link.local) ||
            all_zero) {
          activity = LinkActivity{};
        }
      }
      // The sample moves on even after a quiet interval, so bytes below the threshold are not
      // carried over into the next one.
      sampled->second = current;
    }
  }
  (void)fresh;
  activity.seen = now;
  link.up_rate = activity.up_rate;
  link.down_rate = activity.down_rate;
  link.up_packets = activity.up_packets;
  link.down_packets = activity.down_packets;
  link.last_active = activity.last_active;
}

// Caches of links that no rebuild has seen for a while would otherwise grow for as long as
// the page lives, one entry per connection ever made.
void forget_unseen_links(MapModel& model, MapInstant now) {
  for (auto it = model.link_activity.begin(); it != model.link_activity.end();) {
    if (now - it->second.seen > FORGET_UNSEEN_LINK_AFTER) {
      // The sample goes first because it->first is the key held by the activity entry that the
      // next line destroys.
      model.link_samples.erase(it->first);
      it = model.link_activity.erase(it);
    } else {
      ++it;
    }
  }
}

void rebuild_relays(MapModel& model, const MapNodeLists& lists, const MapSources& sources) {
  std::unordered_set<std::string> own;
  bool fallback_allowed = true;
  if (sources.relay_settings) {
    for (const std::string& relay : sources.relay_settings->relays) {
      std::string reduced = mesh::strip_relay_url(relay);
      if (!reduced.empty()) {
        own.insert(std::move(reduced));
      }
    }
    fallback_allowed = sources.relay_settings->fallback;
  }
  const bool has_own = !own.empty();

  // Ordered by text, with the count of devices homed there.
  std::map<std::string, std::uint64_t> table;
  model.home_relay_of.clear();
  if (sources.map) {
    for (const proto::MapDevice& device : sources.map->devices) {
      if (!lists.shown.contains(device.id)) {
        continue;
      }
      bool first = true;
      for (const std::string& relay : device.relays) {
        std::string reduced = mesh::strip_relay_url(relay);
        const bool is_first = first;
        first = false;
        if (reduced.empty()) {
          continue;
        }
        auto [entry, added] = table.try_emplace(reduced, 0);
        // Only the first relay in a device's list is its home and raises the count. If that one
        // reduces to nothing, the device has no home here and the next relay does not take its
        // place. Relays further down are entered without being counted.
        if (is_first) {
          ++entry->second;
          model.home_relay_of[device.id] = std::move(reduced);
        }
      }
    }
  }
  // A relay in use by a link gets a row even when no shown device lists it. This reads
  // model.links, which rebuild_map_model must have replaced by then.
  for (const MapLink& link : model.links) {
    if (link.relay && !link.relay->empty()) {
      table.try_emplace(*link.relay, 0);
    }
  }

  model.relays.clear();
  for (const auto& [url, homed] : table) {
    // A relay not among the own ones is marked as fallback only when own relays exist and fallback
    // is allowed; without own relays none is marked.
    const bool is_own = own.contains(url);
    model.relays.push_back(MapRelay{
        .address = url,
        .name = relay_display_name(url),
        .homed = homed,
        .own = is_own,
        .fallback = !is_own && has_own && fallback_allowed,
    });
  }
  if (model.relays.empty()) {
    model.relays.push_back(MapRelay{.address = "", .name = std::string(PLACEHOLDER_RELAY_NAME)});
  }
  // Own relays come first, then by name. The sort is stable, so two addresses that differ only in
  // scheme keep the order of their text.
  std::stable_sort(model.relays.begin(), model.relays.end(),
                   [](const MapRelay& x, const MapRelay& y) {
                     if (x.own != y.own) {
                       return x.own;
                     }
                     return x.name < y.name;
                   });
}

} // namespace

// A machine with access set is visible at once. Otherwise its id has to be accepted as an Ed25519
// key, and the grants naming it, joined and normalised, must leave at least one port range.
bool member_may_see_machine(const MapSessionView& session, const proto::Device& machine) {
  if (machine.access) {
    return true;
  }
  if (!crypto::Ed25519PublicKey::from_bytes(machine.id.view())) {
    return false;
  }
  if (!session.allowed_ports) {
    return false;
  }
  proto::PortRanges joined;
  for (const proto::PortGrant& grant : *session.allowed_ports) {
    if (grant.device == machine.id) {
      joined.insert(joined.end(), grant.ports.begin(), grant.ports.end());
    }
  }
  return !proto::normalize_port_ranges(std::move(joined)).empty();
}

// The lists hold pointers into session.devices, so those devices must stay in place as long as the
// lists are used. Without admin rights the only client listed is the own one. With online_only an
// offline own device is left out as well, and add_own_links then adds nothing.
MapNodeLists build_node_lists(const MapSessionView& session, bool online_only) {
  MapNodeLists lists;
  for (const proto::Device& device : session.devices) {
    if (online_only && !device.online) {
      continue;
    }
    switch (device.kind) {
    case proto::DeviceKind::Agent:
      if (session.admin || member_may_see_machine(session, device)) {
        lists.machines.push_back(&device);
        lists.shown.insert(device.id);
      }
      break;
    case proto::DeviceKind::Client:
      if (session.admin || (session.own && device.id == session.own->id)) {
        lists.devices.push_back(&device);
        lists.shown.insert(device.id);
      }
      break;
    }
  }
  return lists;
}

void rebuild_map_model(MapModel& model, const MapSessionView& session, const MapNodeLists& lists,
                       const MapSources& sources, MapInstant now) {
  std::vector<MapLink> table;
  std::unordered_map<std::string, std::size_t> index;
  const std::size_t expected =
      (sources.map ? sources.map->connections.size() : 0) + sources.own_halves.size();
  table.reserve(expected);
  index.reserve(expected);
  if (session.own) {
    if (session.admin && sources.map) {
      add_reported_links(table, index, *sources.map, lists, sources.control_links);
    }
    // Own links must come second. add_own_links merges into an entry it finds, while
    // add_reported_links replaces it, so the other order would lose the local mark and the own
    // values.
    add_own_links(table, index, sources.own_halves, session.own->id, lists, sources.control_links);
  }
  for (MapLink& link : table) {
    take_live_values(model, link, now);
  }
  forget_unseen_links(model, now);
  model.links = std::move(table);
  rebuild_relays(model, lists, sources);
}

bool link_is_sending(const MapLink& link, MapInstant now) {
  // The window is checked again because a link keeps its rates between rebuilds; without the check
  // it would seem to send until the next one.
  if (!link.last_active || now - *link.last_active > window_of(link.local)) {
    return false;
  }
  return link.up_rate > 0 || link.down_rate > 0 || link.up_packets != 0 || link.down_packets != 0;
}

std::string map_link_key(const crypto::EndpointId& a, const MapEnd& b,
                         proto::ConnectionId connection) {
  std::string key;
  // A 32-byte id takes at most 32 * 3 digits, 31 * 2 characters of separators and 2 brackets, 160
  // in all; the rest is for the dashes and the connection number.
  key.reserve(2 * 160 + 24);
  append_end(key, MapEnd{.device = a, .name = {}});
  key += '-';
  append_end(key, b);
  key += '-';
  key += std::to_string(connection);
  return key;
}

std::string relay_display_name(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  // Every trailing slash goes, and input of slashes alone gives an empty name. A port or path
  // stays.
  while (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  return std::string(url);
}

} // namespace quorvel::desktop
