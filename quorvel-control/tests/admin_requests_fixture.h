#pragma once
// A control service over a store on a real file, with a small office network: an admin's
// laptop, a member's laptop, a machine with the admin role and an admin's laptop that waits for
// approval; and one device of another network. Requests go through the control routes and are
// answered as the control stream answers them.

#include "network_fixture.h"

#include "quorvel/control/control_protocol/control_routes.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace quorvel::control::testing {

class AdminRequestsTest : public NetworkStoreTest {
protected:
  static inline const proto::EndpointId ADA = device_id(1);
  static inline const proto::EndpointId BO = device_id(2);
  static inline const proto::EndpointId BUILD = device_id(3);
  static inline const proto::EndpointId CY = device_id(4);
  static inline const proto::EndpointId HOME_BOX = device_id(9);
  static inline const proto::EndpointId STRANGER = device_id(0x77);

  AdminRequestsTest() {
    add_person(1, OFFICE, "ada@example.com", "admin");
    add_person(2, OFFICE, "bo@example.com", "member");
    add_person(3, OFFICE, "cy@example.com", "admin");
    add_device(ADA, OFFICE, "ada-laptop", "client");
    set(ADA, "role = 'admin', user_id = 1");
    add_device(BO, OFFICE, "bo-laptop", "client");
    set(BO, "user_id = 2");
    add_device(BUILD, OFFICE, "build", "agent");
    set(BUILD, "role = 'admin'");
    add_device(CY, OFFICE, "cy-laptop", "client");
    set(CY, "role = 'admin', user_id = 3, approved = 0");
    add_device(HOME_BOX, HOME, "home-box", "agent");
  }

  // A join key in force of the office whose hash is `hash_hex` (64 hex digits).
  void add_key(const std::string& hash_hex, const std::string& maker) {
    exec(fmt::format("INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms, "
                     "created_by_name) VALUES (X'{}', '{}', 'client', 'member', 0, 1, {})",
                     hash_hex, OFFICE, maker.empty() ? "NULL" : "'" + maker + "'"));
  }

  // The answer to `request` from the device `who`, as the control stream sends it.
  std::expected<proto::ControlReply, proto::ControlError> answer(const proto::EndpointId& who,
                                                                 proto::ControlRequest request) {
    const ControlRoute route = control_route(request);
    const AnswerHandler* handler = std::get_if<AnswerHandler>(&route);
    if (handler == nullptr) {
      ADD_FAILURE() << "a conversation kind";
      return std::unexpected(proto::ControlError{});
    }
    std::optional<base::Result<proto::ControlReply>> answered =
        transport::testing::run(io_, (*handler)(server_, who, std::move(request)));
    if (!answered) {
      return std::unexpected(proto::ControlError{});
    }
    if (*answered) {
      return std::move(**answered);
    }
    if (const auto* refused = answered->error().reason<proto::ControlError>()) {
      return std::unexpected(*refused);
    }
    return std::unexpected(store_error_to_control_error(answered->error()));
  }

  proto::ControlReply reply_of(const proto::EndpointId& who, proto::ControlRequest request) {
    auto answered = answer(who, std::move(request));
    if (!answered) {
      ADD_FAILURE() << "refused: " << answered.error().message;
      return {};
    }
    return std::move(*answered);
  }

  proto::ControlError refusal_of(const proto::EndpointId& who, proto::ControlRequest request) {
    auto answered = answer(who, std::move(request));
    if (answered) {
      ADD_FAILURE() << "answered " << proto::control_reply_kind(*answered);
      return {};
    }
    return std::move(answered.error());
  }

  // How many network changes were announced since the last call.
  int announced() {
    server_.live()->changes.send(std::string(END_OF_CHANGES));
    std::optional<int> count = transport::testing::run(io_, count_changes());
    return count.value_or(-1);
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  base::ManualClock clock_;
  ControlServer server_{ServedStore{std::make_shared<Store>(must_open(path_)),
                                    boost::asio::make_strand(pool_.get_executor())},
                        clock_};
  base::BroadcastReceiver<std::string> changes_ =
      server_.live()->changes.subscribe(io_.get_executor());

private:
  static constexpr std::string_view END_OF_CHANGES = "end of changes";

  boost::asio::awaitable<int> count_changes() {
    int count = 0;
    for (;;) {
      base::Result<base::BroadcastItem<std::string>> item = co_await changes_.next();
      if (!item) {
        co_return -1;
      }
      const auto* network = std::get_if<std::string>(&*item);
      if (network == nullptr) {
        co_return -1;
      }
      if (*network == END_OF_CHANGES) {
        co_return count;
      }
      EXPECT_EQ(*network, OFFICE);
      ++count;
    }
  }
};

} // namespace quorvel::control::testing
