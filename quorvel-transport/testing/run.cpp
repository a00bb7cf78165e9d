/*
 * Sets up logging on the first call; the function-local static makes later calls do nothing.
 */
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/log.h"

namespace quorvel::transport::testing {

void init_test_logging() {
  static const bool done = [] {
    base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
    return true;
  }();
  (void)done;
}

} // namespace quorvel::transport::testing
