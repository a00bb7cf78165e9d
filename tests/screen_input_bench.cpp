// Input on a machine's screen, as scripts/bench.sh runs benchmarks:
// - `figure screen_input_latency_ms`: the median of 200 pointer moves from the send of a view's
//   stream to the MotionNotify of a program on the machine's X screen, through the real agent
//   and its screen helper (see remote_screen_fixture.h).

#include "quorvel/desktop/screens/stream/screen_stream.h"

#include "quorvel/base/testing/median.h"

// Last: it brings Xlib, whose macros (CursorShape, None) would break the headers above.
#include "remote_screen_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::control::e2e {
namespace {

constexpr int MEASURED_MOVES = 200;
// Moves before the measured ones: the first ones meet a helper and a connection warming up.
constexpr int WARM_UP_MOVES = 10;

class ScreenInputBench : public RemoteScreenFixture {
protected:
  // Runs the test's loop until `holds` or DESK_WAIT passes; whether it held.
  bool pump_until(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + DESK_WAIT;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      io_.run_for(std::chrono::microseconds(200));
    }
    return true;
  }

  static bool showing(desktop::ScreenStreamState& state) {
    std::lock_guard lock(state.mutex);
    return std::holds_alternative<desktop::ScreenPhase::Showing>(state.phase.value);
  }
};

TEST_F(ScreenInputBench, PointerMovesFromTheViewToTheMachinesDesktop) {
  ASSERT_TRUE(desk_and_phone("screen-input-bench"));
  std::optional<desktop::StartedScreenStream> stream = desktop::start_screen_stream(
      {phone_->node, *phone_->key, desk_->id}, desktop::ScreenViewOptions{}, [] {});
  ASSERT_TRUE(pump_until([&] { return showing(*stream->state); })) << desk_->agent->log();

  std::vector<double> latency_ms;
  for (int i = 0; i < WARM_UP_MOVES + MEASURED_MOVES; ++i) {
    // Back and forth between two places of the monitor, so that every move is one.
    const auto x = static_cast<std::uint16_t>(i % 2 == 0 ? 16'384 : 49'152);
    const auto y = static_cast<std::uint16_t>(8'192 + (i % 7) * 4'096);
    // The view takes what was drawn, so that the picture goes on as in the window.
    (void)desktop::take_screen_parts(*stream->state);
    const std::size_t from = quadrants_->output().size();
    const auto sent = std::chrono::steady_clock::now();
    stream->input.send(proto::ScreenInput{proto::ScreenInput::MouseMove{x, y}});
    ASSERT_TRUE(pump_until([&] {
      return quadrants_->output().find("motion", from) != std::string::npos;
    })) << "move "
        << i << " never arrived: " << quadrants_->output().substr(from);
    const std::chrono::duration<double, std::milli> taken = std::chrono::steady_clock::now() - sent;
    if (i >= WARM_UP_MOVES) {
      latency_ms.push_back(taken.count());
    }
  }
  std::printf("figure screen_input_latency_ms %.2f\n", base::testing::median(latency_ms));

  // The view goes: its stream finishes politely before the machines stop.
  std::weak_ptr<desktop::ScreenStreamState> state = stream->state;
  stream.reset();
  (void)pump_until([&] { return state.expired(); });
}

} // namespace
} // namespace quorvel::control::e2e
