#include "quorvel/desktop/start/app_runtime.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace quorvel::desktop {

std::size_t AppRuntime::standard_threads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

base::Result<std::unique_ptr<AppRuntime>> AppRuntime::start(std::size_t threads) {
  std::unique_ptr<AppRuntime> runtime(new AppRuntime());
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] { io->run(); });
    }
  } catch (const std::system_error& error) {
    return base::Error(error.what()).context("{}", STARTING_ASYNC_RUNTIME);
  }
  return runtime;
}

AppRuntime::~AppRuntime() {
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    worker.join();
  }
  pool_.join();
  keeper_files_.join();
}

} // namespace quorvel::desktop
