#pragma once
// Machines that joined a network of the suite's control plane with `quorveld join` and serve
// with `quorveld run`, and devices of this process that find them through the control plane and
// reach them the way the app does.

#include "agent_program.h"

#include "quorvel/agent/control_link/control_peers_file.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/control_client/watch_stream.h"
#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::control::e2e {

class RunningAgentTest : public MembersTest {
protected:
  // A machine's agent of this build: its state folder, the home folder its commands start in,
  // its id, and its `quorveld run`.
  struct Machine {
    std::filesystem::path state;
    std::filesystem::path home;
    crypto::EndpointId id;
    std::unique_ptr<RunningAgent> agent;
  };

  void TearDown() override {
    // The devices go first, so that the agents' stops wait for no connection.
    for (Reporting& reporting : reporting_) {
      reporting.stop.emit(asio::cancellation_type::terminal);
    }
    for (Reporting& reporting : reporting_) {
      while (reporting.running) {
        io_.run_one();
      }
      reporting.watch.connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    }
    MembersTest::TearDown();
    for (Machine& machine : machines_) {
      EXPECT_EQ(machine.agent->stop(), std::optional<int>(0)) << machine.agent->log();
      // Every task of its serving passes ended at their stops, the last one included.
      const std::string log = machine.agent->log();
      EXPECT_EQ(log.find(ABANDONED_TASKS), std::string::npos) << log;
    }
  }

  // A machine `name` that joined the network `network` with a new agent ticket and serves,
  // started through `launcher` when one is given; null when a step failed (the test has failed
  // then).
  Machine* serving_machine(const std::string& network, const std::string& name = "nas",
                           const std::vector<std::string>& launcher = {}) {
    const std::optional<std::string> ticket = command({"key", "create", network, "--agent"});
    if (!ticket) {
      return nullptr;
    }
    return machine_joined_with(*ticket, name, launcher);
  }

  // A machine `name` that joined with `ticket` into fresh folders and runs `quorveld run`,
  // started through `launcher` when one is given; with `serves`, once the run serves (a machine
  // that waits for an admin's yes serves only after it). Null when a step failed (the test has
  // failed then).
  Machine* machine_joined_with(const std::string& ticket, const std::string& name,
                               const std::vector<std::string>& launcher = {}, bool serves = true) {
    const std::filesystem::path state = folder_.path() / fmt::format("machine-{}", name);
    const std::filesystem::path home = folder_.path() / fmt::format("home-{}", name);
    if (::mkdir(state.c_str(), 0700) != 0 || ::mkdir(home.c_str(), 0700) != 0) {
      ADD_FAILURE() << "making the folders of " << name;
      return nullptr;
    }
    const AgentRan joined = run_agent_command(state, {"join", ticket}, name);
    if (joined.status != std::optional<int>(0)) {
      ADD_FAILURE() << "quorveld join: " << joined.err;
      return nullptr;
    }
    auto key = mesh::load_device_key(state);
    if (!key) {
      ADD_FAILURE() << key.error().chain_text();
      return nullptr;
    }
    Machine& machine = machines_.emplace_back(
        Machine{state, home, key->id(), std::make_unique<RunningAgent>(state, home, launcher)});
    if (serves && !machine.agent->serving()) {
      ADD_FAILURE() << "quorveld run did not serve: " << machine.agent->printed();
      return nullptr;
    }
    return &machine;
  }

  // Starts `machine`'s agent anew on its own folders, once its last one was stopped; false when
  // the new one did not serve.
  static bool start_agent_again(Machine& machine) {
    machine.agent = std::make_unique<RunningAgent>(machine.state, machine.home);
    if (!machine.agent->serving()) {
      ADD_FAILURE() << "quorveld run did not serve again: " << machine.agent->printed();
      return false;
    }
    return true;
  }

  // Waits until the control plane lists addresses that `machine` reported (with `relay` among
  // them, when given), and gives them to `device`'s node, as the app does with the addresses
  // of its network's devices; false when none came.
  bool finds(Member& device, const Machine& machine,
             const std::optional<std::string>& relay = std::nullopt) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(10ms);
      }
      Request list{Request::ListDevices{}};
      auto reply = run(mesh::request_once(device.node, device.control, Member::LIMIT, list));
      if (!reply) {
        ADD_FAILURE() << "listing the devices: " << reply.error().chain_text();
        return false;
      }
      const auto* listed = std::get_if<Reply::Devices>(&reply->value);
      if (listed == nullptr) {
        ADD_FAILURE() << "listing the devices: " << describe(*reply);
        return false;
      }
      for (const proto::Device& shown : listed->devices) {
        const std::vector<std::string>& relays = shown.addrs.relays;
        const bool has_relay =
            relay ? std::ranges::find(relays, *relay) != relays.end() : !relays.empty();
        if (shown.id == machine.id && has_relay) {
          device.node.lookup->add(machine.id, mesh::transport_addresses_of(shown.addrs));
          return true;
        }
      }
    }
    ADD_FAILURE() << "the control plane lists no addresses of the machine";
    return false;
  }

  // Opens `device`'s watch and hands in the halves of its connections on it while the network
  // wants connection reports, as the app does; false when the watch did not open (the test has
  // failed then). The wish is the one of the watch's first snapshot.
  bool report_connections(Member& device, const std::string& host) {
    auto watch = run(open_watch(device, device_info(host)));
    if (!watch) {
      ADD_FAILURE() << "opening the watch: " << watch.error().chain_text();
      return false;
    }
    mesh::WatchUploads uploads(io_.get_executor(), std::move(*watch->send));
    Reporting& reporting = reporting_.emplace_back(std::move(*watch));
    const auto* fleet = std::get_if<Event::Fleet>(&reporting.watch.first.value);
    reporting.announced.set(fleet == nullptr ? std::nullopt : fleet->reports);
    asio::co_spawn(
        io_,
        mesh::run_watch_reports(std::move(uploads), mesh::get_shared_connection_map(device.node),
                                device.keeper, reporting.announced),
        asio::bind_cancellation_slot(
            reporting.stop.slot(),
            [&reporting](std::exception_ptr, base::Result<void>) { reporting.running = false; }));
    return true;
  }

  // How `device` reaches `machine`'s agent.
  static mesh::AgentTarget agent_target(const Member& device, const Machine& machine) {
    return {Member::LIMIT, device.node, *device.key, machine.id};
  }

  // Adds the rule that `from` may do `allow` on `to`; its number.
  std::uint64_t add_rule(TestDevice& admin, const std::string& from, const std::string& to,
                         std::uint8_t allow) {
    const proto::RuleSpec rule{
        {proto::Selector::Device{from}}, {proto::Selector::Device{to}}, {allow}};
    const Reply added = ask(admin, Request{Request::AddRule{rule}});
    const auto* shown = std::get_if<Reply::RuleAdded>(&added.value);
    EXPECT_NE(shown, nullptr) << describe(added);
    return shown == nullptr ? 0 : shown->rule.id;
  }

  // Waits until the machine's cached access list gives `device` exactly `bits`.
  static bool allows(const Machine& machine, const Member& device, std::uint8_t bits) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const agent::ControlPeers peers = agent::read_control_peers_file(machine.state);
      const auto found = peers.permissions.find(device.node.endpoint.id());
      if (bits == 0 ? found == peers.permissions.end()
                    : found != peers.permissions.end() && found->second == bits) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Lets the loop run for `length`, so that the devices' tasks go on meanwhile.
  static asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // `ask_agent` once the machine lets `device` in: the access list is saved before it is in
  // force, so a request right after the save may still be turned away.
  base::Result<proto::AgentReply> ask_agent_when_allowed(const Member& device,
                                                         const Machine& machine,
                                                         const proto::AgentCommand& command) {
    for (int attempt = 0;; ++attempt) {
      base::Result<proto::AgentReply> reply = ask_agent(device, machine, command);
      if (reply || attempt == 100 ||
          reply.error().chain_text().find("unauthorized") == std::string::npos) {
        return reply;
      }
      transport::testing::run(io_, pause(20ms));
    }
  }

  base::Result<proto::AgentReply> ask_agent(const Member& device, const Machine& machine,
                                            proto::AgentCommand command) {
    auto reply = transport::testing::run(
        io_, mesh::ask_agent_once(agent_target(device, machine), std::move(command)));
    if (!reply) {
      return base::Error("the request hung");
    }
    return std::move(*reply);
  }

  // A list: tests hold pointers to the machines.
  std::list<Machine> machines_;

private:
  // A device's watch, whose events are left queued, with its reports task.
  struct Reporting {
    explicit Reporting(OpenWatch opened) : watch(std::move(opened)) {}
    OpenWatch watch;
    mesh::AnnouncedReports announced;
    asio::cancellation_signal stop;
    bool running = true;
  };
  std::list<Reporting> reporting_;
};

} // namespace quorvel::control::e2e
