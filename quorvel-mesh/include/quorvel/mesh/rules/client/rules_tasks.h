#pragma once
// The background work a device's network session starts on its network's rules keeper: the
// rules sync task, started once with the session, and a comparison of rules with another
// device of the network, started when a page meets that device.
//
// A comparison with one device starts at most once per newest kept version, and again once
// `RULES_OFFER_INTERVAL` has passed or the comparison ended without success (it then ends its
// offer, so that the device is asked again at the next chance).

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/device.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace quorvel::mesh {

// This device as its network session holds it: its node (whose endpoint id is the device's)
// and its device key.
struct RulesSession {
  MeshNode node;
  std::shared_ptr<const DeviceKey> key;
};

// A comparison of the keeper's rules with another device's, run as a task of its own.
using RulesComparisonTask =
    std::function<boost::asio::awaitable<void>(RulesAsker asker, proto::EndpointId other)>;

// Opens the network's keeper with `folder` as its state folder (loading the saved rules, file
// work on `files`) and starts the rules sync task on it under `tasks`, which owns the task and
// stops it with the session. Gives the keeper. Never fails. `files` and `tasks` must outlive
// the task.
boost::asio::awaitable<std::shared_ptr<RulesKeeper>>
start_rules_sync(RulesSession session, ControlPlaneAddress control, std::filesystem::path folder,
                 boost::asio::thread_pool& files, base::StopSource& tasks);

// Starts `compare` with `other` under `tasks` when the keeper of the network holds rules and no
// comparison with `other` at its newest version began within `RULES_OFFER_INTERVAL`; nothing
// for this device itself. Says whether it started one. `files` and `tasks` must outlive the
// task.
bool compare_rules_with_device(const RulesSession& session, const ControlPlaneAddress& control,
                               const proto::EndpointId& other, boost::asio::thread_pool& files,
                               base::StopSource& tasks, const RulesComparisonTask& compare);
// The same with the comparison of the signed-rules exchange, `run_rules_comparison`.
bool compare_rules_with_device(const RulesSession& session, const ControlPlaneAddress& control,
                               const proto::EndpointId& other, boost::asio::thread_pool& files,
                               base::StopSource& tasks);

} // namespace quorvel::mesh
