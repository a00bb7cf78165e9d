/*
 * Takes this device into a network in three calls that have to follow each other: start_join
 * checks the ticket and turns the network off, enrol_device talks to the control plane, and
 * finish_join puts the result into the service state. The middle call gets no ServiceState, only
 * the StartedJoin and the runtime. A membership of another control plane is prepared in a folder
 * of its own, so the current one stays on disk until the new one is complete. The joining mark,
 * set by the first call and cleared by the last, keeps a second join out.
 */
#include "quorvel/network/joining/joining.h"

#include "quorvel/network/service/kill_switch.h"
#include "quorvel/network/service/membership_files.h"
#include "quorvel/network/service/private_network.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/joining/join_network.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"
#include "quorvel/base/utf8_text.h"

#include <memory>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Whether the membership is of the ticket's control plane, compared as the file writes it.
bool is_same_control_plane(const ServiceState& state, const proto::JoinTicket& ticket) {
  return state.membership && state.membership->control == ticket.control.to_string();
}

// The three files of a membership prepared in `joining`, in this order; the rules only when
// the join fetched any.
base::Result<void> move_into_place(const fs::path& joining, const fs::path& dir) {
  // The membership file goes last, so a failed move of the key or the rules leaves it where it
  // was. A missing key or membership file is an error from the rename; only the rules may be
  // absent.
  for (std::string_view name :
       {mesh::DEVICE_KEY_FILE, mesh::RULES_LOG_FILE_NAME, mesh::MEMBERSHIP_FILE}) {
    const fs::path from = joining / name;
    if (name == mesh::RULES_LOG_FILE_NAME && !fs::exists(from)) {
      continue;
    }
    std::error_code failed;
    fs::rename(from, dir / name, failed);
    if (failed) {
      return base::error_from_code(failed).context("{}", SAVING_THE_MEMBERSHIP);
    }
  }
  return {};
}

// Asks the control plane to take this device in, then lets the shared join write the
// membership and fetch the rules into `target`. The node is closed however it ends.
asio::awaitable<base::Result<Joined>> join_on_node(ServiceRuntime runtime, proto::JoinTicket ticket,
                                                   fs::path target) {
  // The target decides which identity is used. A join to the same control plane works in the state
  // folder and finds the key already there, while a freshly made joining folder has none and gets
  // a new one.
  auto load_key = [target] {
    return mesh::load_or_create_device_key(target);
  };
  base::Result<mesh::DeviceKey> key =
      co_await base::run_blocking(*runtime.blocking, std::move(load_key));
  if (!key) {
    co_return std::move(key.error());
  }
  auto shared_key = std::make_shared<const mesh::DeviceKey>(std::move(*key));
  const mesh::ControlPlaneAddress control{ticket.control, ticket.control_addrs};
  auto binding =
      mesh::bind_mesh_endpoint(node_runtime_of(runtime), {}, control, {}, {}, *shared_key, false);
  base::Result<mesh::MeshNode> node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  // start_join tests a trimmed view but leaves the ticket's key as it was, so the white space has
  // to be removed again here.
  proto::ControlRequest request{proto::ControlRequest::Join{
      std::string(base::trim_white_space(ticket.key)), describe_network_device()}};
  auto asking = mesh::request_once(*node, control, JOIN_LIMIT, std::move(request));
  base::Result<proto::ControlReply> answer = co_await std::move(asking);
  // From here on results are gathered in outcome instead of being returned, so that each path
  // reaches the closing of the node below. This first value is replaced on both branches.
  base::Result<Joined> outcome = base::Error("no answer");
  if (!answer) {
    outcome = std::move(answer.error());
  } else {
    Joined joined;
    // The network's name has to be taken now, because the answer is moved into join_network below.
    // For another kind of reply the name stays empty, and join_network gets that reply to judge.
    if (const auto* reply = std::get_if<proto::ControlReply::Joined>(&answer->value)) {
      joined.network = reply->network;
    }
    const mesh::JoinDevice device{target, *node, shared_key, runtime.blocking};
    auto joining = mesh::join_network(device, std::move(ticket), std::move(*answer));
    base::Result<proto::Device> record = co_await std::move(joining);
    if (record) {
      joined.name = record->name;
      outcome = std::move(joined);
    } else {
      outcome = std::move(record.error());
    }
  }
  co_await mesh::close_mesh_endpoint(node->endpoint, *runtime.clock);
  co_return outcome;
}

// Forgets the old membership and moves the new one, prepared in `joining`, into its place.
asio::awaitable<base::Result<void>> take_in_new_membership(ServiceState& state,
                                                           const fs::path& joining) {
  // If the old membership cannot be forgotten, nothing is moved, so files of two memberships are
  // not mixed.
  if (auto forgotten = co_await forget_membership(state); !forgotten) {
    co_return forgotten;
  }
  auto move = [joining, dir = state.options.state_dir] {
    return move_into_place(joining, dir);
  };
  co_return co_await base::run_blocking(*state.runtime.blocking, std::move(move));
}

} // namespace

// The refusals that can be decided from the mark and the ticket text come first and leave the
// running network alone. After the network is turned off, a failure has to turn it on again. The
// mark is set last, so a refused ticket does not leave it behind.
asio::awaitable<base::Result<StartedJoin>> start_join(ServiceState& state,
                                                      std::string_view ticket_text) {
  if (state.joining->current().value) {
    co_return base::Error(std::string(JOIN_UNDER_WAY));
  }
  base::Result<proto::JoinTicket> ticket =
      mesh::decode_join_ticket(base::trim_white_space(ticket_text));
  if (!ticket) {
    co_return std::move(ticket.error());
  }
  const std::string_view key = base::trim_white_space(ticket->key);
  if (!key.starts_with(mesh::JOIN_KEY_PREFIX)) {
    co_return base::Error(std::string(NEEDS_TICKET_WITH_KEY), base::ErrorKind::InvalidInput);
  }
  co_await private_network_off(state);
  if (auto valid = crypto::Ed25519PublicKey::from_bytes(ticket->control.bytes()); !valid) {
    // The network was on before a ticket it cannot use.
    co_await private_network_on(state);
    co_return std::move(valid.error()).context("{}", TICKETS_CONTROL_PLANE);
  }
  // Computed before the ticket is moved into the result. With the same control plane the join
  // works directly in the state folder; with another one it works in the joining folder below it.
  const bool same = is_same_control_plane(state, *ticket);
  const fs::path dir = state.options.state_dir;
  state.joining->set(true);
  co_return StartedJoin{std::move(*ticket), same ? dir : dir / JOINING_FOLDER, same};
}

asio::awaitable<base::Result<Joined>> enrol_device(ServiceRuntime runtime, StartedJoin join) {
  if (!join.same_control_plane) {
    // Only a join touches `joining`, and only one runs at a time.
    if (auto removed = remove_unfinished_join(join.target.parent_path()); !removed) {
      co_return std::move(removed.error());
    }
    std::error_code failed;
    fs::create_directory(join.target, failed);
    if (failed) {
      co_return base::error_from_code(failed).context("creating {}", join.target.string());
    }
  }
  co_return co_await join_on_node(runtime, std::move(join.ticket), join.target);
}

// Whatever the outcome, the membership is read from disk again, since the old one may already have
// been forgotten when a move fails. A failed join turns the network back on with what is there; a
// successful one clears the old problem first.
asio::awaitable<base::Result<void>> finish_join(ServiceState& state, const StartedJoin& join,
                                                base::Result<Joined> enrolled) {
  // Under the lock from here to the end, so nobody sees the mark gone before the result is in.
  state.joining->set(false);
  base::Result<void> taken_in;
  if (!enrolled) {
    taken_in = std::move(enrolled.error());
  } else if (!join.same_control_plane) {
    // Only a join to another control plane has files to move. One to the same control plane has
    // already written into the state folder.
    taken_in = co_await take_in_new_membership(state, join.target);
  }
  const fs::path dir = state.options.state_dir;
  // Leftovers do not spoil the join, so a failure here is only logged; the next join to another
  // control plane clears the folder again.
  if (auto removed = remove_unfinished_join(dir); !removed) {
    service_log().warn("{}", removed.error().chain_text());
  }
  auto read_membership = [dir] {
    return mesh::load_control_toml(dir);
  };
  base::Result<std::optional<mesh::Membership>> membership =
      co_await base::run_blocking(*state.runtime.blocking, std::move(read_membership));
  if (membership) {
    state.membership = std::move(*membership);
  }
  if (!taken_in) {
    co_await private_network_on(state);
    co_return taken_in;
  }
  service_log().with("network", enrolled->network).with("name", enrolled->name).info("{}", JOINED);
  state.problem.reset();
  // The join reports the result of turning the network on, so an error here can come back although
  // the new membership is already in place.
  co_return co_await set_private_network(state, true);
}

// The recheck is ended before the membership is forgotten, so it does not go on waiting for a
// network that was left. The network is turned off while its membership still exists.
asio::awaitable<base::Result<void>> leave_network(ServiceState& state) {
  co_await kill_switch_off(state);
  co_await abort_recheck(state);
  co_await private_network_off(state);
  state.problem.reset();
  co_return co_await forget_membership(state);
}

} // namespace quorvel::network
