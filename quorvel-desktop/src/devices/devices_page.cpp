/*
 * Lets the user attach a serial port of another machine to this computer, as one side of a serial
 * port pair or as a loopback address, and detach it again. start_listing runs list_ports_into in
 * the background; the ports land in a holder guarded by a mutex, and take_listing_outcome moves
 * them into the page at the start of a later frame. A press of "Attach" travels out of show_form
 * as an AttachRequest, and attach_serial_port checks the form, opens the link and stores it in
 * page.attached with the task that repaints on status changes. network_left stops the listing and
 * drops the links.
 */
#include "quorvel/desktop/devices/devices_page.h"

#include "quorvel/desktop/devices/serial_device_row.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/agent_client/serial/port_listing.h"
#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/socket_address.h"
#include "quorvel/base/utf8_text.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

constexpr float DEVICES_CARD_MARGIN = 10;
constexpr float FORM_CARD_ROUNDING = 16;
// Width kept free to the right of the machine picker for the button, and also the least width the
// picker gets.
constexpr float FIND_PORTS_ROOM = 160;
constexpr kit::FontKey PORT_KIND_FONT{kit::FontFamily::Proportional, 13.0f};

// A card across the available width: PANEL behind `body`, a 1 point BORDER around it and
// DEVICES_CARD_MARGIN inside, painted once the body's height is known.
void show_devices_card(const char* id, float rounding, const std::function<void()>& body) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  // The background has to lie under the body, but its height is known only afterwards. So the body
  // is drawn into channel 1, the background later into channel 0, and the merge puts channel 0
  // underneath.
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // Margin plus the 1 point border, 11 in all. A card 400 wide leaves its body 400 - 22 = 378.
  const float inset = DEVICES_CARD_MARGIN + 1;
  ImGui::SetCursorScreenPos(ImVec2(top.x + inset, top.y + inset));
  // Kept at 1 or more, because ImGui reads a width of 0 or less as a request relative to the room
  // available.
  const float inner = std::max(width - 2 * inset, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0, 0));
  // A table with one fixed column limits the content region, so widgets in `body` that fill the
  // available width stop at the inner margin.
  if (ImGui::BeginTable(id, 1, ImGuiTableFlags_None, ImVec2(inner, 0))) {
    ImGui::TableSetupColumn("body", ImGuiTableColumnFlags_WidthFixed, inner);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    body();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  // The table is the last item here, so its lower edge is the end of the body. Another item
  // submitted before this line would change the result.
  const ImVec2 bottom(top.x + width, ImGui::GetItemRectMax().y + inset);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top, bottom, kit::to_imgui(kit::PANEL), rounding);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), rounding, ImDrawFlags_None, 1);
  layers.Merge(&painter);
  // Goes back to the top and takes up the whole card as one item, so what follows starts below the
  // border and not below the table.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom.y - top.y));
}

// False while this device is not yet described; otherwise any role but Member counts.
bool is_admins_device(const SessionState& session) {
  return session.this_device && session.this_device->role != proto::MemberRole::Member;
}

// Finds a machine by the text of its id, the form in which page.machine and page.listed_for hold
// it. Null when nothing matches, as with an empty text. The result points into `machines` and
// lasts no longer than that vector.
const MachineChoice* machine_by_id_text(const std::vector<MachineChoice>& machines,
                                        std::string_view text) {
  for (const MachineChoice& machine : machines) {
    if (machine.id.to_string() == text) {
      return &machine;
    }
  }
  return nullptr;
}

// Takes its arguments by value, so they live in the coroutine for as long as it runs. A failure
// travels back as the action's result, the ports through `found`.
asio::awaitable<base::Result<void>> list_ports_into(DeviceLinks links, crypto::EndpointId machine,
                                                    std::shared_ptr<RunningListing::Found> found) {
  base::Result<std::vector<proto::SerialPortInfo>> ports = co_await links.list_ports(machine);
  if (!ports) {
    co_return std::move(ports.error());
  }
  // Locked after the last co_await, so the mutex is not held while the coroutine is suspended.
  const std::lock_guard lock(found->mutex);
  found->ports = std::move(*ports);
  co_return base::ok();
}

asio::awaitable<base::Result<void>>
repaint_on_link_change(std::shared_ptr<mesh::LinkStatusWatch> watch, RepaintRequest repaint) {
  // Stopped, the wait ends as a failure rather than an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    base::Result<void> changed = co_await watch->changed();
    if (!changed) {
      co_return changed;
    }
    repaint();
  }
}

// The outcome of the listing that ended, labelled with the machine chosen now.
void take_listing_outcome(DevicesPage& page) {
  if (!page.listing) {
    return;
  }
  const ActionSlot::Outcome outcome = page.listing->action.slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return;
  }
  // Failure text and ports share page.port_listing, and show_form tells them apart with
  // std::visit.
  if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    page.port_listing = failed->text;
  } else {
    // The guard's scope must end before listing.reset() below, which may release the last
    // reference to the object that owns this mutex.
    const std::lock_guard lock(page.listing->found->mutex);
    page.port_listing = std::move(page.listing->found->ports);
  }
  page.listed_for = page.machine;
  page.listing.reset();
}

// Each listing gets its own `found`, so a late write by an aborted one cannot end up among the
// ports of the new one.
void start_listing(DevicesPage& page, AppState& state, const MachineChoice& machine) {
  auto found = std::make_shared<RunningListing::Found>();
  StartedAction started =
      start_action(state.runtime, list_ports_into(page.links, machine.id, found), state.repaint);
  if (page.listing) {
    page.listing->action.task.abort();
  }
  page.listing.emplace(RunningListing{std::move(started), std::move(found)});
}

// The attached ports, one row each; the index of the row whose "Detach" was pressed.
std::optional<std::size_t> show_attached_card(DevicesPage& page, AppState& state) {
  // The row is only noted here. show_page erases it once the card is finished, as erasing inside
  // the loop would shift the vector being drawn.
  std::optional<std::size_t> detach;
  show_devices_card("attached-ports", 0, [&] {
    kit::show_divided_list(page.attached.size(), ImVec2(16, 12), [&](std::size_t i) {
      const AttachedPort& port = page.attached[i];
      const mesh::LinkCounters& counters = port.link.counters();
      const devices::SerialDeviceLine line{
          .port = port.port,
          .machine = port.machine_name,
          .settings = port.settings,
          .state = devices::link_state_look(port.link.status().get(), counters.bytes_sent.load(),
                                            counters.bytes_received.load()),
          .where = port.link.local_name(),
      };
      const devices::SerialDeviceAsked asked = devices::draw_serial_device_row(line);
      if (asked.copied) {
        state.toasts.push_success(
            fmt::format(fmt::runtime(devices::WHERE_COPIED_FORMAT), port.link.local_name()));
      }
      if (asked.detach) {
        detach = i;
      }
    });
  });
  return detach;
}

// One port of the listing: its name, its kind, and "Attach".
std::optional<AttachRequest> show_port_row(const DevicesPage& page,
                                           const proto::SerialPortInfo& port,
                                           const MachineChoice* listed) {
  // Control characters are escaped for display only. The request at the end carries port.name
  // unchanged, since that is the name the port is opened by.
  const std::string shown = base::escape_control_chars(port.name);
  kit::add_copyable_text(shown, shown, THE_PORTS_NAME);
  ImGui::SameLine();
  // The kind's text names the port first; the row shows the name once.
  const std::string kind = devices::describe_serial_port_kind(port);
  std::string_view kind_text = kind;
  // The prefix is compared with the raw name, before escaping. For a port COM3, a kind text "COM3
  // USB" leaves " USB", which is trimmed to "USB".
  if (kind_text.starts_with(port.name)) {
    kind_text.remove_prefix(port.name.size());
  }
  const std::string kind_shown = base::escape_control_chars(base::trim_white_space(kind_text));
  ImGui::PushFont(kit::kit_context().fonts().find(PORT_KIND_FONT).font);
  kit::add_muted_text(kind_shown);
  ImGui::PopFont();
  ImGui::SameLine();
  const std::string machine_name = listed ? listed->name : std::string();
  const bool attached =
      listed &&
      std::any_of(page.attached.begin(), page.attached.end(), [&](const AttachedPort& other) {
        return other.machine_name == machine_name && other.port == port.name;
      });
  if (kit::add_enabled_button(!attached, kit::NO_ICON, ATTACH, kit::PRIMARY_BUTTON).clicked) {
    return AttachRequest{machine_name, port.name};
  }
  return std::nullopt;
}

// The form: the machine and "Find ports", the line and the way, "Where", and the listing of
// the machine chosen. The port row's request of this frame, if any.
std::optional<AttachRequest> show_form(DevicesPage& page, AppState& state,
                                       const std::vector<MachineChoice>& machines) {
  if (machines.empty()) {
    kit::add_muted_label(is_admins_device(state.session) ? NO_LENDING_MACHINE_ADMIN
                                                         : NO_LENDING_MACHINE);
    return std::nullopt;
  }
  std::vector<kit::Choice<std::string>> choices;
  choices.reserve(machines.size());
  // The id is the value and the name is what the user reads, so two machines with equal names
  // remain separate choices.
  for (const MachineChoice& machine : machines) {
    choices.push_back({machine.id.to_string(), machine.name});
  }
  // With 600 points available the picker gets 440. With 250 the difference would be 90, so it gets
  // the minimum of 160.
  const float picker_width =
      std::max(ImGui::GetContentRegionAvail().x - FIND_PORTS_ROOM, FIND_PORTS_ROOM);
  kit::pick_with_search<std::string>("device-machine", picker_width, page.machine,
                                     kit::CHOOSE_A_MACHINE, choices);
  ImGui::SameLine();
  // Looked up after the picker has run, so a choice made in this frame already counts for the
  // button.
  const MachineChoice* chosen = machine_by_id_text(machines, page.machine);
  // No second listing can be started from the form while one is running, nor without a chosen
  // machine or a function to list with.
  const bool can_list = chosen != nullptr && !page.listing && page.links.list_ports;
  if (kit::add_enabled_button(can_list, kit::IconKind::Refresh, page.listing ? LOOKING : FIND_PORTS,
                              kit::SECONDARY_BUTTON)
          .clicked &&
      chosen != nullptr) {
    start_listing(page, state, *chosen);
  }
  ImGui::Dummy(ImVec2(0, 8));
  devices::show_speed_frame_field(page.settings);
  ImGui::SameLine();
  ImGui::BeginGroup();
  devices::show_device_way_picker(page.way);
  ImGui::EndGroup();
  kit::add_labeled_text_field(WHERE, page.where,
                              page.way == devices::DeviceWay::NetworkAddress
                                  ? WHERE_ADDRESS_HINT
                                  : devices::SERIAL_PAIR_HINT);
  // A listing is shown only while the chosen machine is the one it is labelled with. Choosing
  // another hides it without discarding it, and choosing back shows it again.
  if (!page.port_listing || page.listed_for != page.machine) {
    return std::nullopt;
  }
  ImGui::Dummy(ImVec2(0, 8));
  std::optional<AttachRequest> request;
  std::visit(base::Overloaded{
                 [&](const std::string& failure) {
                   kit::show_tinted_note(kit::make_sentence(failure), kit::RED);
                 },
                 [&](const std::vector<proto::SerialPortInfo>& ports) {
                   if (ports.empty()) {
                     kit::add_muted_text(NO_SERIAL_PORTS);
                     return;
                   }
                   // May be null when the machine has meanwhile dropped out of the offered ones;
                   // show_port_row checks for that.
                   const MachineChoice* listed = machine_by_id_text(machines, page.listed_for);
                   for (std::size_t i = 0; i < ports.size(); ++i) {
                     // The rows repeat the same button label, so the index keeps their IDs apart.
                     ImGui::PushID(static_cast<int>(i));
                     if (std::optional<AttachRequest> asked =
                             show_port_row(page, ports[i], listed)) {
                       request = std::move(asked);
                     }
                     ImGui::PopID();
                   }
                 },
             },
             *page.port_listing);
  return request;
}

} // namespace

// Picks the devices the form may offer, in the session's order. A device has to pass all the
// checks below, and one that fails is left out without a message.
std::vector<MachineChoice> machines_with_device_access(const SessionState& session) {
  std::vector<MachineChoice> offered;
  for (const proto::Device& device : session.devices) {
    // The app and the command line lend no ports, and a machine waiting for an admin may not
    // be reached before it is approved.
    if (device.kind == proto::DeviceKind::Client || device.status == proto::DeviceStatus::Pending) {
      continue;
    }
    // Devices whose id bytes do not form an Ed25519 public key are skipped, because the id is what
    // a machine is reached by.
    if (!crypto::Ed25519PublicKey::from_bytes(device.id.view())) {
      continue;
    }
    if (!mesh::device_access_set(device.access).contains(proto::Permission::Device)) {
      continue;
    }
    offered.push_back({device.id, device.name});
  }
  return offered;
}

// Ties the page to the real mesh. Both functions hold shared pointers, so the slot and the key
// live as long as the links do, and node->get() is called at each use, so they work with what the
// slot holds at that moment.
DeviceLinks mesh_device_links(std::shared_ptr<NodeSlot> node,
                              std::shared_ptr<const mesh::DeviceKey> key) {
  DeviceLinks links;
  links.list_ports = [node, key](crypto::EndpointId machine) {
    return mesh::list_serial_ports(node->get(), *key, machine);
  };
  links.open_link = [node, key](crypto::EndpointId machine, std::string port,
                                proto::SerialSettings settings, mesh::LocalSideChoice local) {
    return mesh::open_device_serial_link(mesh::SerialLinkRequest{
        .node = node->get(),
        .key = *key,
        .machine = machine,
        .port = std::move(port),
        .settings = settings,
        .local = std::move(local),
    });
  };
  return links;
}

// Turns the "Where" field into the local side of the link. Outer white space is ignored. An empty
// field is an error for a serial port pair, while for a network address it means
// DEFAULT_DEVICE_ADDRESS.
base::Result<mesh::LocalSideChoice> parse_local_side(devices::DeviceWay way,
                                                     std::string_view where) {
  const std::string_view trimmed = base::trim_white_space(where);
  switch (way) {
  case devices::DeviceWay::SerialPortPair:
    if (trimmed.empty()) {
      return base::Error(std::string(devices::SERIAL_PAIR_MISSING), base::ErrorKind::InvalidInput);
    }
    return mesh::LocalSideChoice{mesh::LocalSerialPortSide{std::string(trimmed)}};
  case devices::DeviceWay::NetworkAddress: {
    const std::string_view text = trimmed.empty() ? DEFAULT_DEVICE_ADDRESS : trimmed;
    base::Result<base::SocketAddress> address = base::SocketAddress::parse(text);
    if (!address) {
      return base::Error(fmt::format(fmt::runtime(NOT_AN_ADDRESS_FORMAT), text),
                         base::ErrorKind::InvalidInput);
    }
    if (!address->ip.unmapped().is_loopback()) {
      return base::Error(fmt::format(fmt::runtime(NOT_LOOPBACK_FORMAT), text),
                         base::ErrorKind::InvalidInput);
    }
    return mesh::LocalSideChoice{mesh::LocalTcpSide{*address}};
  }
  }
  // Reached only with a value outside the two enumerators. The switch has no default, so a
  // compiler can warn when a new way is added without a case.
  return base::Error("unknown way", base::ErrorKind::InvalidInput);
}

// start_action gets an empty repaint callback here, because the coroutine itself asks for a
// repaint at each change.
LinkRepaintTask::LinkRepaintTask(const boost::asio::any_io_executor& runtime,
                                 std::shared_ptr<mesh::LinkStatusWatch> watch,
                                 RepaintRequest repaint)
    : task_(start_action(runtime, repaint_on_link_change(std::move(watch), std::move(repaint)), [] {
            }).task) {}

// Erasing from page.attached moves the later ports down by assignment. The task held so far is
// aborted first, or it would run on without an owner, and the exchange empties `other` so that its
// destructor does not abort the task just taken over.
LinkRepaintTask& LinkRepaintTask::operator=(LinkRepaintTask&& other) noexcept {
  if (this != &other) {
    if (task_) {
      task_->abort();
    }
    task_ = std::exchange(other.task_, std::nullopt);
  }
  return *this;
}

// A moved-from object holds no task, so the abort happens once, in the object that owns it last.
LinkRepaintTask::~LinkRepaintTask() {
  if (task_) {
    task_->abort();
  }
}

// Checks the line settings, the local side and the machine id before anything is opened. Each
// failure shows a toast and returns, leaving page.attached as it was.
void attach_serial_port(DevicesPage& page, AppState& state, const AttachRequest& request) {
  base::Result<proto::SerialSettings> settings = devices::parse_line_settings(page.settings);
  if (!settings) {
    state.toasts.push_failure(kit::make_sentence(settings.error().chain_text()));
    return;
  }
  base::Result<mesh::LocalSideChoice> local = parse_local_side(page.way, page.where);
  if (!local) {
    state.toasts.push_failure(local.error().message());
    return;
  }
  // The machine comes from the form's id text; request.machine_name serves just for display and
  // for recognizing the port later.
  base::Result<crypto::EndpointId> machine = mesh::parse_endpoint_id(page.machine);
  if (!machine) {
    state.toasts.push_failure(machine.error().chain_text());
    return;
  }
  if (!page.links.open_link) {
    return;
  }
  base::Result<mesh::SerialLink> link =
      page.links.open_link(*machine, request.port, *settings, std::move(*local));
  if (!link) {
    state.toasts.push_failure(link.error().chain_text());
    return;
  }
  // Made while `link` is still whole: the status watch here and the local name in the toast are
  // both read before the link is moved into page.attached.
  LinkRepaintTask repaint(state.runtime, link->status_watch(), state.repaint);
  state.toasts.push_success(
      fmt::format(fmt::runtime(ATTACHED_FORMAT), base::escape_control_chars(request.port),
                  base::escape_control_chars(request.machine_name), link->local_name()));
  page.attached.push_back(AttachedPort{
      .machine_name = request.machine_name,
      .port = request.port,
      .settings = *settings,
      .link = std::move(*link),
      .repaint = std::move(repaint),
  });
}

// Counts the ports whose link is in the Linked state right now, so an attached port that is still
// connecting or has failed is left out. None gives an empty text instead of "0".
std::string count_active_serial_devices(const DevicesPage& page) {
  const auto active =
      std::count_if(page.attached.begin(), page.attached.end(), [](const AttachedPort& port) {
        return std::holds_alternative<mesh::LinkStatus::Linked>(port.link.status().get().value);
      });
  return active == 0 ? std::string() : std::to_string(active);
}

void show_page(DevicesPage& page, PageContext& context) {
  AppState& state = context.state;
  kit::show_page_header(page_title(DevicesPage::PAGE), DEVICES_SUBTITLE, [] {});
  // Taken before anything is drawn, so a listing that has ended shows up in this same frame.
  take_listing_outcome(page);
  ImGui::BeginChild("devices-scroll");
  if (!page.attached.empty()) {
    if (std::optional<std::size_t> detach = show_attached_card(page, state)) {
      // Done after the card has returned. Destroying the AttachedPort also ends its repaint task.
      page.attached.erase(page.attached.begin() + static_cast<std::ptrdiff_t>(*detach));
    }
    ImGui::Dummy(ImVec2(0, 16));
  }
  const std::vector<MachineChoice> machines = machines_with_device_access(state.session);
  std::optional<AttachRequest> request;
  show_devices_card("device-form", FORM_CARD_ROUNDING,
                    [&] { request = show_form(page, state, machines); });
  // Handled after the form's card is complete. The new port joins page.attached below its already
  // drawn card, so its row appears with the next frame.
  if (request) {
    attach_serial_port(page, state, *request);
  }
  ImGui::Dummy(ImVec2(0, 8));
  kit::add_muted_label(TIMING_NOTE);
  ImGui::EndChild();
}

// Forgets what belongs to the old network: the listing, the chosen machine and the attached ports.
// The line settings, the way and the "Where" text stay for the next one.
void network_left(DevicesPage& page, PageContext&) {
  if (page.listing) {
    // The listing's task is aborted by hand before the reset, whereas the attached ports' repaint
    // tasks are aborted by their own destructors in the clear below.
    page.listing->action.task.abort();
  }
  page.listing.reset();
  page.port_listing.reset();
  page.listed_for.clear();
  page.machine.clear();
  page.attached.clear();
}

} // namespace quorvel::desktop
