#pragma once
// Taking a device out of a network as an admin, named by the text a person typed or picked:
// its name, or its key as 64 hexadecimal digits.
//
//     rules not signed                     the control plane removes it (`RemoveDevice`)
//     a member of the signed rules         a signed change takes it out of the rules
//     waits to be let in for the first     not in the rules at all: the control plane is asked
//     time                                 on `quorvel/trust/1` to refuse it (`Refuse`)
//
// Names are compared exactly and keys in lower case, both after trimming; the draft step and
// the control request get the text as it was typed.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// "{}" is the trimmed name.
inline constexpr std::string_view SEVERAL_DEVICES_WAIT =
    "several devices called {} wait; use the key instead of the name";

// The waiting device that `text` names: the first whose key is the trimmed text in lower case,
// else the one whose name is the trimmed text; none when no device fits. Fails with
// `SEVERAL_DEVICES_WAIT` (kind InvalidInput) when several have that name.
base::Result<std::optional<proto::Waiting>>
find_waiting_device(std::span<const proto::Waiting> waiting, std::string_view text);

// The device entry of a waiting device, as the page shows the refused device.
proto::Device waiting_device_entry(const proto::Waiting& waiting);

// Removes or refuses the device that `text` names (see above), each exchange with the control
// plane bounded by `limit`, and gives its entry. `asker.key` must be set. Fails, unchanged,
// with the failures of bringing the rules current, of `find_waiting_device`, of the refusal's
// question (a refusal of the control plane as `ControlRefused`), of the signed change (among
// them "device not found", "an admin device cannot remove itself", "only admin devices can do
// this"), and of the control request, whose answer other than `Removed` fails with
// "unexpected response: ".
boost::asio::awaitable<base::Result<proto::Device>>
remove_device_as_admin(std::string text, RulesAsker asker, base::Clock::duration limit);

} // namespace quorvel::mesh
