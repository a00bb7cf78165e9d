#include "quorvel/agent/this_device.h"

#include "quorvel/agent/command_line.h"
#include "quorvel/agent/commands/one_answer.h"

#include "quorvel/mesh/device_name.h"

#include "quorvel/sys/machine_architecture.h"

namespace quorvel::agent {

proto::DeviceInfo describe_this_device() {
  return proto::DeviceInfo{mesh::device_name(), std::string(AGENT_OS), sys::machine_architecture(),
                           std::string(AGENT_VERSION)};
}

boost::asio::thread_pool& keeper_files_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

} // namespace quorvel::agent
