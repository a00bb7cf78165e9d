#pragma once
// The removal of a machine from its settings dialog: "Remove machine" first asks in place, and
// only "Yes, remove it" starts the removal, as a background action whose outcome the dialog
// takes on a later frame:
//
//     idle --Remove machine--> confirming --Yes, remove it--> removing (busy) --> the dialog
//
// A second "Yes, remove it" while one runs starts a new removal and stops the one before, so
// at most one removal of a dialog runs. Drawing is on the window thread; the removal runs on the
// runtime and meets the window only through its slot and the repaint.

#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view REMOVE_MACHINE = "Remove machine";
inline constexpr std::string_view YES_REMOVE_IT = "Yes, remove it";

// What the settings dialog keeps of the removal.
struct MachineRemoval {
  std::string name;
  crypto::EndpointId id;
  // The confirmation shows.
  bool armed = false;
  // A change of the dialog is under way; shared with its other changes.
  bool busy = false;
  // The removal started last, until the dialog takes its outcome.
  std::optional<StartedAction> removal;
};

// Removes the machine `id` from the network, ending in "{name} removed from the network".
using MachineRemover = std::function<boost::asio::awaitable<base::Result<std::string>>(
    std::string name, crypto::EndpointId id)>;

// The removal as this device does it with the network's rules: a signed change where the rules
// are signed, else the control plane's removal. A device that is not an admin's is refused
// ("only admin devices can do this").
boost::asio::awaitable<base::Result<std::string>>
remove_machine_as_admin(mesh::RulesAsker asker, std::string name, crypto::EndpointId id);

// `remove_machine_as_admin` with a copy of `asker` for each removal.
MachineRemover machine_remover(mesh::RulesAsker asker);

// The control, once a frame, at the end of the dialog's bottom line.
void draw_remove_machine_button(MachineRemoval& dialog, const MachineRemover& remove,
                                const ActionRunner& runner);

} // namespace quorvel::desktop
