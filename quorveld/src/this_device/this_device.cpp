#include "quorvel/agent/this_device/this_device.h"

#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/commands/one_answer_requests.h"

#include "quorvel/mesh/node/device_name.h"

#include "quorvel/sys/machine_architecture.h"

#include <boost/asio/post.hpp>

#include <future>

namespace quorvel::agent {

proto::DeviceInfo describe_this_device() {
  return proto::DeviceInfo{mesh::device_name(), std::string(AGENT_OS), sys::machine_architecture(),
                           std::string(AGENT_VERSION)};
}

boost::asio::thread_pool& keeper_files_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

void wait_for_keeper_file_work() {
  // One thread: once this runs, whatever ran or waited there before it has ended.
  std::promise<void> reached;
  std::future<void> done = reached.get_future();
  boost::asio::post(keeper_files_pool(), [&reached] { reached.set_value(); });
  done.wait();
}

} // namespace quorvel::agent
