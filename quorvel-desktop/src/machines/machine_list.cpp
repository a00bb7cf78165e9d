/*
 * Decides which machines the list shows, in what order and on what grid, without drawing anything.
 * Devices are filtered into rows, rows get lower-cased search texts, and the cache keeps the
 * indices of the rows that match. The cache is updated with the session and the typed search, and
 * rebuilds just the parts whose input changed. Rows point into the cache's own device list, and
 * the search texts run parallel to the rows, so these have to change together.
 */
#include "quorvel/desktop/machines/machine_list.h"

#include "quorvel/proto/address.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorvel::desktop {

namespace {

constexpr std::string_view NO_MACHINES_SUBTITLE =
    "Open shells, files and the screen of any machine you add";

// Our own entry is stored apart from the peers, so it is checked first. The pointer leads into the
// map and is valid as long as the map is; null means the id is in neither place.
const proto::Peer* overview_entry(const proto::PeerMap& map, const crypto::EndpointId& id) {
  if (map.me.id == id) {
    return &map.me;
  }
  const auto found = std::find_if(map.peers.begin(), map.peers.end(),
                                  [&](const proto::Peer& peer) { return peer.id == id; });
  return found == map.peers.end() ? nullptr : &*found;
}

} // namespace

bool ValidKeys::is_valid(const crypto::EndpointId& id) {
  // A single lookup both finds and inserts. The key is parsed just when the id is new, and the
  // placeholder false is then overwritten, so failures are remembered as well.
  const auto [place, added] = known_.try_emplace(id, false);
  if (added) {
    place->second = crypto::Ed25519PublicKey::from_bytes(id.view()).has_value();
  }
  return place->second;
}

// Keeps agents that are past pending and whose id is a valid Ed25519 key. The rows store pointers
// to the given devices, which must outlive them.
std::vector<MachineRow> collect_machine_rows(std::span<const proto::Device> devices,
                                             ValidKeys& keys) {
  std::vector<MachineRow> rows;
  rows.reserve(devices.size());
  for (const proto::Device& device : devices) {
    if (device.kind != proto::DeviceKind::Agent || device.status == proto::DeviceStatus::Pending ||
        !keys.is_valid(device.id)) {
      continue;
    }
    rows.push_back(MachineRow{device.id, &device});
  }
  return rows;
}

std::vector<std::string> private_network_names(const proto::PeerMap& map,
                                               std::string_view network_name,
                                               const crypto::EndpointId& id) {
  const proto::Peer* entry = overview_entry(map, id);
  if (entry == nullptr) {
    return {};
  }
  std::vector<std::string> names;
  if (entry->v4) {
    names.push_back(base::IpAddress(*entry->v4).to_string());
  }
  // The IPv6 address is derived from the network's ranges and the id, so it is there even when the
  // entry has no IPv4 address. For "nas" in network "home" the last name is "nas.home.quorvel".
  names.push_back(base::IpAddress(proto::private_ipv6_address(map.ranges, entry->id)).to_string());
  names.push_back(fmt::format("{}.{}.quorvel", entry->name, network_name));
  return names;
}

std::vector<std::string> machine_search_texts(const proto::Device& device,
                                              std::span<const std::string> private_names) {
  std::vector<std::string> texts;
  texts.reserve(3 + device.tags.size() + private_names.size() + device.addrs.direct.size());
  // Every text is lower-cased, the name too: a search is, so a name with capitals would never
  // be found otherwise.
  texts.push_back(base::lower_case(device.name));
  texts.push_back(base::lower_case(device.info.hostname));
  texts.push_back(base::lower_case(device.info.os));
  for (const std::string& tag : device.tags) {
    texts.push_back(base::lower_case(tag));
  }
  for (const proto::IpAddress& address : proto::collect_public_addresses(device.addrs.direct)) {
    texts.push_back(address.to_string());
  }
  for (const std::string& name : private_names) {
    texts.push_back(base::lower_case(name));
  }
  return texts;
}

std::string machine_search_key(std::string_view typed) {
  return base::lower_case(base::trim_white_space(typed));
}

bool machine_matches_search(std::span<const std::string> texts, std::string_view key) {
  // An empty key matches everything, even a machine without texts. Otherwise the key may sit
  // anywhere in a text: "as" finds "nas".
  return key.empty() || std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
           return text.find(key) != std::string::npos;
         });
}

MachineGrid machine_grid(float width) {
  // The last column has no gap after it, so one spacing is added before dividing. At least one
  // column is kept, however narrow the width. Three columns then share the width less two gaps,
  // and the clamp stops a negative or overly wide card.
  const float columns_fitting = std::floor((width + MACHINE_CARD_SPACING) / MACHINE_CARD_STEP);
  const std::size_t columns =
      columns_fitting >= 1 ? static_cast<std::size_t>(columns_fitting) : std::size_t{1};
  const float count = static_cast<float>(columns);
  const float card = (width - (count - 1) * MACHINE_CARD_SPACING) / count;
  return MachineGrid{columns, std::clamp(card, 0.0f, WIDEST_MACHINE_CARD)};
}

std::string machines_subtitle(std::size_t online, std::size_t machines) {
  if (machines == 0) {
    return std::string(NO_MACHINES_SUBTITLE);
  }
  return fmt::format("{} of {} online", online, machines);
}

void MachineListCache::build_search_texts(const SessionState& session) {
  search_texts_.clear();
  search_texts_.reserve(rows_.size());
  const std::string network = session.network_name.value_or("");
  // One entry is pushed per row in row order, as the matching looks texts up by row index.
  for (const MachineRow& row : rows_) {
    std::vector<std::string> names;
    if (session.peer_map) {
      names = private_network_names(*session.peer_map, network, row.id);
    }
    search_texts_.push_back(machine_search_texts(*row.device, names));
  }
}

void MachineListCache::update(const SessionState& session, std::string_view typed_search) {
  const bool rows_changed = version_ != session.devices_version;
  std::string key = machine_search_key(typed_search);
  // A new overview changes what the private names find, though not which machines there are.
  const bool names_changed = peer_map_ != session.peer_map;
  // With an empty search, new private names cannot change the result, so this returns without
  // storing the new map. The difference therefore remains, and the first real search still sees it
  // and drops the old texts.
  if (!rows_changed && key == search_key_ && (!names_changed || key.empty())) {
    return;
  }
  ++builds_;
  if (rows_changed) {
    version_ = session.devices_version;
    // The device list is replaced before the rows are collected, because the rows point into it.
    devices_ = session.devices;
    rows_ = collect_machine_rows(devices_.items(), keys_);
    search_texts_.clear();
    online_ = static_cast<std::size_t>(std::count_if(
        rows_.begin(), rows_.end(), [](const MachineRow& row) { return row.device->online; }));
  }
  if (names_changed) {
    peer_map_ = session.peer_map;
    search_texts_.clear();
  }
  search_key_ = std::move(key);
  // Cleared texts differ in number from the rows, which is the sign that they need building. They
  // are built just for a real search, so an idle list does not pay for them.
  if (!search_key_.empty() && search_texts_.size() != rows_.size()) {
    build_search_texts(session);
  }
  shown_.clear();
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    if (search_key_.empty() || machine_matches_search(search_texts_[index], search_key_)) {
      shown_.push_back(index);
    }
  }
  if (many()) {
    // Online machines move to the front and both groups keep their order: A off, B on, C off, D on
    // becomes B, D, A, C.
    std::stable_partition(shown_.begin(), shown_.end(),
                          [&](std::size_t index) { return rows_[index].device->online; });
  }
}

} // namespace quorvel::desktop
