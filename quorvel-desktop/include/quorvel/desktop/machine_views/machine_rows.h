#pragma once
// Pieces of the Machines page's rows and of the details of machines and people: the row's
// content, its column cells and name column, the approval buttons of a waiting device, the
// notice that this computer is not in the list, and the labelled, copyable details row.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/machine_views/device_addresses.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view THIS_COMPUTER_MISSING = "This computer is not in the list yet";
inline constexpr std::string_view THIS_COMPUTER_MISSING_HINT =
    "Add it to open its shells, files and screen from your other devices.";
inline constexpr float DETAILS_LABEL_WIDTH = 124.0f;
inline constexpr float DETAILS_ROW_HEIGHT = 28.0f;
inline constexpr float MACHINE_ROW_HEIGHT = 38.0f;
inline constexpr float MACHINE_CELL_LINE_HEIGHT = 16.0f;

// The row's body (drawn by the Machines page) across the available width, with the height of
// ImGui's framed widgets made 38.
void show_machine_row_content(const std::function<void()>& row_body);

// A column cell of the row body: exactly `width` wide, at least 38 high, its items 2 apart with
// framed widgets 16 high, the content 2 below its top.
void show_machine_row_cell(float width, const std::function<void()>& content);

// The machine's name line (drawn by the Machines page, which sets `name_clicked`) and under it
// the machine's addresses as `show_device_addresses` gives them to `address_row`.
struct MachineAddresses {
  const std::optional<AddressView>& view;
  const PrivateNetworkHere& here;
  std::function<void(const DeviceAddressTexts&)> address_row;
};
void show_machine_name_column(const proto::EndpointId& id, std::span<const std::string> reported,
                              bool& name_clicked,
                              const std::function<void(bool& name_clicked)>& name_line,
                              const MachineAddresses& addresses);

enum class WaitingChoice { None, Approve, Refuse };

// "Approve", and "Refuse" for a device that joins for the first time (one that comes back can
// only be approved), both disabled while `busy` (an approval of this device runs). The page
// starts the approval with the choice and keeps its slot busy until it takes the outcome.
WaitingChoice show_waiting_device_actions(bool comes_back, bool busy);

// The approval of a waiting device, which the page binds to a copy of the device and its page
// context. `WaitingChoice::None` is never passed.
using ApproveWaitingDevice =
    std::function<boost::asio::awaitable<base::Result<void>>(WaitingChoice choice)>;

// The buttons above, busy while `slot` holds an approval; a click starts the approval into
// `slot`, aborting one still there. The page empties the slot when it takes the outcome.
void show_waiting_device_actions(bool comes_back, std::optional<StartedAction>& slot,
                                 const ActionRunner& runner, const ApproveWaitingDevice& approve);

// The heading, the hint in MUTED, 4 points, and `buttons` in a row.
void show_this_computer_missing_notice(const std::function<void()>& buttons);

// The value cell's width in `available` points.
float details_value_width(float available);

// The label in MUTED in a 124-wide cell, the value (monospace when asked) wrapping in its cell,
// and a copy button of `copy` described by the label made fit for a sentence; `copied` is set to
// whether the button copied in this frame.
kit::Response show_details_row(std::string_view label, std::string_view value, bool monospace,
                               std::string_view copy, bool& copied);

} // namespace quorvel::desktop
