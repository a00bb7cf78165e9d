/*
 * Works out what a device sees of its network and which relays it is to use. `build_device_view`
 * does its store reads in one job, then decides device by device: a client gets the whole list
 * with its access to each, a machine gets its signed peers in full and, in reduced form, the
 * clients that may reach it. The relay functions start from the network's own relays and turn to
 * the control's list by its settings; the one for a join ticket also adds how the running node is
 * reached.
 */
#include "quorvel/control/devices/device_view.h"

#include "program/control_log.h"
#include "refusals/refusal.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/relays/relay_checks.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/mesh/network_view/device_access.h"
#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/transport/lookup/public_services.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// The machines of the signed rules that a rule between machines connects with `viewer` by at
// least one port, either way round. Empty when the viewer is no machine of them.
std::set<proto::EndpointId> signed_machine_peers(const mesh::Known& known,
                                                 const proto::EndpointId& viewer,
                                                 std::uint64_t now_ms) {
  const mesh::Document& document = known.document;
  std::vector<proto::Device> machines;
  // Found in the same pass as the other machines; it stays unset when the viewer is missing from
  // the document, is no machine or is not active.
  std::optional<proto::Device> self;
  for (const mesh::Member& member : document.devices) {
    if (member.place != proto::Place::Machine) {
      continue;
    }
    proto::Device entry = mesh::make_device_entry(document, member, now_ms);
    // Counts for both sides: an entry that is not active at `now_ms` neither has peers nor is one.
    if (entry.status != proto::DeviceStatus::Active) {
      continue;
    }
    if (entry.id == viewer) {
      self = entry;
    } else {
      machines.push_back(std::move(entry));
    }
  }
  std::set<proto::EndpointId> peers;
  if (!self) {
    return peers;
  }
  for (const proto::Device& other : machines) {
    for (const mesh::MachineRule& rule : document.machines) {
      if (rule.spec.ports.empty()) {
        continue;
      }
      // Either direction counts: a rule from A to B puts B among A's peers and A among B's.
      const bool forth = mesh::principal_matches(rule.spec.from, *self) &&
                         mesh::principal_matches(rule.spec.to, other);
      const bool back = mesh::principal_matches(rule.spec.from, other) &&
                        mesh::principal_matches(rule.spec.to, *self);
      if (forth || back) {
        peers.insert(other.id);
        // One matching rule is enough, so the rest need not be tried for this machine.
        break;
      }
    }
  }
  return peers;
}

// What the single store job brings back. `peers` stays empty for a client and for a network
// without signed rules.
struct ViewRead {
  std::vector<proto::Device> devices;
  std::vector<proto::Rule> rules;
  std::set<proto::EndpointId> peers;
};

// Shows a machine no more of a client than its id and access. Kind, role and status are constants
// here, so the caller must pass only active devices that are not agents, and the real role does
// not show.
proto::Device reduced(const proto::Device& device, proto::Permissions access) {
  proto::Device entry;
  entry.id = device.id;
  entry.kind = proto::DeviceKind::Client;
  entry.role = proto::MemberRole::Member;
  entry.status = proto::DeviceStatus::Active;
  entry.access = mesh::device_access_text(access);
  return entry;
}

// The last resort of `relays_for_device`, when fallback is on but the control's own list came back
// empty.
std::vector<std::string> public_default_relays() {
  std::vector<std::string> urls;
  for (const transport::RelayConfig& relay : transport::PublicServices{}.relays) {
    urls.push_back(relay.url.text());
  }
  return urls;
}

} // namespace

asio::awaitable<base::Result<std::vector<proto::Device>>>
build_device_view(ServedStore store, base::Clock& clock, std::shared_ptr<LiveNetwork> live,
                  DeviceRow viewer) {
  // A device that is not active sees itself alone, without a read of the store.
  if (viewer.device.status != proto::DeviceStatus::Active) {
    co_return std::vector<proto::Device>{viewer.device};
  }
  const bool machine = viewer.device.kind == proto::DeviceKind::Agent;
  // One job on the store's strand does all the reads, so no other job on that strand comes between
  // the devices and the rules that judge them. It captures copies and one time for all its checks.
  auto read = [store = store.store, network = viewer.network, id = viewer.device.id, machine,
               now_ms = clock.unix_time_ms()]() -> base::Result<ViewRead> {
    ViewRead view;
    auto devices = list_devices(*store, network, now_ms);
    if (!devices) {
      return devices.error();
    }
    view.devices = std::move(*devices);
    auto rules = list_rules(*store, network);
    if (!rules) {
      return rules.error();
    }
    view.rules = std::move(*rules);
    if (machine) {
      auto known = load_known_rules(*store, network);
      if (!known) {
        return known.error();
      }
      if (*known) {
        view.peers = signed_machine_peers(**known, id, now_ms);
      }
    }
    return view;
  };
  base::Result<ViewRead> read_view = co_await base::run_blocking(store.strand, std::move(read));
  if (!read_view) {
    co_return storage_error(read_view.error());
  }
  const proto::Device& self = viewer.device;
  std::vector<proto::Device> view;
  for (proto::Device& device : read_view->devices) {
    if (!machine) {
      // A client still sees devices it cannot reach: without rules, or when the other device is no
      // agent, the entry stays with the text for no permissions.
      const bool reach = !read_view->rules.empty() && device.kind == proto::DeviceKind::Agent;
      device.access = mesh::device_access_text(
          reach ? mesh::access_between(read_view->rules, self, device) : proto::Permissions{});
      fill_device_live_state(*live, device);
      view.push_back(std::move(device));
      continue;
    }
    // Has to come before the test below, which drops every agent. Access is cleared because the
    // signed rules, not the ones in `read_view->rules`, put this peer in the view.
    if (read_view->peers.contains(device.id)) {
      device.access = std::nullopt;
      fill_device_live_state(*live, device);
      view.push_back(std::move(device));
      continue;
    }
    if (read_view->rules.empty() || device.kind == proto::DeviceKind::Agent ||
        device.status != proto::DeviceStatus::Active) {
      continue;
    }
    // The arguments are the other way round than for a client: here the other device is the source
    // and the viewing machine the target.
    const proto::Permissions access = mesh::access_between(read_view->rules, device, self);
    if (access.bits != 0) {
      view.push_back(reduced(device, access));
    }
  }
  co_return view;
}

asio::awaitable<std::vector<std::string>> control_relay_urls(ServedStore store) {
  auto read = [store = store.store] {
    return get_relay_urls(*store);
  };
  auto urls = co_await base::run_blocking(store.strand, std::move(read));
  // A failed read is logged and looks like an empty list to the callers, so it does not fail the
  // relay answer or the ticket.
  if (!urls) {
    control_logger().warn(READING_RELAYS_FAILED, urls.error().chain_text());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*urls);
}

asio::awaitable<base::Result<DeviceRelays>> relays_for_device(ServedStore store,
                                                              std::string network) {
  auto read = [store = store.store, network] {
    return get_network_relays(*store, network);
  };
  auto own = co_await base::run_blocking(store.strand, std::move(read));
  if (!own) {
    co_return storage_error(own.error());
  }
  // With own relays {A}, fallback on and an empty control list, the result is {A} plus the public
  // defaults as fallback. With no own relays, the control's list becomes the main list and the
  // fallback stays empty.
  DeviceRelays relays;
  if (own->relays.empty()) {
    relays.relays = co_await control_relay_urls(store);
    co_return relays;
  }
  relays.relays = std::move(own->relays);
  if (own->fallback) {
    relays.fallback = co_await control_relay_urls(store);
    if (relays.fallback.empty()) {
      relays.fallback = public_default_relays();
    }
  }
  co_return relays;
}

asio::awaitable<base::Result<proto::JoinTicket>>
relays_for_network(ServedStore store, const SetOnce<ControlIdentity>& identity, std::string network,
                   std::string key) {
  auto read = [store = store.store, network] {
    return get_network_relays(*store, network);
  };
  auto own = co_await base::run_blocking(store.strand, std::move(read));
  if (!own) {
    co_return storage_error(own.error());
  }
  proto::JoinTicket ticket;
  ticket.key = std::move(key);
  // Where the running node says it is reached: its relays, else its direct addresses.
  std::vector<std::string> node_relays;
  std::vector<std::string> node_direct;
  // Until the identity has been set, the ticket gets neither the node's id nor its addresses.
  if (std::shared_ptr<const ControlIdentity> node = identity.get()) {
    ticket.control = node->endpoint.id();
    for (const transport::TransportAddress& address : co_await node->endpoint.addresses()) {
      std::visit(
          base::Overloaded{
              [&](const transport::RelayUrl& relay) { node_relays.push_back(relay.text()); },
              [&](const base::SocketAddress& direct) { node_direct.push_back(direct.to_string()); },
              // Another transport's address is not one that devices dial.
              [](const transport::CustomAddress&) {},
          },
          address);
    }
    // One relay is enough to drop all direct addresses; without any, the direct ones are kept up
    // to the limit, in the order the endpoint gave them.
    if (!node_relays.empty()) {
      node_direct.clear();
    } else if (node_direct.size() > MAX_TICKET_DIRECT_ADDRS) {
      node_direct.resize(MAX_TICKET_DIRECT_ADDRS);
    }
  }
  if (!own->relays.empty()) {
    ticket.relays = std::move(own->relays);
    // Without fallback the node's own relays and direct addresses stay out of the ticket, leaving
    // just the network's relays as the way to the control.
    if (own->fallback) {
      ticket.relays.insert(ticket.relays.end(), node_relays.begin(), node_relays.end());
      ticket.control_addrs.direct = std::move(node_direct);
    }
    // Must follow the insert above, so that the node's relays are included.
    ticket.control_addrs.relays = strip_relay_url_keys(ticket.relays);
    co_return ticket;
  }
  ticket.control_addrs = proto::DeviceAddrs{std::move(node_relays), std::move(node_direct)};
  ticket.relays = co_await control_relay_urls(store);
  co_return ticket;
}

} // namespace quorvel::control
