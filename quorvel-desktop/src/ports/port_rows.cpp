/*
 * Starts the forwards behind the port rows and keeps the rows in step with them. Each call of
 * update_port_rows passes on changed rules, collects finished starts and starts the rows that are
 * on and idle. The waiting happens in coroutines on the runtime, which leave their result in a
 * slot shared with the row and do not touch the row itself. A later update takes the result from
 * the slot.
 */
#include "quorvel/desktop/ports/port_rows.h"

#include "quorvel/desktop/ports/ports_page.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/client/rules_tasks.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::desktop::ports {

namespace asio = boost::asio;

namespace {

// One attempt, with `local` as the request's wish.
asio::awaitable<base::Result<Listening>> listen_once(const StartForward& start,
                                                     const crypto::EndpointId& machine,
                                                     const SavedPort& saved,
                                                     std::optional<std::uint16_t> local) {
  auto starting = start(mesh::PortForwardRequest{machine, saved.host, saved.port, local});
  base::Result<mesh::PortForward> started = co_await std::move(starting);
  if (!started) {
    co_return std::move(started.error());
  }
  co_return Listening(std::move(*started));
}

// The sign-in phases of a join: the forwards wait for the network they join.
bool joining(const SessionPhase& phase) {
  return std::holds_alternative<SessionPhase::Joining>(phase.value) ||
         std::holds_alternative<SessionPhase::SignInPrompt>(phase.value) ||
         std::holds_alternative<SessionPhase::EmailCode>(phase.value);
}

// Having no rules on both sides counts as the same; having them on one side only counts as a
// change.
bool same_rules(const std::optional<AllowedPorts>& seen, const AllowedPorts* now) {
  if (!seen || !now) {
    return !seen && !now;
  }
  return *seen == *now;
}

// The coroutine takes its data as parameters by value, because the row may change or be removed
// while it waits. Captures would not do: they live in the lambda object, which is gone when this
// function returns.
void start_row(PortRow& row, const PortForwarding& forwarding, AppState& state) {
  auto slot = std::make_shared<ListeningSlot>();
  auto action = [](SavedPort saved, PortForwarding forwarding,
                   std::optional<crypto::EndpointId> control,
                   std::shared_ptr<ListeningSlot> slot) -> asio::awaitable<base::Result<void>> {
    auto opening = open_port(std::move(saved), std::move(forwarding), control);
    base::Result<Listening> opened = co_await std::move(opening);
    slot->put(std::move(opened));
    // The action succeeds even when the port did not open; the failure travels in the slot, and
    // update_port_rows makes it the row's message.
    co_return base::ok();
  };
  StartedAction started = start_action(
      state.runtime, action(row.saved, forwarding, state.session.control_id, slot), state.repaint);
  row.start_task = PortStart{std::move(slot), std::move(started.task)};
}

} // namespace

PortForwarding node_port_forwarding(std::shared_ptr<NodeSlot> node,
                                    std::shared_ptr<const mesh::DeviceKey> key,
                                    std::filesystem::path state_folder,
                                    boost::asio::thread_pool* keeper_files,
                                    base::StopSource* tasks) {
  PortForwarding forwarding;
  // The node is taken from its slot at each start, so a start uses the node held there at that
  // time and not the one present when this was set up.
  forwarding.start = [node, key](mesh::PortForwardRequest request) {
    return mesh::start_port_forward(node->get(), *key, std::move(request));
  };
  // Catching up needs both the file pool and the stop source. If either is null the function stays
  // empty, which open_port tests before calling it.
  if (keeper_files != nullptr && tasks != nullptr) {
    forwarding.catch_up_rules = [node, key, state_folder = std::move(state_folder), keeper_files,
                                 tasks](const crypto::EndpointId& control,
                                        const crypto::EndpointId& machine) {
      mesh::ControlPlaneAddress address{control, {}};
      // Loaded anew at each call; if there is no membership to load, the address keeps the
      // control's id and an empty list of addresses.
      if (auto membership = mesh::load_control_toml(state_folder); membership && *membership) {
        address.addrs = (*membership)->control_addrs;
      }
      (void)mesh::compare_rules_with_device(mesh::RulesSession{node->get(), key}, address, machine,
                                            *keeper_files, *tasks);
    };
  }
  return forwarding;
}

// Chooses the local port by preference. A port fixed by the person is tried alone, and its failure
// is the answer. A remembered port is only a wish: if last is 50123 and that attempt fails, a
// second one follows without a number.
asio::awaitable<base::Result<Listening>> open_port(SavedPort saved, PortForwarding forwarding,
                                                   std::optional<crypto::EndpointId> control) {
  base::Result<crypto::EndpointId> machine = mesh::parse_endpoint_id(saved.endpoint);
  if (!machine) {
    co_return std::move(machine.error());
  }
  // Nothing comes back from this call, so trouble in comparing the rules is not reported as a
  // failure to open the port.
  if (control && forwarding.catch_up_rules) {
    forwarding.catch_up_rules(*control, *machine);
  }
  if (saved.local) {
    auto once = listen_once(forwarding.start, *machine, saved, saved.local);
    co_return co_await std::move(once);
  }
  if (saved.last) {
    auto remembered = listen_once(forwarding.start, *machine, saved, saved.last);
    base::Result<Listening> listening = co_await std::move(remembered);
    if (listening) {
      co_return std::move(listening);
    }
  }
  auto any = listen_once(forwarding.start, *machine, saved, std::nullopt);
  co_return co_await std::move(any);
}

// Runs until the watch closes or waiting on it fails. It shares ownership of the watch, so it can
// outlast the row that it was started for.
asio::awaitable<base::Result<void>>
repaint_on_port_status(std::shared_ptr<mesh::ForwardStateWatch> status, RepaintRequest repaint) {
  while (!status->closed()) {
    auto changing = status->changed();
    if (base::Result<void> changed = co_await std::move(changing); !changed) {
      co_return changed;
    }
    // The watch may have closed during the wait, and then there is no need for another repaint.
    if (status->closed()) {
      break;
    }
    if (repaint) {
      repaint();
    }
  }
  co_return base::ok();
}

// Writes the whole list. A failure becomes a toast, and the rows in memory stay as they are.
void save_port_rows(const std::filesystem::path& folder, std::span<const PortRow> rows,
                    Toasts& toasts) {
  const std::vector<SavedPort> saved = saved_ports(rows);
  if (base::Result<void> written = write_ports_file(folder, saved); !written) {
    toasts.push_failure(
        fmt::format(fmt::runtime(PORTS_UNSAVED_FORMAT), written.error().chain_text()));
  }
}

void update_port_rows(PortsPage& page, AppState& state) {
  // Stopping leaves the on switch alone and clears messages, so after the join a later call starts
  // the rows that are on, even those that had failed before.
  if (joining(state.session.phase)) {
    for (PortRow& row : page.rows) {
      stop_port_row(row);
    }
    return;
  }
  const AllowedPorts* rules = state.session.allowed_ports.get();
  // Passed on before results are collected below, so a start that finishes during this same call
  // still learns of the change through its flag.
  if (!same_rules(page.rules_seen, rules)) {
    page.rules_seen = rules ? std::optional<AllowedPorts>(*rules) : std::nullopt;
    for (PortRow& row : page.rows) {
      if (row.listening) {
        row.listening->rules_changed();
      } else if (row.start_task) {
        // There is no forward to tell yet, so the change is noted until the start has a result.
        row.start_task->rules_changed_meanwhile = true;
      }
    }
  }
  bool changed = false;
  for (PortRow& row : page.rows) {
    if (row.start_task) {
      if (std::optional<base::Result<Listening>> result = row.start_task->slot->take()) {
        // Copied first, because the reset on the next line destroys the object that holds the
        // flag.
        const bool rules_changed_meanwhile = row.start_task->rules_changed_meanwhile;
        row.start_task.reset();
        if (!*result) {
          row.message = result->error().chain_text();
        } else {
          const std::uint16_t port = (*result)->local.port();
          // Remembers the port the forward listens on, so that the next start can ask for the same
          // number. The file is written only when the number differs.
          if (row.saved.last != port) {
            row.saved.last = port;
            changed = true;
          }
          row.listening.reset();
          row.listening.emplace(std::move(**result));
          if (rules_changed_meanwhile) {
            row.listening->rules_changed();
          }
          base::spawn(state.runtime, "repainting on a forwarded port's status",
                      repaint_on_port_status(row.listening->status, state.repaint),
                      [](base::Result<void>) {});
        }
      }
    }
    // The message test keeps a failed row from being tried again on every call; stop_port_row
    // clears it when the person asks for another try.
    if (row.saved.on && !row.listening && !row.start_task && !row.message &&
        page.forwarding.start) {
      start_row(row, page.forwarding, state);
    }
  }
  if (changed) {
    save_port_rows(state.folders.settings, page.rows, state.toasts);
  }
}

} // namespace quorvel::desktop::ports
