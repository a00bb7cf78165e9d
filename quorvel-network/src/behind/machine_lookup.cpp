#include "quorvel/network/behind/machine_lookup.h"

#include "quorvel/mesh/agent_client/forward_connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::network {
namespace {

using boost::asio::experimental::awaitable_operators::operator||;

boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
ask_machine(mesh::MeshNode node, mesh::DeviceKey key, base::Clock& clock, proto::EndpointId machine,
            std::string host) {
  auto asking =
      mesh::lookup_host_behind_machine(std::move(node), std::move(key), machine, std::move(host));
  auto first = co_await (std::move(asking) || clock.wait_for(MACHINE_LOOKUP_TIME));
  if (first.index() == 1) {
    co_return base::Error(std::string(MACHINE_DID_NOT_ANSWER_IN_TIME));
  }
  co_return std::move(std::get<0>(first));
}

} // namespace

BehindLookup look_up_behind_machine(mesh::MeshNode node, mesh::DeviceKey key, base::Clock& clock) {
  return [node = std::move(node), key = std::move(key), &clock](proto::EndpointId machine,
                                                                std::string host) {
    return ask_machine(node, key, clock, machine, std::move(host));
  };
}

} // namespace quorvel::network
