#include "quorvel/sys/root_store.h"

#include "quorvel/base/runtime.h"

namespace quorvel::sys {

boost::asio::awaitable<base::Result<std::vector<base::Bytes>>>
read_certificates(boost::asio::thread_pool& pool, RootStore store) {
  // This frame owns the store until the pool's answer is back, so the work borrows it.
  const RootStore& held = store;
  co_return co_await base::run_blocking(pool, [&held] { return held.certificates(); });
}

} // namespace quorvel::sys
