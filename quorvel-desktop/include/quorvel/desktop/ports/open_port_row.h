#pragma once
// An open port of this computer as the Ports page keeps it, and its row: the status line
// (words and colour), the machine's current name, and what the person did in the row (the
// port's switch and the row's second action). The row's layout is the page's own.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/machine_views/machine_names.h"
#include "quorvel/desktop/ports/forwarder_status.h"

#include "quorvel/base/watch_value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorvel::desktop::ports {

// The reading end of a running forwarder's status watch: the last status it published. Its
// task writes; the window reads. Any thread.
class ForwarderStatusWatch {
public:
  ForwarderStatus latest() const { return cell_.current().value; }
  void publish(ForwarderStatus status) { cell_.set(std::move(status)); }

private:
  base::WatchValue<ForwarderStatus> cell_;
};

// A running forwarder as the page holds it; dropping it closes the port.
struct LocalForward {
  // The port it listens on, on this computer's loopback address.
  std::uint16_t local_port = 0;
  std::shared_ptr<const ForwarderStatusWatch> status;
};

struct OpenPortEntry {
  // The machine's name, shared with what draws or reports the port; window thread only.
  std::shared_ptr<std::string> machine = std::make_shared<std::string>();
  // The machine's endpoint id as text.
  std::string endpoint;
  // A host behind the machine; none for the machine itself.
  std::optional<std::string> host;
  std::uint16_t port = 0;
  // The port wished on this computer, and the one it listened on the last time.
  std::optional<std::uint16_t> local;
  std::optional<std::uint16_t> last;
  bool on = false;
  std::optional<std::string> error;
  // The start of its forwarder, until the page takes the outcome.
  std::optional<StartedAction> pending;
  std::optional<LocalForward> forwarder;
};

// Closes the port: aborts a pending start, drops the forwarder, clears the error.
void stop_open_port(OpenPortEntry& entry);

// What the person did in a row in this frame.
struct PortRowUse {
  bool switch_used = false;
  bool second_action_used = false;
};

// Draws a row (the Ports page's layout) with its status line.
using OpenPortRowPainter =
    std::function<PortRowUse(const StatusLine& status, const OpenPortEntry& entry)>;

// Takes the name of the machine of `machines` whose id's text is the entry's endpoint (the
// name stays when none is), works out the status line and draws the row.
PortRowUse open_port_row_status(std::span<const MachineRecord> machines, OpenPortEntry& entry,
                                const OpenPortRowPainter& draw_row);

// The row in a scope of its own for `index`. Its switch turns the port off when it is on and
// has not failed, else on, closes it either way (a port that stays on starts again) and sets
// `saved`, so that the ports file is written; its second action makes it the `chosen_row`.
void show_open_port_row(std::size_t index, std::span<const MachineRecord> machines,
                        OpenPortEntry& entry, bool& saved, std::optional<std::size_t>& chosen_row,
                        const OpenPortRowPainter& draw_row);

} // namespace quorvel::desktop::ports
