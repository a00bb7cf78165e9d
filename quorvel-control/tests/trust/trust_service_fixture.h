#pragma once
// The signed-rules protocol served on loopback over the test's store: devices of their own keys
// ask one request a connection and read the answer, on the office's signed rules.

#include "../control_service_fixture.h"
#include "../signed_rules_fixture.h"

#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/broadcast.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control::testing {

// The refusal of an answer; none when there is no answer or it is no refusal.
inline std::optional<proto::ControlError>
refusal_of(const std::optional<proto::TrustReply>& reply) {
  if (!reply || !std::holds_alternative<proto::TrustReply::Refused>(reply->value)) {
    return std::nullopt;
  }
  return std::get<proto::TrustReply::Refused>(reply->value).error;
}

// The state of an answer; null when it is no State.
inline const proto::TrustState* state_of(const std::optional<proto::TrustReply>& reply) {
  const auto* state = reply ? std::get_if<proto::TrustReply::State>(&reply->value) : nullptr;
  return state == nullptr ? nullptr : &state->state;
}

// The version numbers of the headers of a State.
inline std::vector<std::uint64_t> numbers_of(const proto::TrustState& state) {
  std::vector<std::uint64_t> numbers;
  for (const proto::SignedHeader& header : state.headers) {
    numbers.push_back(header.header.number);
  }
  return numbers;
}

inline std::vector<std::uint64_t> numbers_from(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = first; n <= last; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

inline const proto::ControlError NOT_ENROLLED{proto::ControlErrorCode::NotEnrolled,
                                              std::string(NOT_ENROLLED_TEXT)};
inline const proto::ControlError EXPIRED{proto::ControlErrorCode::Expired,
                                         std::string(ACCESS_EXPIRED_TEXT)};

// The key of the seed filled with `fill`: the same endpoint id on every call.
inline transport::SecretKey seeded_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return transport::SecretKey::from_bytes(seed).value();
}

class TrustServiceTest : public SignedRulesOn<ControlServiceFixture> {
protected:
  // The networks announced on `changes` since it subscribed: a mark is sent after them and
  // everything up to it read.
  boost::asio::awaitable<std::vector<std::string>>
  announced(base::BroadcastReceiver<std::string>& changes) {
    static constexpr std::string_view MARK = "the test's mark";
    control_->live()->changes.send(std::string(MARK));
    std::vector<std::string> networks;
    for (;;) {
      auto next = co_await changes.next();
      EXPECT_TRUE(next && std::holds_alternative<std::string>(*next));
      if (!next || !std::holds_alternative<std::string>(*next) ||
          std::get<std::string>(*next) == MARK) {
        co_return networks;
      }
      networks.push_back(std::get<std::string>(*next));
    }
  }

  // The key of "admin-1", the signer of the office's signed rules.
  static transport::SecretKey admin_key() {
    return transport::SecretKey::from_bytes(mesh::testing::device_key_seed(1)).value();
  }

  // Ada's laptop "admin-1" as the store knows it before the rules say more.
  void enrol_admin() {
    add_device(admin_keys().id(), OFFICE, "admin-1", "client");
    set(admin_keys().id(), "role = 'admin', approved = 1");
  }

  // A connection of the signed-rules protocol, kept open until the test ends.
  boost::asio::awaitable<std::optional<transport::Connection>> open(transport::Endpoint& device) {
    auto connection = co_await connect(device, proto::TRUST_PROTOCOL);
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return std::nullopt;
    }
    connections_.push_back(*connection);
    co_return *connection;
  }

  // The answer to `request` on a connection of its own; none when no answer could be read.
  boost::asio::awaitable<std::optional<proto::TrustReply>> answer(transport::Endpoint& device,
                                                                  proto::TrustRequest request) {
    std::optional<transport::Connection> connection = co_await open(device);
    if (!connection) {
      co_return std::nullopt;
    }
    base::Bytes body = proto::encode(request).value();
    base::Result<base::Bytes> read = co_await exchange(*connection, std::move(body));
    if (!read) {
      co_return std::nullopt;
    }
    auto reply = proto::decode<proto::TrustReply>(*read);
    EXPECT_TRUE(reply) << reply.error().chain_text();
    if (!reply) {
      co_return std::nullopt;
    }
    co_return std::move(*reply);
  }

  boost::asio::awaitable<std::optional<proto::TrustReply>>
  versions_after(transport::Endpoint& device, std::optional<std::uint64_t> after) {
    proto::TrustRequest request{proto::TrustRequest::Versions{after}};
    co_return co_await answer(device, std::move(request));
  }
};

// The office's rules with a machine "box" and Ada's phone "ada-phone" among the members,
// signed by "admin-1".
class SignedTrustServiceTest : public TrustServiceTest {
protected:
  SignedTrustServiceTest() {
    enrol_admin();
    add_device(box_id_, OFFICE, "box");
    set(box_id_, "approved = 1");
    add_device(phone_id_, OFFICE, "ada-phone", "client");
    set(phone_id_, "approved = 1");
  }

  mesh::Document office_with_box(bool post_quantum = false) {
    mesh::Document document = office_document(post_quantum);
    document.devices.push_back(member(box_id_, "box"));
    mesh::Member phone = member(phone_id_, "ada-phone", proto::Place::App);
    phone.owner = 1;
    document.devices.push_back(phone);
    return document;
  }

  static transport::SecretKey box_key() { return seeded_key(0x42); }
  static transport::SecretKey phone_key() { return seeded_key(0x43); }

  const proto::EndpointId box_id_ = box_key().public_id();
  const proto::EndpointId phone_id_ = phone_key().public_id();
};

} // namespace quorvel::control::testing
