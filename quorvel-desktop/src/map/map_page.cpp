/*
 * Draws the connection map tab and runs the background requests that feed it. On each call for an
 * admin, the tab collects finished requests and starts a new fetch when one is due; for anyone
 * else it drops what was fetched. It then rebuilds the map model if that has aged out, and draws
 * the notice, the badges with their check boxes, the diagram and the panel about the selection.
 * MapPage carries the state from frame to frame. The coroutines at the end do not touch it: a
 * fetch leaves its result in a mutex-guarded cell, which the drawing side polls on later frames.
 */
#include "quorvel/desktop/map/map_page.h"

#include "quorvel/desktop/admin_actions/people_fetch.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/rules/client/settings_change.h"

#include "quorvel/base/awaitable_operators.h"

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

constexpr kit::Colour FRAME_FILL = kit::PANEL;

// Zero takes the plural too: 0 gives "0 relays", 1 gives "1 relay".
std::string plural(std::size_t count) {
  return count == 1 ? "" : "s";
}

void wrapped_text(std::string_view text, kit::Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(colour));
  // A wrap position of 0 wraps at the right edge of the window's content area.
  ImGui::PushTextWrapPos(0);
  // Passing the end pointer means the view need not be null-terminated, and unformatted output
  // keeps percent signs in error texts literal.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// A rounded panel of the map's look around what `body` draws, `margin` inside its 1-point
// border.
template <class Body> void framed(float rounding, float margin, Body&& body) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  // The frame's size is known only once the body has been drawn, yet its fill has to lie
  // underneath. So the body goes to channel 1 first, the fill and border go to channel 0
  // afterwards, and the merge puts channel 0 at the back.
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // The extra point is the border: a margin of 16 insets the body by 17 on each side, 34 across.
  const float inset = margin + 1;
  ImGui::SetCursorScreenPos(ImVec2(top.x + inset, top.y + inset));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so this is the bottom right corner of
  // everything the body laid out.
  const ImVec2 content = ImGui::GetItemRectMax();
  const ImVec2 bottom(content.x + inset, content.y + inset);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top, bottom, kit::to_imgui(FRAME_FILL), rounding);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), rounding, ImDrawFlags_None, 1);
  layers.Merge(&painter);
  // The body left the cursor inside the frame. Going back to the corner and placing a dummy of the
  // full size makes the layout count margins and border, so the next item starts below the frame.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(bottom.x - top.x, bottom.y - top.y));
}

// False as long as this device's own record is unknown, so the admin parts stay hidden until the
// role is there to check.
bool is_admin_view(const AppState& state) {
  return state.session.this_device && state.session.this_device->role == proto::MemberRole::Admin;
}

// Takes what the two actions left.
void take_results(MapPage& page, AppState& state) {
  // This only polls. An outcome that is neither Done nor Failed leaves the action in place for the
  // next frame.
  if (page.turn_on) {
    const ActionSlot::Outcome outcome = page.turn_on->slot->outcome();
    if (std::holds_alternative<ActionSlot::Done>(outcome)) {
      state.toasts.push(std::string(REPORTS_TURNED_ON), kit::GREEN, std::chrono::seconds(4));
      // With no fetch time the next fetch is due at once, so the map is asked for again without
      // waiting out MAP_FETCH_EVERY. If a fetch is still running, the new one starts after it has
      // been taken.
      page.fetched_at.reset();
      page.turn_on.reset();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      state.toasts.push(std::string(REPORTS_NOT_TURNED_ON) + failed->text, kit::RED,
                        std::chrono::seconds(9));
      page.turn_on.reset();
    }
  }
  if (page.fetch) {
    std::optional<MapFetch> result;
    {
      // The coroutine fills the cell under the same mutex. The lock covers just the move, so
      // drawing is not held up by the work below.
      std::lock_guard lock(page.fetch->cell->mutex);
      result = std::move(page.fetch->cell->result);
    }
    if (!result) {
      // A fetch that ended without filling its cell counts as a failed map request, so that
      // the next one can start.
      const ActionSlot::Outcome outcome = page.fetch->action.slot->outcome();
      const auto* failed = std::get_if<ActionSlot::Failed>(&outcome);
      // Done is left for the next frame as well: run_map_fetch fills the cell before it returns,
      // so a result that lands between the lock above and this check is picked up then.
      if (!failed) {
        return;
      }
      result = MapFetch{.map = failed->text};
    }
    page.fetch.reset();
    // Each fetch replaces the rules and the relay settings whole. If one of those requests failed,
    // its part arrives empty and the older value is dropped.
    page.rules = std::move(result->rules);
    if (auto* failure = std::get_if<std::string>(&result->map)) {
      // The map and its error exclude each other: setting one clears the other, and draw_notice
      // picks its text by which is present.
      page.map.reset();
      page.map_error = std::move(*failure);
    } else {
      page.map = std::move(std::get<proto::ConnectionMap>(result->map));
      page.map_error.reset();
    }
    page.relay_settings = std::move(result->relays);
    // Forces a rebuild in the same frame, because show_map_tab takes results before it checks the
    // model's age.
    page.rebuilt_at.reset();
  }
}

// Runs on every frame of a view that is not an admin's, so that data fetched under the admin role
// does not outlast it. Running tasks are aborted before their handles go. The coroutine shares
// ownership of the cell, so it can still write there after the page has let go.
void forget_fetched(MapPage& page) {
  page.map.reset();
  page.map_error.reset();
  page.relay_settings.reset();
  page.rules.clear();
  if (page.fetch) {
    page.fetch->action.task.abort();
    page.fetch.reset();
  }
  if (page.turn_on) {
    page.turn_on->task.abort();
    page.turn_on.reset();
  }
}

// The own device and the allowed ports are pointers into the session state, null when unknown. Use
// the view within the frame that made it, before the session can change.
MapSessionView session_view(const AppState& state) {
  return MapSessionView{
      .devices = state.session.devices.items(),
      .own = state.session.this_device ? &*state.session.this_device : nullptr,
      .admin = is_admin_view(state),
      .allowed_ports = state.session.allowed_ports ? state.session.allowed_ports.get() : nullptr,
  };
}

// Without a running node there are no halves of our own, and the model is built from the other
// sources alone.
std::vector<proto::Half> own_halves(const AppState& state) {
  if (!state.node) {
    return {};
  }
  return mesh::get_shared_connection_map(state.node->get())->current_halves();
}

// The notice an admin sees; true when the button asked for the reports.
bool draw_notice(const MapPage& page) {
  bool asked = false;
  auto notice = [&](auto&& body) {
    framed(16, 10, body);
    ImGui::Dummy({0, 8});
  };
  // At most one notice shows, and none before the first fetch has ended. Reports being off is
  // tested before the empty list, so the button to turn them on is not displaced by the note about
  // no connections.
  if (page.map_error) {
    notice([&] { show_map_flows_unavailable_note(*page.map_error); });
  } else if (page.map && !page.map->reports.on) {
    notice([&] {
      wrapped_text(REPORTS_OFF_NOTE, kit::AMBER);
      // Greyed out while an earlier request is still held, so a second click cannot start another.
      ImGui::BeginDisabled(page.turn_on.has_value());
      asked = kit::add_filled_button(kit::NO_ICON, TURN_ON_REPORTS, kit::SECONDARY_BUTTON).clicked;
      ImGui::EndDisabled();
    });
  } else if (page.map && page.map->connections.empty()) {
    notice([] { show_map_no_flows_note(); });
  }
  return asked;
}

void draw_summary(MapPage& page, bool admin, const MapNodeLists& lists, MapInstant now) {
  // Whether a link is sending depends on the time passed in, so this is counted anew on each frame
  // even when the model is not rebuilt.
  const std::size_t sending =
      std::count_if(page.model.links.begin(), page.model.links.end(),
                    [&](const MapLink& link) { return link_is_sending(link, now); });
  const auto online = [](const std::vector<const proto::Device*>& list) {
    return static_cast<std::size_t>(std::count_if(
        list.begin(), list.end(), [](const proto::Device* device) { return device->online; }));
  };
  const std::size_t machines = online(lists.machines);
  const std::size_t devices = online(lists.devices);
  const std::size_t links = page.model.links.size();

  kit::add_pill_badge(MAP_CIPHERS, kit::GREEN);
  ImGui::SameLine();
  kit::add_pill_badge(online_counts_text(machines, devices),
                      machines > 0 ? kit::ACCENT : kit::MUTED);
  ImGui::SameLine();
  // Green needs at least one sending link; links that are all idle give the accent colour, and no
  // links the muted one.
  kit::add_pill_badge(live_connections_text(links, sending),
                      sending > 0 ? kit::GREEN : (links > 0 ? kit::ACCENT : kit::MUTED));
  if (admin) {
    // Own relays take precedence: the regional badge appears only when none is marked own. Relays
    // without an address are left out of the regional count.
    const std::size_t own = std::count_if(page.model.relays.begin(), page.model.relays.end(),
                                          [](const MapRelay& relay) { return relay.own; });
    const std::size_t real =
        std::count_if(page.model.relays.begin(), page.model.relays.end(),
                      [](const MapRelay& relay) { return !relay.address.empty(); });
    if (own > 0) {
      ImGui::SameLine();
      if (page.relay_settings && page.relay_settings->fallback) {
        kit::add_pill_badge(fmt::format("{} own relay{} + Quorvel fallback", own, plural(own)),
                            kit::ACCENT);
      } else {
        kit::add_pill_badge(fmt::format("{} own relay{} only (strict)", own, plural(own)),
                            kit::GREEN);
      }
    } else if (real > 0) {
      ImGui::SameLine();
      kit::add_pill_badge(fmt::format("{} regional relay{}", real, plural(real)), kit::ACCENT);
    }
  } else {
    ImGui::SameLine();
    kit::add_pill_badge(SCOPED_TO_YOUR_ACCESS, kit::AMBER);
  }

  const bool online_changed = kit::add_check_box_in_row("Online only", page.online_only).clicked;
  kit::add_check_box_in_row("Active sessions only", page.active_sessions_only);
  // Asks about the item drawn last, so it has to stay directly after the check box it explains.
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", ACTIVE_SESSIONS_HINT.data());
  }
  kit::add_check_box_in_row("Animate packets", page.animate_packets);
  bool control_changed = false;
  // The hidden check boxes keep their values and come back unchanged when the sessions filter is
  // switched off.
  if (!page.active_sessions_only) {
    control_changed = kit::add_check_box_in_row("Control links", page.control_links).clicked;
    if (admin) {
      kit::add_check_box_in_row("Home relays", page.home_relays);
      kit::add_check_box_in_row("Machine rules", page.machine_rules);
    }
  }
  // These two settings decide what goes into the model, while the others are read only when
  // drawing. The rebuild step of this frame has already run, so the change shows on the next one.
  if (online_changed || control_changed) {
    page.rebuilt_at.reset();
  }
  ImGui::Dummy({0, 10});
}

MapPanelDevice panel_device(const proto::Device& device, const MapModel& model) {
  MapPanelDevice shown{
      .id = device.id,
      .name = device.name,
      .os = device.info.os,
      .arch = device.info.arch,
      .version = device.info.version,
      .person = device.user,
      .tags = device.tags,
  };
  // The home relay is filled in only if the model knows one for this device. The model's map gives
  // just an address, so whether the relay is own is looked up by matching that address in the
  // relay list.
  if (auto home = model.home_relay_of.find(device.id); home != model.home_relay_of.end()) {
    const bool own = std::any_of(model.relays.begin(), model.relays.end(), [&](const MapRelay& r) {
      return r.address == home->second && r.own;
    });
    shown.home_relay = MapHomeRelay{home->second, relay_display_name(home->second), own};
  }
  return shown;
}

// Falls back to the short id when the list has no such device, so a link's end still gets a label.
std::string name_of(const std::vector<proto::Device>& devices, const crypto::EndpointId& id) {
  for (const proto::Device& device : devices) {
    if (device.id == id) {
      return device.name;
    }
  }
  return id.short_id();
}

// The panel about the isolated node, from what the map holds.
void draw_isolated_panel(const MapPage& page, const MapNodeLists& lists, AppState& state) {
  // Names come from the whole session list, not the filtered ones, so an end hidden by "Online
  // only" is still named.
  const std::vector<proto::Device>& all = state.session.devices.items();
  // The selection is dereferenced without a test here; the caller must have checked that it is
  // set.
  if (const auto* device = std::get_if<map_selection::Device>(&*page.selection)) {
    for (const auto* list : {&lists.machines, &lists.devices}) {
      for (const proto::Device* shown : *list) {
        if (shown->id == device->id) {
          // The alert level sets the badge colour: expired gives 2 and red, pending gives 1 and
          // amber, and 0 keeps the plain online or offline colour.
          show_map_node_label(MapNodeLabel{
              .name = shown->name,
              .is_machine = shown->kind == proto::DeviceKind::Agent,
              .online = shown->online,
              .alert = shown->status == proto::DeviceStatus::Expired   ? 2
                       : shown->status == proto::DeviceStatus::Pending ? 1
                                                                       : 0,
          });
        }
      }
    }
  }
  std::vector<MapPanelDevice> machines;
  std::vector<MapPanelDevice> devices;
  for (const proto::Device* machine : lists.machines) {
    machines.push_back(panel_device(*machine, page.model));
  }
  for (const proto::Device* device : lists.devices) {
    devices.push_back(panel_device(*device, page.model));
  }
  std::vector<MapLiveConnection> connections;
  for (const MapLink& link : page.model.links) {
    // A copy, so that filling in the name leaves the model as it was. An end without a device id
    // stands for the control plane.
    MapEnd b = link.b;
    b.name = b.device ? name_of(all, *b.device) : std::string(CONTROL_PLANE_TITLE);
    connections.push_back(MapLiveConnection{
        .a = link.a,
        .a_name = name_of(all, link.a),
        .b = std::move(b),
        .relay = link.relay,
        .sent_bytes = link.up_bytes_total,
        .received_bytes = link.down_bytes_total,
        .sent_datagrams = link.up_packets_total,
        .received_datagrams = link.down_packets_total,
        .rtt_ms = link.rtt_ms,
    });
  }
  draw_map_selection_panel(MapPanelView{.selection = *page.selection,
                                        .machines = machines,
                                        .devices = devices,
                                        .connections = connections,
                                        .relays = page.model.relays,
                                        .page_actions = true},
                           state.commands);
}

} // namespace

void show_map_node_label(const MapNodeLabel& node) {
  const kit::FontChoice font =
      kit::kit_context().fonts().find(kit::FontKey{kit::FontFamily::Proportional, 15});
  ImGui::PushFont(font.font);
  ImGui::TextUnformatted(node.name.c_str());
  ImGui::PopFont();
  kit::add_pill_badge(node.is_machine ? "Machine" : "Device", kit::ACCENT);
  ImGui::SameLine();
  // The alert changes only the colour, not the word: a pending machine that is online reads
  // "Online" in amber.
  kit::Colour colour = node.online ? kit::GREEN : kit::MUTED;
  if (node.alert == 1) {
    colour = kit::AMBER;
  } else if (node.alert > 1) {
    colour = kit::RED;
  }
  kit::add_pill_badge(node.online ? "Online" : "Offline", colour);
}

void show_map_flows_unavailable_note(std::string_view error) {
  // The format is a named constant checked only at run time. It gets this one argument, and a
  // placeholder for a second would throw fmt::format_error.
  wrapped_text(fmt::format(fmt::runtime(FLOWS_UNAVAILABLE_FORMAT), error), kit::AMBER);
}

void show_map_no_flows_note() {
  wrapped_text(NO_FLOWS_NOTE, kit::MUTED);
}

// The caller passes counts already limited to online nodes: 1 and 3 give "1 machine · 3 devices
// online".
std::string online_counts_text(std::size_t machines, std::size_t devices) {
  return fmt::format("{} machine{} \u00b7 {} device{} online", machines, plural(machines), devices,
                     plural(devices));
}

// The sending links are part of the first number, not added to it: 4 and 1 give "4 live
// connections (1 sending)".
std::string live_connections_text(std::size_t links, std::size_t sending) {
  return fmt::format("{} live connection{} ({} sending)", links, plural(links), sending);
}

bool show_map_cards(MapPage& page, PageContext& context, const MapNodeLists& lists,
                    MapInstant now) {
  AppState& state = context.state;
  const bool admin = is_admin_view(state);
  const bool control_known = state.session.control_id.has_value();
  // The tallest column sets the height. With 3 relays, 5 devices and 2 machines this is max(4, 5,
  // 2, 2) = 5 rows. The floor of 2 covers an empty map.
  const std::size_t rows = std::max(
      {page.model.relays.size() + 1, lists.devices.size(), lists.machines.size(), std::size_t{2}});
  // The diagram paints 28 points less than it is given; the frame's margins and border take
  // 34, so the frame fits the layout only when the given width leaves the other 6 out.
  constexpr float FRAME_EXTRA = 2 * (16 + 1) - 28;
  // With 1000 points available the diagram is given 994 and paints 966, and the 34 of the frame
  // bring it back to 1000. Below 726 available, the floor of 720 takes over and the frame is wider
  // than the view, which the tab's horizontal scrollbar makes reachable.
  const float width = std::max(ImGui::GetContentRegionAvail().x - FRAME_EXTRA, 720.0f);
  const float height = std::max(static_cast<float>(rows) * DIAGRAM_PITCH + 36 + 24, 240.0f);
  bool moved = false;
  framed(10, 16, [&] {
    // Idle dots are on for 12 links or fewer and off from 13, unless something is selected, which
    // turns them on at any count. The address lookup holds its own copy of the peer map handle and
    // gives no address before a peer map has arrived.
    moved = draw_connection_diagram(
        DiagramInputs{
            .width = width,
            .height = height,
            .admin = admin,
            .devices = lists.devices,
            .relays = page.model.relays,
            .machines = lists.machines,
            .active_sessions_only = page.active_sessions_only,
            .animate_packets = page.animate_packets,
            .home_relays = page.home_relays,
            .machine_rules = page.machine_rules,
            .rules = page.rules,
            .links = page.model.links,
            .home_relay_of = &page.model.home_relay_of,
            .time = ImGui::GetTime(),
            .now = now,
            .idle_dots = page.selection.has_value() || page.model.links.size() < 13,
            .control_known = control_known,
            .private_ipv4 = [peers = state.session.peer_map](
                                const crypto::EndpointId& id) -> std::optional<base::Ipv4Address> {
              if (!peers) {
                return std::nullopt;
              }
              for (const proto::Peer& peer : peers->peers) {
                if (peer.id == id) {
                  return peer.v4;
                }
              }
              return std::nullopt;
            },
        },
        page.selection);
  });
  // Tested after the diagram, which is handed the selection, and needed because the panel
  // dereferences it.
  if (page.selection) {
    ImGui::Dummy({0, 10});
    framed(10, 16, [&] { draw_isolated_panel(page, lists, state); });
  }

  return moved;
}

// Builds the node lists itself but does not rebuild the model: it draws page.model as the last
// rebuild left it.
bool show_map_cards(MapPage& page, PageContext& context) {
  const MapSessionView session = session_view(context.state);
  return show_map_cards(page, context, build_node_lists(session, page.online_only),
                        base::SystemClock::instance().now());
}

void show_map_tab(MapPage& page, PageContext& context) {
  show_map_tab(page, context, base::SystemClock::instance().now());
}

// Taking the time as a parameter gives the fetch interval, the rebuild interval and the sending
// test one and the same instant within a frame.
void show_map_tab(MapPage& page, PageContext& context, MapInstant now) {
  AppState& state = context.state;
  const bool admin = is_admin_view(state);
  const bool control_known = state.session.control_id.has_value();
  if (!admin) {
    forget_fetched(page);
  } else {
    take_results(page, state);
    const bool due = !page.fetched_at || now - *page.fetched_at >= MAP_FETCH_EVERY;
    // One fetch at a time: an overdue one waits until the running one has been taken. It also
    // needs a known control id and a way to make an asker.
    if (due && !page.fetch && control_known && context.rules_asker) {
      // Stamped at the start, so the interval runs from start to start, and a failed fetch waits
      // just as long before the next try.
      page.fetched_at = now;
      auto cell = std::make_shared<MapFetchCell>();
      // The coroutine takes the maker and the cell by value, so it does not depend on this frame's
      // context. The page keeps the other handle to the cell for take_results.
      StartedAction action =
          start_action(state.runtime, run_map_fetch(*context.rules_asker, cell), state.repaint);
      page.fetch = RunningMapFetch{std::move(cell), std::move(action)};
    }
  }

  const MapSessionView session = session_view(state);
  const MapNodeLists lists = build_node_lists(session, page.online_only);

  // Between rebuilds the frames reuse the model. A cleared time skips the wait, which is how new
  // results and changed check boxes take effect early.
  if (!page.rebuilt_at || now - *page.rebuilt_at >= MAP_REBUILD_EVERY) {
    const std::vector<proto::Half> halves = own_halves(state);
    rebuild_map_model(
        page.model, session, lists,
        MapSources{.map = page.map ? &*page.map : nullptr,
                   .own_halves = halves,
                   .relay_settings = page.relay_settings ? &*page.relay_settings : nullptr,
                   .control_links = page.control_links},
        now);
    page.rebuilt_at = now;
  }

  // Only admins get the notice, and so only they can ask for the reports.
  const bool turn_on_asked = admin && draw_notice(page);
  draw_summary(page, admin, lists, now);

  ImGui::BeginChild("map scroll", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  const bool moved = show_map_cards(page, context, lists, now);
  // ImGui requires this call whatever BeginChild returned.
  ImGui::EndChild();

  // The click is acted on after drawing, and is dropped if the control id or the asker is not
  // there.
  if (turn_on_asked && control_known && context.rules_asker) {
    if (page.turn_on) {
      page.turn_on->task.abort();
    }
    page.turn_on =
        start_action(state.runtime, run_turn_on_reports(*context.rules_asker), state.repaint);
  }
  // Movement in the diagram asks for a repaint after 0.08 seconds, about 12 a second. Otherwise 2
  // seconds is enough to keep the polling and the interval checks above going.
  kit::kit_context().requests().repaint_after(ImGui::GetTime(), moved ? 0.08 : 2.0);
}

// Reports success even when requests failed, because failures travel in the cell: without an
// asker, or when the map request fails, the error text takes the place of the map.
asio::awaitable<base::Result<void>> run_map_fetch(RulesAskerMaker maker,
                                                  std::shared_ptr<MapFetchCell> cell) {
  using namespace base::awaitable_operators;
  MapFetch fetch;
  base::Result<mesh::RulesAsker> asker = co_await maker();
  if (!asker) {
    fetch.map = asker.error().chain_text();
  } else {
    const mesh::ControlTarget target{asker->node, asker->control, MAP_REQUEST_LIMIT};
    // The three requests are awaited together and each result is checked on its own, so missing
    // rules or relay settings do not cost the map. The empty optional means no new relay settings
    // are handed over.
    auto [map, access, relays] =
        co_await (mesh::ask_connection_map(target) && fetch_people_access(*asker) &&
                  mesh::get_or_set_network_relays(target, std::nullopt));
    if (map) {
      fetch.map = std::move(*map);
    } else {
      fetch.map = map.error().chain_text();
    }
    if (access) {
      fetch.rules = std::move(access->port_rules);
    }
    if (relays) {
      fetch.relays = std::move(*relays);
    }
  }
  {
    // Filled once, as the last step before returning, so take_results finds either nothing or the
    // complete result.
    std::lock_guard lock(cell->mutex);
    cell->result = std::move(fetch);
  }
  co_return base::ok();
}

// Unlike the map fetch, this returns its errors, and take_results shows the failure text in a red
// toast. The new settings themselves are not passed back; the page learns of them from the fetch
// that follows.
asio::awaitable<base::Result<void>> run_turn_on_reports(RulesAskerMaker maker) {
  base::Result<mesh::RulesAsker> asker = co_await maker();
  if (!asker) {
    co_return asker.error();
  }
  proto::SettingsChange change;
  // Reports are the only field set in this change request.
  change.reports = true;
  base::Result<mesh::NetworkSettings> changed = co_await mesh::change_settings_as_admin(
      std::move(change), std::move(*asker), MAP_REQUEST_LIMIT);
  if (!changed) {
    co_return changed.error();
  }
  co_return base::ok();
}

} // namespace quorvel::desktop
