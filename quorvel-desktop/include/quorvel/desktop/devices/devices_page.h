#pragma once
// The Devices page: a serial device plugged into a machine of the network, used from this
// computer as if it were plugged in here. The person picks a machine that lends its devices,
// asks it for its ports ("Find ports"), chooses how programs here find a port, sets the line
// and attaches a port; the attached ports are listed above the form with their states.
//
//     "Find ports"   ports.list(machine) on the runtime --slot--> a later frame takes the
//                    outcome, labelled with the machine chosen then
//     "Attach"       the line's text, then "Where", each refused with a toast; the link opens
//                    at once and connects to the machine on its own
//     "Detach"       the row goes, and its link stops
//
// Everything here is touched on the window thread only; a link reports through its status
// watch and counters, and a small task per link asks for a frame when its status changes.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/devices/serial_line.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/mesh/agent_client/serial/serial_link.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view DEVICES_SUBTITLE =
    "Use a serial device of a machine, such as a diagnostic scanner, as if it were here";
inline constexpr std::string_view FIND_PORTS = "Find ports";
inline constexpr std::string_view LOOKING = "Looking…";
inline constexpr std::string_view ATTACH = "Attach";
inline constexpr std::string_view WHERE = "Where";
inline constexpr std::string_view WHERE_ADDRESS_HINT = "127.0.0.1:35000";
inline constexpr std::string_view NO_SERIAL_PORTS = "This machine has no serial ports.";
inline constexpr std::string_view NO_LENDING_MACHINE_ADMIN =
    "No machine lets you use its devices yet. Allow “Use serial devices” on the Access page.";
inline constexpr std::string_view NO_LENDING_MACHINE =
    "No machine lets you use its devices yet. Ask an admin to allow it.";
inline constexpr std::string_view TIMING_NOTE =
    "Software that keeps the timing itself, such as K-line cables driven bit by bit, does not "
    "work over a distance. Adapters with their own processor (ELM327, J2534, most VCIs) do. Do "
    "not flash an ECU over a remote link.";
inline constexpr std::string_view THE_PORTS_NAME = "the port's name";
// An empty "Where" at a network address.
inline constexpr std::string_view DEFAULT_DEVICE_ADDRESS = "127.0.0.1:35000";
// "{}" is the address as typed (trimmed), or the default.
inline constexpr std::string_view NOT_AN_ADDRESS_FORMAT =
    "{} is not an address such as 127.0.0.1:35000";
// The device's local side asks nobody who they are, so it listens where only this computer
// reaches it; "{}" is the address as typed.
inline constexpr std::string_view NOT_LOOPBACK_FORMAT =
    "{} is not a loopback address: other computers could use the device without asking";
// "{}" are the port's name, the machine's name and where programs find it.
inline constexpr std::string_view ATTACHED_FORMAT = "{} of {} is at {}";

// A machine the page offers.
struct MachineChoice {
  crypto::EndpointId id;
  std::string name;
  friend bool operator==(const MachineChoice&, const MachineChoice&) = default;
};

// The session's machines, in its order, that lend this device their serial devices: agents
// (never the app or the command line), not waiting for approval (an expired one stays), with a
// valid key as id and `device` in the access this device holds on them.
std::vector<MachineChoice> machines_with_device_access(const SessionState& session);

// How the page reaches machines; the App gives the mesh's, tests their own.
struct DeviceLinks {
  // The machine's serial ports, in its order, or the failure with its causes.
  std::function<boost::asio::awaitable<base::Result<std::vector<proto::SerialPortInfo>>>(
      crypto::EndpointId machine)>
      list_ports;
  // Opens the link at once; it connects to the machine on its own afterwards.
  std::function<base::Result<mesh::SerialLink>(crypto::EndpointId machine, std::string port,
                                               proto::SerialSettings settings,
                                               mesh::LocalSideChoice local)>
      open_link;
};

// Through the node that `node` holds at each call, with `key`'s proof.
DeviceLinks mesh_device_links(std::shared_ptr<NodeSlot> node,
                              std::shared_ptr<const mesh::DeviceKey> key);

// What programs here open, from "Where" trimmed: the pair's end as typed; or a literal address
// with its port, empty meaning 127.0.0.1:35000, on loopback only. Fails (kind InvalidInput) with
// SERIAL_PAIR_MISSING, NOT_AN_ADDRESS_FORMAT (host names are not looked up) or
// NOT_LOOPBACK_FORMAT.
base::Result<mesh::LocalSideChoice> parse_local_side(devices::DeviceWay way,
                                                     std::string_view where);

// The task that asks for a frame on each change of one link's status; stopped when let go.
class LinkRepaintTask {
public:
  LinkRepaintTask(const boost::asio::any_io_executor& runtime,
                  std::shared_ptr<mesh::LinkStatusWatch> watch, RepaintRequest repaint);
  LinkRepaintTask(LinkRepaintTask&& other) noexcept
      : task_(std::exchange(other.task_, std::nullopt)) {}
  LinkRepaintTask& operator=(LinkRepaintTask&& other) noexcept;
  LinkRepaintTask(const LinkRepaintTask&) = delete;
  LinkRepaintTask& operator=(const LinkRepaintTask&) = delete;
  ~LinkRepaintTask();

private:
  std::optional<ActionTask> task_;
};

// One attached port; letting it go stops its link.
struct AttachedPort {
  // As the page offered the machine; empty when it was no longer offered.
  std::string machine_name;
  // The machine's name of the port, as it sent it.
  std::string port;
  proto::SerialSettings settings;
  mesh::SerialLink link;
  LinkRepaintTask repaint;
};

// A listing's outcome: the ports in the machine's order, or the failure's text.
using PortListing = std::variant<std::vector<proto::SerialPortInfo>, std::string>;

// A listing under way: its slot and task, and the ports it found, which it leaves before its
// slot says Done.
struct RunningListing {
  StartedAction action;
  struct Found {
    std::mutex mutex;
    // Guarded by mutex.
    std::vector<proto::SerialPortInfo> ports;
  };
  std::shared_ptr<Found> found;
};

// What a port row's "Attach" asks for, in the frame it was pressed.
struct AttachRequest {
  std::string machine_name;
  std::string port;
  friend bool operator==(const AttachRequest&, const AttachRequest&) = default;
};

// What the page keeps between frames and visits, until the app ends.
struct DevicesPage {
  static constexpr Page PAGE = Page::Devices;
  // The endpoint id text of the machine `port_listing` belongs to.
  std::string listed_for;
  std::optional<PortListing> port_listing;
  // The chosen machine's endpoint id text; empty when none is.
  std::string machine;
  std::string where;
  std::string settings = "9600 8N1";
  devices::DeviceWay way = devices::DeviceWay::NetworkAddress;
  // In the order they were attached.
  std::vector<AttachedPort> attached;
  std::optional<RunningListing> listing;
  DeviceLinks links;
};

// Attaches the port of `request` on the chosen machine with the page's texts: the line's text
// is read first, then "Where"; the first refusal is a red toast and changes nothing. Attached,
// the port's row is appended and a green toast says where programs find it.
void attach_serial_port(DevicesPage& page, AppState& state, const AttachRequest& request);

// The page's part of the frame: its header, the card of attached ports, the form and the note.
void show_page(DevicesPage& page, PageContext& context);

// The rail's badge: how many attached serial ports are linked to their machine now, in decimal
// digits; empty for none.
std::string count_active_serial_devices(const DevicesPage& page);
// After this device left its network: no listing, no machine chosen, nothing attached.
void network_left(DevicesPage& page, PageContext& context);

} // namespace quorvel::desktop
