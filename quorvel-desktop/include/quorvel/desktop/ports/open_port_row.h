#pragma once
// A forwarded port of this computer as the Ports page keeps it: its saved entry joined with what
// happens now (a start under way, the forward that listens for it, the last failed start), its
// status line, and its row: the layout, the machine's current name and what the person did in
// it (the Open, Close or Try again button, and removal).

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/machine_views/machine_names.h"
#include "quorvel/desktop/ports/forwarder_status.h"
#include "quorvel/desktop/ports/ports_file.h"

#include "quorvel/mesh/agent_client/forward/port_forward.h"

#include "quorvel/base/error.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop::ports {

// A forward that listens for a row. Dropping it ends the forward: its listeners close and its
// status watch is closed.
struct Listening {
  boost::asio::ip::tcp::endpoint local;
  std::shared_ptr<mesh::ForwardStateWatch> status;
  mesh::PortForward forward;

  explicit Listening(mesh::PortForward started)
      : local(started.local_address()), status(started.shared_state()),
        forward(std::move(started)) {}

  ForwarderStatus latest() const { return forwarder_status(status->get()); }
  // The network's rules changed: a forward that waits after a refusal tries again now.
  void rules_changed() const { forward.retry(); }
};

// Where a start task leaves its one result; the window takes it out. Any thread.
class ListeningSlot {
public:
  void put(base::Result<Listening> result) {
    const std::lock_guard lock(mutex_);
    result_.emplace(std::move(result));
  }
  std::optional<base::Result<Listening>> take() {
    const std::lock_guard lock(mutex_);
    std::optional<base::Result<Listening>> taken = std::move(result_);
    result_.reset();
    return taken;
  }

private:
  std::mutex mutex_;
  std::optional<base::Result<Listening>> result_;
};

// A running start and the slot it reports in.
struct PortStart {
  std::shared_ptr<ListeningSlot> slot;
  ActionTask task;
  // The access rules changed while the forward was starting: it hears of it once it listens,
  // as the forwards that were listening then did.
  bool rules_changed_meanwhile = false;
};

struct PortRow {
  SavedPort saved;
  // Why the last start failed, as its whole error chain.
  std::optional<std::string> message;
  std::optional<Listening> listening;
  std::optional<PortStart> start_task;
};

// Idle rows of saved ports, and the saved entries of rows, in their order.
std::vector<PortRow> rows_of(std::vector<SavedPort> saved);
std::vector<SavedPort> saved_ports(std::span<const PortRow> rows);

// Aborts the row's start, drops its forward and clears its message; `on` stays.
void stop_port_row(PortRow& row);

// "{host} via {machine}" for a port behind the machine, else the machine's name.
std::string port_target(const SavedPort& saved);
StatusLine port_row_status(const PortRow& row);

// Takes the name of the first of `machines` whose id's text is the row's endpoint; a row whose
// machine is not among them keeps its name.
void refresh_machine_name(std::span<const MachineRecord> machines, PortRow& row);

// What the person did in a row in this frame.
struct PortRowUse {
  // "Open", "Close" or "Try again".
  bool switch_used = false;
  bool remove_used = false;
};

// Draws a row with its status line; the page's own layout.
using OpenPortRowPainter = std::function<PortRowUse(const StatusLine& status, const PortRow& row)>;

// The row in a scope of its own for `index`: the machine's name refreshed, the status worked
// out and the row drawn. Its button turns the port off when it is on and has not failed, else
// on, stops it either way (a port that stays on starts again) and sets `changed`, so that the
// ports file is written; its removal makes it the `chosen_row`.
void show_open_port_row(std::size_t index, std::span<const MachineRecord> machines, PortRow& row,
                        bool& changed, std::optional<std::size_t>& chosen_row,
                        const OpenPortRowPainter& draw_row);

// What a row leaves of the available width to its actions, and the least width of its
// description.
inline constexpr float PORT_ROW_ACTIONS_SPACE = 330.0f;
inline constexpr float PORT_ROW_DESCRIPTION_MIN = 140.0f;
inline constexpr float PORT_ROW_DESCRIPTION_HEIGHT = 36.0f;

// A row's layout, left to right on the current line: the status dot in `status`, 4 points, the
// description in an area 36 high and as wide as the available width less 330 points (at
// least 140), then the actions in a scope of their own.
void draw_port_row(kit::Colour status, const std::function<void()>& description,
                   const std::function<void()>& actions);

} // namespace quorvel::desktop::ports
