/*
 * Builds sample data in place of a real crash or a real update: one function wraps the caller's
 * log in a fixed crash report, the other runs an updater's look against a scripted answer and then
 * fails it.
 */
#include "quorvel/desktop/testing/window_samples.h"

#include <boost/asio/io_context.hpp>

namespace quorvel::desktop::testing {

mesh::report::Crash sample_crash(std::string log) {
  return mesh::report::Crash{.program = "app",
                             .version = "0.5.0-beta (build 314)",
                             .build = 314,
                             .os = "linux",
                             .os_version = "Debian GNU/Linux 12 (bookworm)",
                             .arch = "x86_64",
                             .thread = "main",
                             .at = 1'772'753'400,
                             .message = "index out of range",
                             .location = "./quorvel-desktop/src/app/app.cpp:12:3",
                             .stack = {"quorvel::desktop::App::draw_frame +0x1a"},
                             .log = std::move(log)};
}

void keep_stalled_sample_update(AppUpdater& updater, const SessionState& session) {
  boost::asio::io_context io;
  UpdaterServices services;
  services.runner = ActionRunner{io.get_executor(), {}};
  services.repaint_after = [](std::chrono::milliseconds) {
  };
  services.post_quit = [] {
  };
  // The coroutine runs only when the loop below polls `io`, and it captures nothing that could end
  // before it does.
  services.client.check =
      [](crypto::EndpointId,
         InstallerIdentity) -> boost::asio::awaitable<base::Result<UpdateLook>> {
    proto::SignedRelease offer;
    offer.release.version = "0.6.0";
    offer.release.build = 320;
    offer.release.size = 48'213'000;
    co_return UpdateLook{offer, 320, std::nullopt};
  };
  const UpdateFrame frame{session, crypto::EndpointId{}, false, false};
  updater.drive(frame, services);
  while (updater.looking()) {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more, so each round restarts it before polling and then lets drive() see the
    // outcome.
    io.restart();
    io.poll();
    updater.drive(frame, services);
  }
  updater.fail("the connection stalled");
}

} // namespace quorvel::desktop::testing
