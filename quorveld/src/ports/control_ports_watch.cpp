/*
 * Keeps the trust's control ports in step with what the control sends and with the signed rules.
 * An outer loop opens one watch connection after another; on each, a reader stores the latest list
 * and gives a notice, while an applier wakes on that notice or on a rules change, picks the list
 * in force, saves it and sets it in the trust. The rules subscription and the retry count live in
 * the outer loop and are shared by successive connections. Failures travel as results, so a
 * connection's end always reaches the outer loop as an error that decides the next wait.
 */
#include "quorvel/agent/ports/control_ports_watch.h"

#include "quorvel/agent/ports/control_ports.h"
#include "quorvel/agent/trust/signed_rules_apply.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/network_watch.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_watch_messages.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/log.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

const base::log::Logger& ports_logger() {
  static const base::log::Logger logger{std::string(PORTS_LOG_TARGET)};
  return logger;
}

// What the reader of one connection hands to its applier: the latest list, and a notice.
struct Received {
  explicit Received(asio::any_io_executor executor) : arrived(std::move(executor)) {}
  // None until the connection's first list.
  std::optional<PeerPorts> list;
  base::Notice arrived;
};

PeerPorts peer_ports_of(const std::vector<proto::PortGrant>& grants) {
  PeerPorts ports;
  for (const proto::PortGrant& grant : grants) {
    // A device whose ranges normalize to nothing gets no entry. If a device appears twice, its
    // later grant with a non-empty set replaces the earlier one instead of being merged.
    proto::PortRanges set = proto::normalize_port_ranges(grant.ports);
    if (!set.empty()) {
      ports.insert_or_assign(grant.device, std::move(set));
    }
  }
  return ports;
}

// Reads the connection's lists until the watch fails or is refused.
asio::awaitable<base::Result<void>> read_grants(mesh::PortGrantsWatch& watch, Received& received) {
  // With throwing off, a stop shows up as a failed wait or in the loop's own check.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await base::stop_was_requested()) {
    base::Result<proto::PortsReply> reply = co_await watch.next();
    if (!reply) {
      co_return std::move(reply.error());
    }
    if (auto* refused = std::get_if<proto::PortsReply::Refused>(&reply->value)) {
      co_return mesh::ControlRefused{std::move(refused->error)}.to_error();
    }
    // The list is stored before the notice is given, so the woken applier finds it. A newer list
    // overwrites one not yet applied; only the latest matters.
    received.list = peer_ports_of(std::get<proto::PortsReply::Ports>(reply->value).grants);
    received.arrived.give();
  }
  co_return base::stop_requested_error();
}

// Applies a list on every arrival and every change of the signed rules; runs until stopped.
asio::awaitable<base::Result<void>> apply_lists(const PortsWatchSetup& setup, Received& received,
                                                base::BroadcastReceiver<std::uint64_t>& rules,
                                                std::uint32_t& attempts) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Starts empty for each connection, so the first list is applied even when it has no entries: an
  // empty optional does not equal an empty list.
  std::optional<PeerPorts> last;
  bool rules_open = true;
  for (;;) {
    // Saving the list below takes no stop, so the next wait would not see one.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    if (rules_open) {
      auto arrived = received.arrived.wait();
      auto changed = rules.next();
      // Whichever wait finishes first cancels the other. A failed result counts as finishing too,
      // as it is returned and not thrown, so both outcomes are checked below.
      auto woke = co_await (std::move(arrived) || std::move(changed));
      if (woke.index() == 0 && !std::get<0>(woke)) {
        co_return std::move(std::get<0>(woke).error());
      }
      if (woke.index() == 1 && !std::get<1>(woke)) {
        // Cancelled means a stop and ends the applier. Other errors only end the rules side, and
        // the flag keeps the next turns from waiting on a receiver that would fail at once.
        if (std::get<1>(woke).error().kind() == base::ErrorKind::Cancelled) {
          co_return std::move(std::get<1>(woke).error());
        }
        // A keeper that went away changes no more; the lists alone wake from now on.
        rules_open = false;
      }
    } else if (base::Result<void> arrived = co_await received.arrived.wait(); !arrived) {
      co_return std::move(arrived.error());
    }
    // A rules change can wake this before the connection has delivered its first list.
    if (!received.list) {
      continue;
    }
    // Chosen anew on each wake, since a rules change can alter the result while the received list
    // stays the same.
    PeerPorts list = choose_allowed_ports(*setup.keeper, setup.node.endpoint.id(), *received.list,
                                          setup.clock->unix_time_ms());
    if (last == list) {
      continue;
    }
    last = list;
    // A list that reached this point shows that the connection works, so the next failure starts
    // again from the shortest retry count.
    attempts = 0;
    if (setup.state_folder) {
      // The closure owns copies of the folder, the id and the list, because it runs on the
      // blocking executor. The list itself is still needed below.
      auto write = [folder = *setup.state_folder, control = setup.control.id, list] {
        return write_control_ports_file(folder, control, list);
      };
      base::Result<void> written = co_await base::run_blocking(setup.blocking, std::move(write));
      if (!written) {
        ports_logger().warn(COULD_NOT_SAVE_PORTS, written.error().chain_text());
      }
    }
    // The size is read before the list is moved into the trust.
    const std::size_t devices = list.size();
    if (setup.trust->set_trust_control_ports(std::move(list))) {
      ports_logger().with("devices", devices).info("{}", ALLOWED_PORTS_UPDATED);
    }
  }
}

// One connection: opens the watch and follows it until it fails. Never succeeds.
asio::awaitable<base::Result<void>> follow_connection(const PortsWatchSetup& setup,
                                                      base::BroadcastReceiver<std::uint64_t>& rules,
                                                      std::uint32_t& attempts) {
  auto opening = mesh::open_port_grants_watch(setup.node, setup.control, PORTS_CONNECT_LIMIT);
  base::Result<mesh::PortGrantsWatch> watch = co_await std::move(opening);
  if (!watch) {
    co_return std::move(watch.error());
  }
  Received received(co_await asio::this_coro::executor);
  auto reading = read_grants(*watch, received);
  auto applying = apply_lists(setup, received, rules, attempts);
  // Both sides refer to the Received in this frame, which stays valid because the combined wait
  // resumes only after both have finished. The first to return, even with an error, cancels the
  // other.
  auto ended = co_await (std::move(reading) || std::move(applying));
  base::Result<void> result =
      ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
  // The caller reads the error without checking for success, so a plain success is turned into an
  // error here.
  if (result) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT));
  }
  co_return result;
}

} // namespace

PeerPorts choose_allowed_ports(const mesh::RulesKeeper& keeper, const crypto::EndpointId& me,
                               const PeerPorts& received, std::uint64_t now_ms) {
  DerivedRules derived = derive_rules_from_keeper(keeper, me, {}, false, now_ms);
  // Signed grants, when the keeper yields them, replace the received list entirely; the two are
  // not merged. The received list counts only without them.
  if (derived.signed_grants) {
    return std::move(derived.signed_grants->ports);
  }
  return received;
}

asio::awaitable<base::Result<void>> watch_control_port_rules(PortsWatchSetup setup) {
  // A stop ends the task through the result of the wait it finds, never as an exception; the
  // readers and appliers of each connection, which run beside each other, do the same.
  co_await asio::this_coro::throw_if_cancelled(false);
  // One subscription serves all connections, so it is made before the first one opens.
  base::BroadcastReceiver<std::uint64_t> rules =
      setup.keeper->subscribe(co_await asio::this_coro::executor);
  std::uint32_t attempts = 0;
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    base::Result<void> ended = co_await follow_connection(setup, rules, attempts);
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    base::Clock::duration wait{};
    // A control that no longer knows this device takes its grants back: the trust is emptied and
    // the saved file removed. If the keeper's rules do not list the device as a member either, the
    // task ends with success; otherwise it tries again after a fixed wait.
    if (mesh::control_refusal_code(ended.error()) == proto::ControlErrorCode::NotEnrolled) {
      setup.trust->set_trust_control_ports({});
      if (setup.state_folder) {
        auto remove = [folder = *setup.state_folder] {
          remove_control_ports_file(folder);
        };
        co_await base::run_blocking(setup.blocking, std::move(remove));
      }
      if (!mesh::is_network_member_device(*setup.keeper, setup.node.endpoint.id())) {
        co_return base::ok();
      }
      wait = PORTS_NOT_ENROLLED_WAIT;
    } else {
      ports_logger().debug(WAITING_FOR_PORTS, ended.error().chain_text());
      // The count is used before it is raised: the first failure asks for the wait of attempt 0,
      // the second for that of attempt 1, until an applied list sets it back.
      wait = mesh::sync_retry_wait(attempts);
      // Stops at 4294967295; one more step would wrap to 0 and bring back the first wait.
      if (attempts < std::numeric_limits<std::uint32_t>::max()) {
        ++attempts;
      }
    }
    if (base::Result<void> waited = co_await setup.clock->wait_for(wait); !waited) {
      co_return std::move(waited.error());
    }
  }
}

} // namespace quorvel::agent
