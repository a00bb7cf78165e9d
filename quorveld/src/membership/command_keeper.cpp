/*
 * Lets synchronous command code open a rules keeper by running the coroutine to its end on the
 * calling thread, with a private io_context.
 */
#include "quorvel/agent/membership/command_keeper.h"

#include "quorvel/agent/this_device/this_device.h"

#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>

namespace quorvel::agent {

std::shared_ptr<mesh::RulesKeeper>
open_keeper_of_command(const proto::EndpointId& device, const proto::EndpointId& control,
                       const std::filesystem::path& state_folder) {
  boost::asio::io_context io;
  std::shared_ptr<mesh::RulesKeeper> keeper;
  auto opening = mesh::open_rules_keeper(device, control, keeper_files_pool(), state_folder);
  boost::asio::co_spawn(io, std::move(opening),
                        [&keeper](std::exception_ptr, std::shared_ptr<mesh::RulesKeeper> opened) {
                          keeper = std::move(opened);
                        });
  // Returns only when no work is left, so `keeper` has been set by then.
  io.run();
  return keeper;
}

} // namespace quorvel::agent
