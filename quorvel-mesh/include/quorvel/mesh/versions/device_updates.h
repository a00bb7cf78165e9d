#pragma once
// Asking chosen devices to update themselves now, and the sentence and lines that sum it up.
//
// A Windows installer updates the whole installation, so a Windows machine whose person's app
// is online on the same computer is asked through that app first; only when the app does not
// take the request is the machine asked itself, in a second pass after the first has ended.

#include "quorvel/mesh/versions/device_asks.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view NO_ASKABLE_DEVICES = "none of these devices can be asked";

struct UpdateOutcome {
  // Such as "2 devices update themselves now."; empty when none does.
  std::string summary;
  // "<name>: <why>" for each device that did not take the request, in text order.
  std::vector<std::string> lines;

  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

// A machine asked through the app of its computer.
struct AskedThrough {
  proto::Device machine;
  std::string app_key;
};

struct SplitAppAnswers {
  std::vector<AskedThrough> app_took;
  std::vector<AskedThrough> app_did_not;
};

bool is_requested_device(const std::vector<std::string>& requested, const proto::Device& device);

// The key of the app through which a Windows machine is asked: among the kept Windows devices
// of the machine's host name, the first online person's device, unless two or more machines
// share that host name.
std::optional<std::string> app_on_same_computer(const proto::Device& machine,
                                                const std::vector<proto::Device>& kept);

// An app took the request when it answered with any status but Cannot.
SplitAppAnswers split_app_answers(std::vector<AskedThrough> pairs, const CollectedAnswers& answers);

std::map<std::string, std::string> device_names_by_id(const std::vector<proto::Device>& devices);

// Asks the devices, all at once, `UpdateNow`; the answers by key.
using AskDevicesToUpdate =
    std::function<boost::asio::awaitable<CollectedAnswers>(std::vector<proto::Device>)>;

// The action on the listed devices, asked through `ask`. Fails with NO_ASKABLE_DEVICES (kind
// InvalidInput) when no requested key names an askable device.
boost::asio::awaitable<base::Result<UpdateOutcome>>
update_listed_devices(std::vector<proto::Device> listed, std::vector<std::string> requested,
                      AskDevicesToUpdate ask);

// The whole action: the control plane's device list, their addresses into the node's lookup,
// then `update_listed_devices` with `ask_devices`. Fails as the device list does, too.
boost::asio::awaitable<base::Result<UpdateOutcome>>
update_devices(std::shared_ptr<const VersionClient> client, std::vector<std::string> requested);

} // namespace quorvel::mesh
