#pragma once
// The control service's shared state over a store on a real file, with the networks and bare
// rows of the network fixture beside it, on the manual clock.

#include "network_fixture.h"

#include "quorvel/control/control_protocol/control_routes.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace quorvel::control::testing {

class ControlServerTest : public NetworkStoreTest {
protected:
  template <class T> T run(boost::asio::awaitable<T> task) {
    std::optional<T> result = transport::testing::run(io_, std::move(task));
    if (!result) {
      ADD_FAILURE() << "the task did not end";
      throw std::runtime_error("the task did not end");
    }
    return std::move(*result);
  }

  // The parts of `server_` that a family of handlers takes, as the route table hands them.
  template <class Parts> Parts parts() const { return parts_of<Parts>(server_); }

  // The device as a device check gives it.
  DeviceRow row_of(const proto::EndpointId& id) {
    auto row = get_device(store_, id, clock_.unix_time_ms());
    EXPECT_TRUE(row && *row) << "no device row";
    return row && *row ? std::move(**row) : DeviceRow{};
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  base::ManualClock clock_;
  ControlServer server_{ServedStore{std::make_shared<Store>(must_open(path_)),
                                    boost::asio::make_strand(pool_.get_executor())},
                        clock_};
};

} // namespace quorvel::control::testing
