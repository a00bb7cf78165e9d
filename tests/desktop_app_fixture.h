#pragma once
// The desktop App in-process on a member of a running network, drawn headless: what the tests
// of the app against a running `quorvel_control run` share, over their own network fixture.

#include "control_plane_fixture.h"

#include "quorvel/desktop/app/app.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

namespace quorvel::control::e2e {

template <class NetworkTest> class DesktopAppTest : public NetworkTest {
protected:
  // Runs the io_context for about 10 ms.
  void pause() {
    this->run([]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }());
  }

  // Draws frames of `app` while the io_context runs, until `holds` does (at most 20 s).
  bool frames_until(desktop::App& app, desktop::testing::HeadlessUi& ui,
                    const std::function<bool()>& holds) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      app.run_logic();
      ui.frame([&] { app.draw_frame(); });
      if (holds()) {
        return true;
      }
      pause();
    }
    return false;
  }

  // The App as the program starts it on `member`'s state, key and node.
  std::unique_ptr<desktop::App> app_of(Member& member) {
    return desktop::App::create(
        desktop::AppLaunch{.folders = {member.state, member.state},
                           .runtime = this->io_.get_executor(),
                           .key = member.key,
                           .node = std::make_shared<desktop::NodeSlot>(member.node),
                           .keeper_files = &Member::keeper_files(),
                           .authorities = {this->folder_.path() / "authorities", ""},
                           .here_places =
                               [] {
                                 return desktop::HerePlaces{};
                               }},
        [] {});
  }
};

} // namespace quorvel::control::e2e
