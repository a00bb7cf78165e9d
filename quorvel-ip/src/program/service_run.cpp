#include "quorvel/ip/program/service_run.h"

#include "quorvel/sys/service_notify.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_signals.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::ip {
namespace {
namespace asio = boost::asio;

const base::log::Logger& service_log() {
  static const base::log::Logger logger{std::string(SERVICE_LOG_TARGET)};
  return logger;
}

// Shared by the signal thread, the body's waits and the wrapper.
struct StopState {
  base::WatchValue<bool> stopped{false};
  std::atomic<bool> told_stopping{false};

  void stop() {
    if (!told_stopping.exchange(true)) {
      if (auto told = sys::notify_service_manager(SERVICE_STOPPING); !told) {
        service_log().warn("could not tell the service manager: {}", told.error().chain_text());
      }
    }
    stopped.set(true);
  }
};

asio::awaitable<void> wait_until_stopped(std::shared_ptr<StopState> state) {
  for (;;) {
    const auto seen = state->stopped.current();
    if (seen.value) {
      co_return;
    }
    if (auto changed = co_await state->stopped.changed_since(seen.version); !changed) {
      co_return;
    }
  }
}

// Nothing else waits for the signals, so the first one is the stop; those after it are
// caught and dropped while the set lives.
asio::awaitable<base::Result<void>> stop_at_first_signal(std::shared_ptr<base::StopSignals> signals,
                                                         std::shared_ptr<StopState> state) {
  (void)co_await signals->wait();
  state->stop();
  co_return base::Result<void>();
}

} // namespace

base::Result<ServiceEnd> run_as_service(const ServiceBody& body) {
  if (std::getenv(std::string(sys::NOTIFY_SOCKET_VARIABLE).c_str()) == nullptr) {
    return base::Error(std::string(sys::NO_SERVICE_MANAGER), base::ErrorKind::NotFound);
  }
  auto state = std::make_shared<StopState>();
  asio::io_context signal_io;
  auto work = asio::make_work_guard(signal_io);
  // Caught from here on, so that a stop before the body waits for it is kept.
  auto signals = std::make_shared<base::StopSignals>(signal_io.get_executor());
  base::spawn(signal_io.get_executor(), "service stop", stop_at_first_signal(signals, state),
              [](base::Result<void>) {});
  std::thread signal_thread([&signal_io] { signal_io.run(); });

  ServiceControl control{[state] { return wait_until_stopped(state); },
                         [] {
                           if (auto told = sys::notify_service_manager(SERVICE_READY); !told) {
                             service_log().warn("could not tell the service manager: {}",
                                                told.error().chain_text());
                           }
                         }};
  base::Result<void> ran = body(std::move(control));
  // A body that ends by itself still tells the manager that it stops.
  state->stop();
  work.reset();
  signal_io.stop();
  signal_thread.join();
  if (!ran) {
    service_log().error(SERVICE_FAILED, ran.error().chain_text());
    return ServiceEnd::Failed;
  }
  return ServiceEnd::Stopped;
}

int exit_status_of(ServiceEnd end) {
  switch (end) {
  case ServiceEnd::Stopped:
    return 0;
  case ServiceEnd::Failed:
    return 1;
  }
  return 1;
}

} // namespace quorvel::ip
