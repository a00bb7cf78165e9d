#include "quorvel/network/engine/bypass_addresses.h"

#include <algorithm>

namespace quorvel::network {
namespace {

bool is_usable(const base::IpAddress& address) {
  if (address.is_unspecified() || address.is_loopback()) {
    return false;
  }
  if (const base::Ipv4Address* v4 = address.v4()) {
    return v4->octets[0] != 127 && (v4->octets[0] & 0xf0) != 0xe0;
  }
  return address.v6()->octets[0] != 0xff;
}

void add_unique(std::vector<base::IpAddress>& list, const base::IpAddress& address) {
  if (is_usable(address) && std::find(list.begin(), list.end(), address) == list.end()) {
    list.push_back(address);
  }
}

boost::asio::awaitable<base::Result<EngineEvent>>
collect_exit_bypass_addresses(std::vector<base::IpAddress> relays,
                              std::shared_ptr<PeerConnection> exit,
                              std::vector<base::IpAddress> announced) {
  std::vector<base::IpAddress> paths;
  if (exit) {
    paths = co_await exit->direct_path_addresses();
  }
  paths.insert(paths.end(), announced.begin(), announced.end());
  co_return EngineEvent{
      EngineEvent::RelayAddrs{bypass_address_list(std::move(relays), std::move(paths))}};
}

} // namespace

std::vector<base::IpAddress> bypass_address_list(std::vector<base::IpAddress> relays,
                                                 std::vector<base::IpAddress> exit_paths) {
  // The exit's own come first so that a long relay list cannot push them out.
  std::vector<base::IpAddress> list;
  for (const base::IpAddress& address : exit_paths) {
    add_unique(list, address);
  }
  for (const base::IpAddress& address : relays) {
    if (list.size() == MAX_BYPASS_ADDRESSES) {
      break;
    }
    add_unique(list, address);
  }
  if (list.size() > MAX_BYPASS_ADDRESSES) {
    list.resize(MAX_BYPASS_ADDRESSES);
  }
  std::sort(list.begin(), list.end());
  return list;
}

void start_bypass_address_check(Engine& engine) {
  if (!engine.exit_setting || engine.exit_setting->current().value.choice.is_off()) {
    return;
  }
  std::vector<base::IpAddress> relays;
  if (engine.relay_addresses) {
    relays = engine.relay_addresses->current().value.value_or(std::vector<base::IpAddress>{});
  }
  // The exit's own: the paths of its link, and the addresses the map announces for it, which
  // stay while the link has idled out or goes through a relay, so that the link made again is
  // let through directly.
  std::shared_ptr<PeerConnection> exit;
  std::vector<base::IpAddress> announced;
  if (engine.exit_in_use) {
    if (engine.connector) {
      announced = engine.connector->announced_addresses(*engine.exit_in_use);
    }
    if (auto found = engine.peers.find(*engine.exit_in_use); found != engine.peers.end()) {
      if (const auto* up = std::get_if<LinkUp>(&found->second.state)) {
        exit = up->link->connection;
      }
    }
  }
  engine.tasks->spawn(
      "exit bypass addresses",
      collect_exit_bypass_addresses(std::move(relays), std::move(exit), std::move(announced)),
      [inbox = engine.inbox](base::Result<EngineEvent> event) {
        if (event) {
          inbox->push(std::move(*event));
        }
      });
}

} // namespace quorvel::network
