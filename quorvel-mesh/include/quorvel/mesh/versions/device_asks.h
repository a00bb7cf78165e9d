#pragma once
// Putting one update question to devices of the network on the upgrade protocol:
//
//     admin's app                                   device
//     [UpdateNow only] control plane: Note AskedUpdate(device)  <- Noted, within the client's limit
//     connect with the upgrade protocol id  ---->
//     post-quantum proofs                   <--->
//     one stream: UpgradeRequest, finish    ---->
//                                           <----   UpgradeReply (at most UPGRADE_FRAME_LIMIT)
//     close 0 "done"                        ---->
//
// From the connection on, Status gets STATUS_ASK_LIMIT and UpdateNow UPDATE_ASK_LIMIT. This
// app's own id is answered here, without a connection and without a note. At most
// DEVICE_ASK_SLOTS devices of one call are being asked at once, the note included.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::size_t DEVICE_ASK_SLOTS = 16;
inline constexpr std::chrono::seconds STATUS_ASK_LIMIT{5};
inline constexpr std::chrono::seconds UPDATE_ASK_LIMIT{15};

inline constexpr std::string_view DEVICE_DOES_NOT_ANSWER = "it does not answer";
// The device closed the connection as unauthorized: it does not count this one as an admin's.
inline constexpr std::string_view UPGRADE_NOT_ACCEPTED =
    "it does not take updates from this device";

// A device's `State` answer; a `Refused` answer is a failure with its text.
using DeviceAnswer = base::Result<proto::UpgradeState>;

struct DeviceAskResult {
  // The device's id in its 64-digit text form.
  std::string key;
  DeviceAnswer answer;
};

// Every asked device's answer by its key.
using CollectedAnswers = std::map<std::string, DeviceAnswer>;

// One question to `device` over a connection of its own, without a time limit of its own.
// Fails with UPGRADE_NOT_ACCEPTED (kind PermissionDenied) when the device closes with 403, with
// the refusal's text (kind PermissionDenied) for `Refused`, and as connecting, the proofs, the
// stream and the frames fail.
boost::asio::awaitable<DeviceAnswer> ask_upgrade_question(MeshNode node,
                                                          std::shared_ptr<const DeviceKey> key,
                                                          crypto::EndpointId device,
                                                          proto::UpgradeRequest question);

// This app's answer to its own question: for `Update` it first asks its update loop to look
// for a new version now.
proto::UpgradeState local_update_answer(OwnUpdates& own, const proto::UpgradeRequest& question);

// One device's answer under the rules above, holding one of `pool`'s slots throughout.
boost::asio::awaitable<DeviceAskResult>
ask_device_about_update(std::shared_ptr<const VersionClient> client, proto::Device device,
                        proto::UpgradeRequest question, std::shared_ptr<base::Permits> pool);

// Asks every device at once, at most DEVICE_ASK_SLOTS at a time, and collects the answers; one
// device's failure is its entry and never stops the others.
boost::asio::awaitable<CollectedAnswers> ask_devices(std::shared_ptr<const VersionClient> client,
                                                     std::vector<proto::Device> devices,
                                                     proto::UpgradeRequest question);

// What `ask_devices` runs for each device once it holds a slot.
using AskOneDevice = std::function<boost::asio::awaitable<DeviceAnswer>(proto::Device)>;

// `ask_devices` with its own ask of one device.
boost::asio::awaitable<CollectedAnswers> ask_each_device(std::vector<proto::Device> devices,
                                                         AskOneDevice ask);

} // namespace quorvel::mesh
