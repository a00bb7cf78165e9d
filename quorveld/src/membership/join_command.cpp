/*
 * Runs the join command from ticket text to printed lines. The ticket is parsed and the device key
 * loaded on the calling thread; the join itself then runs as a coroutine on the agent runtime,
 * with a node bound just for it. The outcome comes back through a reference to a local of the
 * command, because the coroutine's own result tells only success or failure.
 */
#include "quorvel/agent/membership/join_command.h"

#include "quorvel/agent/membership/join.h"
#include "quorvel/agent/runtime/agent_runtime.h"
#include "quorvel/agent/this_device/this_device.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/base/ascii_text.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <iterator>
#include <memory>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Binds the join's node, joins, and closes the node however the join ended.
asio::awaitable<base::Result<void>> join_on_node(fs::path folder, proto::JoinTicket ticket,
                                                 std::shared_ptr<const mesh::DeviceKey> key,
                                                 asio::thread_pool& pool,
                                                 std::optional<JoinedMachine>& joined) {
  // Awaited apart: g++ 12 breaks an aggregate whose initialiser suspends.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  mesh::NodeRuntime runtime{executor, pool.get_executor()};
  base::Clock& clock = *runtime.clock;
  // Copies the address out of the ticket while the ticket is still whole; it is moved into the
  // join further down.
  std::optional<mesh::ControlPlaneAddress> control =
      mesh::ControlPlaneAddress{ticket.control, ticket.control_addrs};
  auto binding = mesh::bind_mesh_endpoint(runtime, {}, std::move(control), {}, {}, *key, false);
  auto node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  // The node is copied into the join's device, because `node` is still needed to close the
  // endpoint afterwards.
  mesh::JoinDevice device{std::move(folder), *node, key, &keeper_files_pool()};
  auto joining = join_network_with_ticket(std::move(device), std::move(ticket),
                                          describe_this_device(), JOIN_LIMIT);
  // A failed join is kept in `outcome` and not returned at once, so that the endpoint is closed
  // first in both cases.
  auto outcome = co_await std::move(joining);
  co_await mesh::close_mesh_endpoint(node->endpoint, clock);
  if (!outcome) {
    co_return std::move(outcome.error());
  }
  joined = std::move(*outcome);
  co_return base::ok();
}

} // namespace

// Reads to the end of the input, not to the end of a line, so at a terminal it waits until the
// input is closed. Surrounding white space, such as a final newline, is dropped.
std::string read_ticket_from_input(std::istream& input) {
  std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  return std::string(base::trim_ascii_white_space(text));
}

base::Result<void> run_join_command(const fs::path& state_folder, const std::string& ticket,
                                    const std::optional<std::string>& key, bool system,
                                    const std::function<void(std::string_view)>& print) {
  std::optional<std::string_view> typed_key;
  if (key) {
    typed_key = *key;
  }
  // Parsing comes before the device key is loaded, so a bad ticket does not cause a key to be
  // created.
  auto parsed = mesh::parse_join_key_text(ticket, typed_key);
  if (!parsed) {
    return std::move(parsed.error());
  }
  auto device_key = mesh::load_or_create_device_key(state_folder);
  if (!device_key) {
    return std::move(device_key.error());
  }
  auto shared_key = std::make_shared<const mesh::DeviceKey>(std::move(*device_key));
  std::optional<JoinedMachine> joined;
  // The lambda moves the ticket and the key out of this function's locals, so it can be called
  // only once. It also hands out a reference to `joined`, which must outlive the run.
  auto ran = run_on_agent_runtime("join", [&](asio::thread_pool& pool) {
    return join_on_node(state_folder, std::move(*parsed), std::move(shared_key), pool, joined);
  });
  if (!ran) {
    return ran;
  }
  // Guards the dereference below against a run that succeeded without setting an outcome.
  if (!joined) {
    return base::Error("the join ended without its outcome");
  }
  for (const std::string& line : joined_lines(*joined, system)) {
    print(line);
  }
  return base::ok();
}

} // namespace quorvel::agent
