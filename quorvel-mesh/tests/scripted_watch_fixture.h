#pragma once
// A control plane on loopback that answers a device's watch with replies a test scripts, and
// the device's side of one watch: its rules keeper, a state folder, the task that watches and
// the value it publishes. Each watch's request is recorded in hex; the replies go out in the
// order the test adds them, a refusal being the last one of its watch.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/exchange.h"

#include "machine_fixture.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh::testing {

// `Reply` is what the control plane sends on the watch, with a `Refused` alternative in its
// `value`; `Value` is what the device's watch publishes.
template <class Reply, class Value> class ScriptedWatchFixture : public MachineFixture {
protected:
  // Starts the control plane: it serves its watches on `protocol`.
  void serve_watches(std::string_view protocol) {
    start_machine({std::string(protocol)},
                  [this](transport::Connection connection) { return serve(connection); });
  }

  void TearDown() override {
    stop_serving_ = true;
    transport::testing::run(io_,
                            tasks_.stop(base::SystemClock::instance(), std::chrono::seconds(5)));
    MachineFixture::TearDown();
  }

  // Runs the device's watch `task`, which publishes on `channel`; `ended_` says when it ends.
  void run_watch(std::string name, std::shared_ptr<base::WatchValue<Value>> channel,
                 boost::asio::awaitable<base::Result<void>> task) {
    channel_ = std::move(channel);
    tasks_.spawn(std::move(name), std::move(task), [this](base::Result<void>) { ended_ = true; });
  }

  // Runs the io_context in real time until `holds` says yes, within a bound only a hung test
  // reaches.
  template <class Holds>
  bool run_until(Holds holds, std::chrono::milliseconds most = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!holds() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) {
        io_.restart();
      }
      io_.run_for(std::chrono::milliseconds(5));
    }
    return holds();
  }
  void settle() {
    run_until([] { return false; }, std::chrono::milliseconds(100));
  }

  // Whether watch number `watch` (the first is 1) opens when `back_off` is over and not a
  // millisecond before.
  [[nodiscard]] bool watch_opens_after(std::size_t watch, std::chrono::milliseconds back_off) {
    settle();
    clock_.advance(back_off - std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(requests_.size(), watch - 1) << "a watch opened before its back-off was over";
    clock_.advance(std::chrono::milliseconds(1));
    return run_until([&] { return requests_.size() == watch; });
  }

  Value published() const { return channel_->current().value; }
  std::uint64_t version() const { return channel_->current().version; }

  base::testing::TempFolder folder_;
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
  base::StopSource tasks_{io_.get_executor()};
  std::shared_ptr<base::WatchValue<Value>> channel_;
  bool ended_ = false;
  // What the control plane sends next on the open watch (none: it ends the watch), and each
  // watch's request in hex.
  std::deque<std::optional<Reply>> script_;
  std::vector<std::string> requests_;

private:
  boost::asio::awaitable<void> serve(transport::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    requests_.push_back(base::to_hex(co_await read_to_end(halves.second)));
    while (!stop_serving_) {
      if (script_.empty()) {
        (void)co_await base::SystemClock::instance().wait_for(std::chrono::milliseconds(2));
        continue;
      }
      std::optional<Reply> reply = std::move(script_.front());
      script_.pop_front();
      if (!reply) {
        break;
      }
      const bool refused = std::holds_alternative<typename Reply::Refused>(reply->value);
      if (!co_await proto::send_typed_message(halves.first, *reply) || refused) {
        break;
      }
    }
    (void)co_await halves.first.finish();
  }

  bool stop_serving_ = false;
};

} // namespace quorvel::mesh::testing
