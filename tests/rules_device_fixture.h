#pragma once
// A device of the mesh against the running control plane: a node of its own on a manual
// clock, joined with a ticket, and the keeper of its network's signed rules with a folder of
// its own.

#include "control_plane_fixture.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/control/networks/store/signed_rules.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/setup/tls_settings.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/base/clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control::e2e {

inline std::uint64_t now_ms() {
  return base::unix_time_ms();
}

class RulesDeviceTest : public ControlPlaneTest {
protected:
  ~RulesDeviceTest() override {
    if (node_) {
      run(mesh::close_mesh_endpoint(node_->endpoint, clock_));
    }
  }

  // A device of this process as the app is one: its node, key and the keeper of its network.
  struct MeshDevice {
    std::shared_ptr<const mesh::DeviceKey> key;
    std::optional<mesh::MeshNode> node;
    mesh::ControlPlaneAddress control;
    std::shared_ptr<mesh::RulesKeeper> keeper;

    mesh::RulesAsker asker() const { return mesh::RulesAsker{*node, key, control, keeper}; }
    const crypto::EndpointId& id() const { return key->id(); }
    std::uint64_t newest() const { return keeper->known()->newest_number(); }
  };

  // A device with a node of its own on the manual clock that accepts `protocols`, joined with
  // `ticket_text`, and the keeper of its network (without a folder); none when it could not
  // join (the test has failed then). The caller closes the node's endpoint.
  std::optional<MeshDevice> joined_device(const std::string& ticket_text,
                                          const proto::DeviceInfo& info,
                                          std::vector<std::string> protocols = {}) {
    auto ticket = mesh::decode_join_ticket(ticket_text);
    if (!ticket) {
      ADD_FAILURE() << ticket.error().chain_text();
      return std::nullopt;
    }
    MeshDevice device;
    device.key = std::make_shared<const mesh::DeviceKey>(mesh::DeviceKey::generate().value());
    transport::EndpointConfig config;
    config.bind = {{base::IpAddress::unspecified(base::IpFamily::V4), 0}};
    config.groups = mesh::build_tls_provider(mesh::node_key_exchange_groups())->endpoint_groups();
    config.lookups = {lookup_};
    config.protocols = std::move(protocols);
    auto endpoint = transport::Endpoint::bind(
        io_.get_executor(), device.key->transport_key().value(), std::move(config));
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error().chain_text();
      return std::nullopt;
    }
    device.node =
        mesh::MeshNode{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
                       {},
                       std::move(*endpoint),
                       lookup_};
    device.control = mesh::ControlPlaneAddress{ticket->control, ticket->control_addrs};
    proto::ControlRequest request{proto::ControlRequest::Join{ticket->key, info}};
    auto joined = run(mesh::request_once(*device.node, device.control, 20s, std::move(request)));
    if (!joined || !std::holds_alternative<Reply::Joined>(joined->value)) {
      ADD_FAILURE() << "joining: " << (joined ? describe(*joined) : joined.error().chain_text());
      run(mesh::close_mesh_endpoint(device.node->endpoint, clock_));
      return std::nullopt;
    }
    device.keeper = std::make_shared<mesh::RulesKeeper>(device.id(), ticket->control, pool_);
    return device;
  }

  // This device: a node of its own on the manual clock, joined with `ticket`, and the keeper
  // of its network's rules with its folder.
  bool join(const std::string& ticket_text, const proto::DeviceInfo& info) {
    std::optional<MeshDevice> device = joined_device(ticket_text, info);
    if (!device) {
      return false;
    }
    key_ = std::move(device->key);
    node_ = std::move(device->node);
    control_ = std::move(device->control);
    keeper_ = std::move(device->keeper);
    keeper_->set_folder(folder_.path());
    return true;
  }

  mesh::RulesAsker asker() const { return mesh::RulesAsker{*node_, key_, *control_, keeper_}; }

  std::optional<std::uint64_t> newest() const {
    const auto known = keeper_->known();
    return known ? std::optional(known->newest_number()) : std::nullopt;
  }

  // Runs the io_context until `holds` says yes, within a bounded real time.
  bool until(const std::function<bool()>& holds) {
    auto waiting = [&holds]() -> asio::awaitable<bool> {
      for (int attempt = 0; attempt < 2000 && !holds(); ++attempt) {
        (void)co_await base::SystemClock::instance().wait_for(10ms);
      }
      co_return holds();
    };
    return run(waiting());
  }

  // Moves the manual clock on the io_context's thread.
  void advance(base::Clock::duration by) {
    auto moving = [this, by]() -> asio::awaitable<bool> {
      clock_.advance(by);
      co_return true;
    };
    run(moving());
  }

  std::filesystem::path saved_rules() const { return folder_.path() / mesh::RULES_LOG_FILE_NAME; }

  base::testing::TempFolder folder_;
  base::ManualClock clock_;
  asio::thread_pool pool_{1};
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  std::shared_ptr<const mesh::DeviceKey> key_;
  std::optional<mesh::MeshNode> node_;
  std::optional<mesh::ControlPlaneAddress> control_;
  std::shared_ptr<mesh::RulesKeeper> keeper_;
};

} // namespace quorvel::control::e2e
