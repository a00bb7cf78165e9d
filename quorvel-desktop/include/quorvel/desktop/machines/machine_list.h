#pragma once
// The machines the Machines page lists: which devices of the network are machines, which of them
// a search finds, in which order they are shown, and how wide the grid's cards are. The page
// keeps one `MachineListCache` and asks it every frame; the rows and their order are built again
// only when the session's device list or the search text changed, so a frame with ten thousand
// machines costs no more than the rows it draws. Window thread only.

#include "quorvel/desktop/session/session_state.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::desktop {

// Up to this many machines the page shows cards in a grid; more are a compact list.
inline constexpr std::size_t MOST_MACHINES_AS_CARDS = 8;
// From this many machines the page header offers the search.
inline constexpr std::size_t FEWEST_MACHINES_WITH_SEARCH = 4;
inline constexpr float MACHINE_CARD_SPACING = 14;
inline constexpr float MACHINE_CARD_STEP = 386;
inline constexpr float WIDEST_MACHINE_CARD = 400;

// One machine of the network: its endpoint id, read as a valid key, and its record, which lives
// in the device list the cache holds.
struct MachineRow {
  crypto::EndpointId id;
  const proto::Device* device = nullptr;
};

// Remembers which endpoint ids are valid keys, since reading a key is costly and the list
// changes one device at a time.
class ValidKeys {
public:
  bool is_valid(const crypto::EndpointId& id);

private:
  std::unordered_map<crypto::EndpointId, bool> known_;
};

// The machines of `devices` in their order: agents, not waiting for approval, whose id is a
// valid key.
std::vector<MachineRow> collect_machine_rows(std::span<const proto::Device> devices,
                                             ValidKeys& keys);

// The names and addresses a machine has in the private network, as the session's network
// overview gives them, all as text; none when the overview has no entry for it.
std::vector<std::string> private_network_names(const proto::PeerMap& map,
                                               std::string_view network_name,
                                               const crypto::EndpointId& id);

// The texts a search looks through for one machine, lower-cased: its name, host name, system,
// tags, public addresses and `private_names`.
std::vector<std::string> machine_search_texts(const proto::Device& device,
                                              std::span<const std::string> private_names);

// The search as typed, trimmed and lower-cased; empty matches every machine.
std::string machine_search_key(std::string_view typed);

// Whether `key` (from `machine_search_key`) occurs in one of `texts`.
bool machine_matches_search(std::span<const std::string> texts, std::string_view key);

// Columns of the grid `width` wide, at least one, and each card's width, at most 400 and never
// negative.
struct MachineGrid {
  std::size_t columns = 1;
  float card_width = 0;
  friend bool operator==(const MachineGrid&, const MachineGrid&) = default;
};
MachineGrid machine_grid(float width);

// "{} of {} online", or the sentence for a page without machines.
std::string machines_subtitle(std::size_t online, std::size_t machines);

// The page's rows, the ones shown and their count online, kept between frames.
class MachineListCache {
public:
  // Brings everything up to date with `session` and the search as typed: the rows when the
  // device list's version changed, the shown order when that or the search changed.
  void update(const SessionState& session, std::string_view typed_search);

  // Every machine, in the session's order.
  std::span<const MachineRow> rows() const { return rows_; }
  // Indices into rows() that the search finds; with many machines, online ones first (a stable
  // sort on the online flag alone).
  std::span<const std::size_t> shown() const { return shown_; }
  std::size_t online() const { return online_; }
  bool many() const { return rows_.size() > MOST_MACHINES_AS_CARDS; }
  // How often the rows and the shown order were built, for what checks the caching.
  std::uint64_t builds() const { return builds_; }

private:
  void build_search_texts(const SessionState& session);

  // The list the rows point into; kept so they stay valid.
  SharedList<proto::Device> devices_;
  std::optional<std::uint64_t> version_;
  // The network overview the search texts were built with.
  std::shared_ptr<const proto::PeerMap> peer_map_;
  std::string search_key_;
  std::vector<MachineRow> rows_;
  // Built once a search is typed, for the rows of `version_`.
  std::vector<std::vector<std::string>> search_texts_;
  std::vector<std::size_t> shown_;
  std::size_t online_ = 0;
  std::uint64_t builds_ = 0;
  ValidKeys keys_;
};

} // namespace quorvel::desktop
