#pragma once
// A control plane on loopback whose answers on `quorvel/trust/1` a test scripts, for the
// clients of the signed-rules exchange: it records every question, answers the question
// whether the rules are signed on the control protocol, and writes a scripted list of answers
// on a watch, and answers questions of the DNS settings protocol with `dns_answer_`. The
// device's keeper and a chain of versions signed by this device come with it.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "machine_fixture.h"
#include "rules_fixture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::testing {

// What the scripted control plane answers to one question of the signed-rules protocol.
using TrustReply = proto::TrustReply;
using TrustRequest = proto::TrustRequest;
using Answer = std::function<TrustReply(const TrustRequest&)>;

inline TrustReply state_reply(proto::TrustState state) {
  return TrustReply{TrustReply::State{std::move(state)}};
}

// A control plane on loopback that answers each question with the test's script, and the
// question whether the rules are signed with `signed_answer`; it records every question.
class ScriptedTrustFixture : public MachineFixture {
protected:
  ScriptedTrustFixture() {
    auto keys = device_signing_keys(device_key_);
    EXPECT_TRUE(keys);
    own_keys_ = std::make_shared<const SigningKeys>(std::move(*keys));
  }

  void serve(Answer answer) {
    answer_ = std::move(answer);
    start_machine({std::string(proto::TRUST_PROTOCOL), std::string(proto::CONTROL_PROTOCOL),
                   std::string(proto::NETWORK_PROTOCOL), std::string(proto::SUBNET_PROTOCOL),
                   std::string(proto::DNS_SETTINGS_PROTOCOL)},
                  [this](transport::Connection connection) { return serve_one(connection); });
  }

  RulesAsker asker() {
    return RulesAsker{node_, std::make_shared<const DeviceKey>(device_key_),
                      ControlPlaneAddress{machine_key_.id(), {}}, keeper_};
  }

  // Versions signed by this device as the network's one admin's device.
  const RulesChainBuilder& own_chain() {
    if (own_chain_.versions().empty()) {
      const std::vector<const DeviceKeys*> admins = {own_keys_.get()};
      Document document = network_of(admins, 1, true);
      document.directory = directory_digest(directory_bytes());
      for (std::uint64_t i = 0; i < 4; ++i) {
        own_chain_.add(document, *own_keys_, T0 + i);
      }
    }
    return own_chain_;
  }
  // Versions first..last (1-based) of it, with the people directory.
  proto::TrustState own_versions(std::size_t first, std::size_t last) {
    proto::TrustState state = own_chain().state(first - 1, last);
    state.directory = directory_bytes();
    return state;
  }

  // Versions of another admin's device, in whose rules this device is none.
  static const RulesChainBuilder& other_chain() {
    static const RulesChainBuilder chain = [] {
      static const DeviceKeys admin = device_keys(1);
      const std::vector<const DeviceKeys*> admins = {&admin};
      const Document document = network_of(admins, 1, true);
      RulesChainBuilder builder;
      for (std::uint64_t i = 0; i < 3; ++i) {
        builder.add(document, admin, T0 + i);
      }
      return builder;
    }();
    return chain;
  }

  static const base::Bytes& directory_bytes() {
    static const base::Bytes bytes = *encode_directory({{}, {{1, "ada@example.org", "Ada", 0}}});
    return bytes;
  }

  void keep(const proto::TrustState& state) {
    auto known = check_first_rules_version(state);
    ASSERT_TRUE(known) << known.error().chain_text();
    keeper_->change_state(
        [&](KeeperState& kept) { kept.known = std::make_shared<const Known>(std::move(*known)); });
  }

  // Runs a client's task on the io_context to its end.
  template <class T> T finish(asio::awaitable<T> task) {
    return *transport::testing::run(io_, std::move(task));
  }

  base::Result<std::shared_ptr<const Known>> sync() {
    return *transport::testing::run(io_, sync_rules_with_control(asker(), std::chrono::seconds(5)));
  }

  std::vector<std::string> asked_kinds() const {
    std::vector<std::string> kinds;
    for (const TrustRequest& request : asked_) {
      kinds.emplace_back(proto::TRUST_REQUEST_KINDS[request.value.index()]);
    }
    return kinds;
  }

  // What the control plane writes on a watch of the rules, in order.
  std::vector<TrustReply> watch_answers_;
  std::optional<proto::ControlReply> signed_answer_;
  // The connection of a question on the control protocol ends unanswered, as the connections
  // of a control plane that stops do.
  bool close_control_connections_ = false;
  std::vector<TrustRequest> asked_;
  std::size_t control_questions_ = 0;
  // The answer to each question of the DNS settings protocol, and the questions asked there.
  std::function<proto::DnsReply(const proto::DnsRequest&)> dns_answer_ =
      [](const proto::DnsRequest&) {
        return proto::DnsReply{proto::DnsReply::State{}};
      };
  std::vector<proto::DnsRequest> dns_asked_;
  // The answers on `quorvel/network/1` and `quorvel/subnet/1`; without one, a question there
  // ends unanswered. What was asked there.
  std::function<proto::PortRulesReply(const proto::NetworkRequest&)> ports_answer_;
  std::function<proto::SubnetReply(const proto::SubnetRequest&)> subnet_answer_;
  std::vector<proto::NetworkRequest> network_asked_;
  std::vector<proto::SubnetRequest> subnet_asked_;
  std::shared_ptr<const SigningKeys> own_keys_;
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);

private:
  asio::awaitable<void> serve_one(transport::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    if (connection.protocol() == proto::CONTROL_PROTOCOL) {
      ++control_questions_;
      auto request =
          co_await proto::receive_typed_message<proto::ControlRequestEnvelope>(halves.second);
      if (request && close_control_connections_) {
        connection.close(0, "endpoint closed");
        co_return;
      }
      // Without an answer the stream ends, which the asking side cannot read.
      if (request && signed_answer_) {
        (void)co_await proto::send_typed_message(halves.first, *signed_answer_);
      }
    } else if (connection.protocol() == proto::DNS_SETTINGS_PROTOCOL) {
      auto request = co_await proto::receive_typed_message<proto::DnsRequest>(halves.second);
      if (!request) {
        co_return;
      }
      dns_asked_.push_back(*request);
      (void)co_await proto::send_typed_message(halves.first, dns_answer_(*request));
    } else if (connection.protocol() == proto::NETWORK_PROTOCOL) {
      auto request = co_await proto::receive_typed_message<proto::NetworkRequest>(halves.second);
      if (request) {
        network_asked_.push_back(*request);
        if (ports_answer_) {
          (void)co_await proto::send_typed_message(halves.first, ports_answer_(*request));
        }
      }
    } else if (connection.protocol() == proto::SUBNET_PROTOCOL) {
      auto request = co_await proto::receive_typed_message<proto::SubnetRequest>(halves.second);
      if (request) {
        subnet_asked_.push_back(*request);
        if (subnet_answer_) {
          (void)co_await proto::send_typed_message(halves.first, subnet_answer_(*request));
        }
      }
    } else {
      auto request = co_await proto::receive_typed_message<TrustRequest>(halves.second);
      if (!request) {
        co_return;
      }
      asked_.push_back(*request);
      if (std::holds_alternative<TrustRequest::Watch>(request->value)) {
        // The watch's answers, and then silence until the device goes.
        for (const TrustReply& reply : watch_answers_) {
          (void)co_await proto::send_typed_message(halves.first, reply);
        }
        (void)co_await connection.closed();
        co_return;
      }
      const TrustReply reply = answer_(*request);
      (void)co_await proto::send_typed_message(halves.first, reply);
    }
    (void)co_await halves.first.finish();
    (void)co_await connection.closed();
  }

  Answer answer_;
  RulesChainBuilder own_chain_;
};

} // namespace quorvel::mesh::testing
