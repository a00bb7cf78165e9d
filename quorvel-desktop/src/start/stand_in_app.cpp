// The app without its window: it serves the pipe, logging what it is asked, until a `quit`
// line or SIGINT/SIGTERM, so that the start and the pipe can be run as real processes.

#include "quorvel/desktop/start/app_start.h"

#include "quorvel/desktop/instance/app_pipe_server.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_signals.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>

namespace quorvel::desktop {
namespace asio = boost::asio;

namespace {

class QuitRequest {
public:
  void ask() {
    std::lock_guard lock(mutex_);
    asked_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return asked_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false; // guarded by mutex_
};

asio::awaitable<base::Result<void>> wait_for_signal(std::shared_ptr<base::StopSignals> signals,
                                                    std::shared_ptr<QuitRequest> quit) {
  base::Result<void> caught = co_await signals->wait();
  quit->ask();
  co_return caught;
}

} // namespace

base::Result<void> run_app(AppRuntime& runtime, AppStart start) {
  const base::log::Logger log("quorvel::app");
  auto quit = std::make_shared<QuitRequest>();
  auto signals = std::make_shared<base::StopSignals>(runtime.executor());
  base::spawn(runtime.executor(), "stop signals", wait_for_signal(signals, quit),
              [](base::Result<void>) {});
  if (start.pipe) {
    auto context = std::make_shared<AppPipeContext>();
    context->handle_line = [log, quit](const AppPipeLine& line) -> std::optional<std::string> {
      log.info("the running app was asked: {}", format_app_pipe_line(line));
      if (std::holds_alternative<QuitLine>(line)) {
        quit->ask();
      }
      return std::nullopt;
    };
    start_app_pipe_server(runtime.executor(), std::move(*start.pipe), std::move(context));
  }
  log.info("the app runs without a window");
  quit->wait();
  log.info("the app quits");
  asio::co_spawn(runtime.executor(),
                 mesh::close_mesh_endpoint(start.node.endpoint, base::SystemClock::instance()),
                 asio::use_future)
      .get();
  return base::ok();
}

} // namespace quorvel::desktop
