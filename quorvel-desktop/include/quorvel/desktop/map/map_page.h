#pragma once
// The Map tab of the Network page: a live picture of the network's devices, machines, control
// plane and relays and the connections between them. On an admin's device it fetches the
// control plane's connection map, the port rules and the relay settings every 5 seconds and
// offers to turn connection reports on; any other device fetches nothing and shows only its
// own connections among what it may see. The model is rebuilt at most twice a second.
//
//     frame:  show_map_tab(page, context) -> fetch / turn-on actions on the runtime
//                                          -> their results taken on a later frame

#include "quorvel/desktop/map/connection_diagram.h"
#include "quorvel/desktop/map/map_model.h"

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"

#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/network_messages.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds MAP_FETCH_EVERY{5};
inline constexpr std::chrono::milliseconds MAP_REBUILD_EVERY{500};
inline constexpr std::chrono::seconds MAP_REQUEST_LIMIT{20};

inline constexpr std::string_view MAP_CIPHERS = "X25519MLKEM768 \u00b7 AES-256-GCM";
inline constexpr std::string_view SCOPED_TO_YOUR_ACCESS = "Scoped to your access";
inline constexpr std::string_view TURN_ON_REPORTS = "Turn on connection reports";
inline constexpr std::string_view REPORTS_TURNED_ON =
    "Connection reports turned on. Devices will start reporting live flows.";
inline constexpr std::string_view REPORTS_NOT_TURNED_ON = "Could not enable connection reports: ";
// "{}" is the control plane's failure.
inline constexpr std::string_view FLOWS_UNAVAILABLE_FORMAT =
    "Network-wide live flows unavailable from the control plane ({}). Update quorvel-control on "
    "your server to see private-network and machine-to-machine flows.";
inline constexpr std::string_view REPORTS_OFF_NOTE =
    "Network-wide connection reports are currently off \u2014 only this computer's own live "
    "connections are shown.";
inline constexpr std::string_view NO_FLOWS_NOTE =
    "Connection reports are on, but no machine or network service has reported a live flow yet. "
    "Update quorveld / quorvel-network on your machines so they report live peer and "
    "machine-to-machine connections.";
inline constexpr std::string_view ACTIVE_SESSIONS_HINT =
    "Hide automatic Control Plane status links, home-relay links, and idle rules \u2014 show "
    "only real peer/machine connections";

// What one fetch brought: the map or its failure's text, the port rules (empty when they
// could not be read) and the relay settings (none when they could not).
struct MapFetch {
  std::vector<proto::PortRule> rules;
  std::variant<proto::ConnectionMap, std::string> map;
  std::optional<proto::NetworkRelays> relays;
};

// Where a running fetch leaves its result; the window takes it on a later frame.
struct MapFetchCell {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<MapFetch> result;
};

struct RunningMapFetch {
  std::shared_ptr<MapFetchCell> cell;
  StartedAction action;
};

// Kept while the app runs.
struct MapPage {
  std::vector<proto::PortRule> rules;
  MapModel model;
  std::optional<proto::ConnectionMap> map;
  std::optional<std::string> map_error;
  std::optional<proto::NetworkRelays> relay_settings;
  std::optional<MapInstant> fetched_at;
  std::optional<MapInstant> rebuilt_at;
  std::optional<MapSelection> selection;
  std::optional<RunningMapFetch> fetch;
  std::optional<StartedAction> turn_on;
  bool online_only = false;
  bool active_sessions_only = false;
  bool animate_packets = true;
  bool control_links = true;
  bool home_relays = true;
  bool machine_rules = true;
};

// A node of the map as its label shows it: `alert` 1 warns, more is an error.
struct MapNodeLabel {
  std::string name;
  bool is_machine = false;
  bool online = false;
  int alert = 0;
};

// The name, a Machine or Device badge and an Online or Offline badge.
void show_map_node_label(const MapNodeLabel& node);
void show_map_flows_unavailable_note(std::string_view error);
void show_map_no_flows_note();

// The diagram's frame and, while a node is isolated, the frame of the panel about it, for the
// lists of this frame; true when something on it moves.
bool show_map_cards(MapPage& page, PageContext& context, const MapNodeLists& lists, MapInstant now);

// The same for a page that hosts the cards without the tab: this frame's lists, at the steady
// clock's now, drawing what the model holds.
bool show_map_cards(MapPage& page, PageContext& context);

// One frame of the tab at `now`.
void show_map_tab(MapPage& page, PageContext& context, MapInstant now);
// The same at the steady clock's now.
void show_map_tab(MapPage& page, PageContext& context);

// "1 machine · 2 devices online" and the other counts of the summary line.
std::string online_counts_text(std::size_t machines, std::size_t devices);
std::string live_connections_text(std::size_t links, std::size_t sending);

// The three requests at once, each within MAP_REQUEST_LIMIT; the result goes into `cell`.
boost::asio::awaitable<base::Result<void>> run_map_fetch(RulesAskerMaker asker,
                                                         std::shared_ptr<MapFetchCell> cell);
// Turns connection reports on for the whole network, nothing else changed.
boost::asio::awaitable<base::Result<void>> run_turn_on_reports(RulesAskerMaker asker);

} // namespace quorvel::desktop
