#include "quorvel/agent/runtime/agent_runtime.h"
#include "quorvel/agent/this_device/this_device.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

// File work of the rules keepers runs on the keepers' pool of the process, not on the
// command's, and hands its result to the command's io_context when it ends. A command must not
// take its io_context down while that pool is still at work: the pool touched it afterwards (a
// crash at exit, now and then) and a save of the rules could be cut off by the exit.
TEST(AgentRuntime, EndsOnlyOnceTheKeepersPoolHasDoneItsWork) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  base::Result<void> ran =
      run_on_agent_runtime("keeper work", [finished](boost::asio::thread_pool&) {
        boost::asio::post(keeper_files_pool(), [finished] {
          std::this_thread::sleep_for(100ms);
          *finished = true;
        });
        return []() -> boost::asio::awaitable<base::Result<void>> {
          co_return base::ok();
        }();
      });
  ASSERT_TRUE(ran) << ran.error().chain_text();
  EXPECT_TRUE(*finished);
}

} // namespace
} // namespace quorvel::agent
