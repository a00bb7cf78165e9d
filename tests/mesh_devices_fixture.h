#pragma once
// Devices of this process against a running `quorvel_control run`, each a node, a device key
// and the keeper of its network's signed rules, as the app holds them; besides the test support's
// devices of the control plane fixture.

#include "rules_device_fixture.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/control/networks/store/signed_rules.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/setup/tls_settings.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/draft/rules_first_version.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::e2e {

// A change step that always changes something: the machine's tag follows a count.
inline std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> retag(std::string machine,
                                                                           std::uint64_t count) {
  return [machine = std::move(machine),
          count](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
    const std::vector<std::string> tag = {fmt::format("n{}-{}", count, draft.number)};
    const std::vector<std::string> none;
    auto tagged = mesh::set_tags_in_draft(draft, machine, tag, none);
    if (!tagged) {
      return std::move(tagged.error());
    }
    return draft.number;
  };
}

class MeshDevicesTest : public RulesDeviceTest {
protected:
  ~MeshDevicesTest() override {
    for (MeshDevice& device : mesh_devices_) {
      if (device.node) {
        run(mesh::close_mesh_endpoint(device.node->endpoint, clock_));
      }
    }
  }

  // A device of this process joined with `ticket`; null when it could not (the test has
  // failed then).
  // With `serving`, it answers questions about its rules on `quorvel/trust/1` as every device's
  // agent does (`serve_rules`).
  MeshDevice* join_device(const std::string& ticket_text, const proto::DeviceInfo& info,
                          bool serving = false) {
    std::vector<std::string> protocols;
    if (serving) {
      protocols.emplace_back(proto::TRUST_PROTOCOL);
    }
    std::optional<MeshDevice> joined = joined_device(ticket_text, info, std::move(protocols));
    if (!joined) {
      return nullptr;
    }
    MeshDevice& device = mesh_devices_.emplace_back(std::move(*joined));
    if (serving) {
      transport::TransportAddresses addresses;
      for (const auto& address : device.node->endpoint.local_addresses()) {
        addresses.insert(
            base::SocketAddress{base::IpAddress::loopback(base::IpFamily::V4), address.port});
      }
      lookup_->add(device.id(), addresses);
      transport::testing::spawn(io_.get_executor(), serve_rules(device));
    }
    return &device;
  }

  // The answering side of a comparison of rules, from `device`'s keeper: the versions after the
  // asker's newest, or `Behind` with its own newest when the asker has newer ones; offered
  // versions are stored.
  static asio::awaitable<void> serve_rules(MeshDevice& device) {
    for (;;) {
      auto incoming = co_await device.node->endpoint.accept();
      if (!incoming) {
        co_return;
      }
      auto connection = co_await incoming->established();
      if (!connection) {
        continue;
      }
      auto proved =
          co_await mesh::exchange_pq_proof(*connection, *device.key, base::SystemClock::instance());
      if (!proved) {
        continue;
      }
      transport::testing::spawn(co_await asio::this_coro::executor,
                                answer_rules(*connection, device.keeper));
    }
  }

  static asio::awaitable<void> answer_rules(transport::Connection connection,
                                            std::shared_ptr<mesh::RulesKeeper> keeper) {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) {
        co_return;
      }
      auto halves = std::move(*stream).split();
      auto request = co_await proto::receive_typed_message<proto::TrustRequest>(halves.second);
      if (!request) {
        co_return;
      }
      proto::TrustReply reply{proto::TrustReply::Unsigned{}};
      const std::shared_ptr<const mesh::Known> known = keeper->known();
      if (const auto* offer = std::get_if<proto::TrustRequest::Offer>(&request->value)) {
        auto storing = mesh::store_fetched_rules(*keeper, offer->versions);
        base::Result<bool> stored = co_await std::move(storing);
        reply = stored ? proto::TrustReply{proto::TrustReply::Done{}}
                       : proto::TrustReply{proto::TrustReply::Refused{
                             {proto::ControlErrorCode::Invalid, stored.error().chain_text()}}};
      } else if (const auto* asked = std::get_if<proto::TrustRequest::Versions>(&request->value);
                 asked != nullptr && known) {
        const std::uint64_t after = asked->after.value_or(0);
        std::optional<proto::RulesVersions> later =
            after >= known->newest_number() ? std::nullopt
                                            : mesh::versions_after(*known, after, std::nullopt);
        if (later) {
          reply =
              proto::TrustReply{proto::TrustReply::State{mesh::trust_state_of(std::move(*later))}};
        } else {
          reply = proto::TrustReply{proto::TrustReply::Behind{known->newest_number()}};
        }
      }
      (void)co_await proto::send_typed_message(halves.first, reply);
      (void)co_await halves.first.finish();
    }
  }

  // Turns the rules of the network `name` signed: `admin` drafts version 1 from the tables
  // beside the running control plane and signs it, and it goes into the store.
  static void sign_rules(std::string_view name, const MeshDevice& admin) {
    const std::uint64_t now = base::unix_time_ms();
    auto draft = mesh::build_first_rules_document(
        testing::network_state_in_store(db(), name, admin.id(), now).value(), admin.id(), now);
    ASSERT_TRUE(draft) << draft.error().chain_text();
    auto keys = mesh::device_signing_keys(*admin.key);
    ASSERT_TRUE(keys);
    auto sealed = mesh::sign_rules_draft(std::move(*draft), nullptr, *keys);
    ASSERT_TRUE(sealed && *sealed) << (sealed ? "no version" : sealed.error().chain_text());
    store_chain(name, mesh::rules_versions_of(std::move(**sealed)));
  }

  static std::vector<std::string> member_names(const mesh::Known& rules) {
    std::vector<std::string> names;
    for (const mesh::Member& member : mesh::sort_claims_into_members(rules, base::unix_time_ms())) {
      names.push_back(member.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A second admin's device whose node runs on an io_context of its own, so that it can sign a
  // version while the first device's change waits inside its draft step.
  struct SideDevice {
    asio::io_context io;
    std::optional<MeshDevice> device;
  };
  void join_side(SideDevice& side, const std::string& ticket_text) {
    auto ticket = mesh::decode_join_ticket(ticket_text);
    ASSERT_TRUE(ticket) << ticket.error().chain_text();
    MeshDevice device;
    device.key = std::make_shared<const mesh::DeviceKey>(mesh::DeviceKey::generate().value());
    transport::EndpointConfig config;
    config.bind = {{base::IpAddress::unspecified(base::IpFamily::V4), 0}};
    config.groups = mesh::build_tls_provider(mesh::node_key_exchange_groups())->endpoint_groups();
    config.lookups = {lookup_};
    auto endpoint = transport::Endpoint::bind(
        side.io.get_executor(), device.key->transport_key().value(), std::move(config));
    ASSERT_TRUE(endpoint) << endpoint.error().chain_text();
    device.node = mesh::MeshNode{mesh::NodeRuntime{side.io.get_executor(), pool_.get_executor()},
                                 {},
                                 std::move(*endpoint),
                                 lookup_};
    device.control = mesh::ControlPlaneAddress{ticket->control, ticket->control_addrs};
    proto::ControlRequest request{proto::ControlRequest::Join{ticket->key, device_info("tab")}};
    auto joined = transport::testing::run(
        side.io, mesh::request_once(*device.node, device.control, 20s, std::move(request)));
    ASSERT_TRUE(joined && *joined && std::holds_alternative<Reply::Joined>((*joined)->value));
    device.keeper = std::make_shared<mesh::RulesKeeper>(device.id(), ticket->control, pool_);
    side.device = std::move(device);
  }
  void close_side(SideDevice& side) {
    if (side.device && side.device->node) {
      (void)transport::testing::run(
          side.io,
          mesh::close_mesh_endpoint(side.device->node->endpoint, base::SystemClock::instance()));
    }
  }

  // A list: tests hold pointers to the devices.
  std::list<MeshDevice> mesh_devices_;
};

} // namespace quorvel::control::e2e
