// The demo's client device: joins a network with a ticket, then reaches a machine of it the way
// the app does, opening a shell there or running a command, and says which way its connection
// took.
//
//     quorvel-demo-client join STATE TICKET
//     quorvel-demo-client shell STATE MACHINE RELAY
//     quorvel-demo-client command STATE MACHINE RELAY
//     quorvel-demo-client sign STATE DEVICE MACHINE_NAME PORT
//     quorvel-demo-client allow STATE DEVICE MACHINE_NAME PORT
//
// STATE is the device's own folder (device.key, control.toml, signed_rules), which `join` fills
// as the desktop app's own join does, so that the app started on it is in the network; the
// device's name is QUORVEL_DEVICE_NAME's, else this computer's, as the app's. MACHINE the
// machine's endpoint id; RELAY the relay the machine keeps its home on, the only address of the
// machine that the client is given. `command` waits until its connection goes direct before it
// runs the command. `sign`, for an admin's device, turns the network's signed rules on from
// what the control plane knows of it and then opens TCP port PORT of the machine MACHINE_NAME to
// the device named DEVICE, as the app's admin does; the private network's addresses and
// packets follow the signed rules only. `allow`, for an admin's device while the rules are not
// signed yet, asks the control plane for the same port rule. Each step prints one plain line; a
// failure prints "demo client: " and its error, and exits with 1.

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/shell/remote_shell.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/joining/join_network.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/device_name.h"
#include "quorvel/mesh/node/member_node.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel;
using namespace std::chrono_literals;

constexpr std::chrono::seconds CONTROL_LIMIT = 20s;
constexpr std::chrono::seconds CONNECT_LIMIT = 20s;
// How long the client lets its connection find the direct way.
constexpr std::chrono::seconds DIRECT_WAIT = 20s;
// What the shell runs, and the command run afterwards.
constexpr std::string_view SHELL_INPUT = "echo \"hello from $(hostname), in $0\"; exit\n";
const std::vector<std::string> COMMAND = {"uname", "-sr"};

void say(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

asio::thread_pool& keeper_files() {
  static asio::thread_pool files{1};
  return files;
}

// "through the relay URL" or "directly to ADDRESS", for the way the connection sends on now.
asio::awaitable<std::string> way_of(const transport::Connection& connection) {
  const transport::ConnectionStats stats = co_await connection.stats();
  const transport::PathStats* path = stats.current_path();
  if (path == nullptr) {
    co_return "on no way yet";
  }
  if (path->kind == transport::PathKind::Relay) {
    co_return fmt::format("through the relay {}", path->relay ? path->relay->text() : "");
  }
  co_return fmt::format("directly to {}", path->remote.to_string());
}

asio::awaitable<base::Result<void>> join(fs::path state, std::string ticket_text,
                                         asio::thread_pool& pool) {
  auto ticket = mesh::decode_join_ticket(ticket_text);
  if (!ticket) {
    co_return std::move(ticket.error());
  }
  auto key = mesh::load_or_create_device_key(state);
  if (!key) {
    co_return std::move(key.error());
  }
  auto shared_key = std::make_shared<const mesh::DeviceKey>(std::move(*key));
  // Awaited apart: g++ 12 breaks an aggregate whose initialiser suspends.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  mesh::NodeRuntime runtime{executor, pool.get_executor()};
  const mesh::ControlPlaneAddress control{ticket->control, ticket->control_addrs};
  // Every awaited call is named first: g++ 12 destroys temporaries of a co_await twice.
  std::vector<std::string> none;
  auto binding = mesh::bind_mesh_endpoint(runtime, none, control, none, none, *shared_key, false);
  auto node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  proto::DeviceInfo info{mesh::device_name(), "linux", "x86_64", "demo"};
  proto::ControlRequest request{proto::ControlRequest::Join{ticket->key, std::move(info)}};
  auto asking = mesh::request_once(*node, control, CONTROL_LIMIT, std::move(request));
  auto answer = co_await std::move(asking);
  base::Result<proto::Device> device = base::Error("no answer");
  if (!answer) {
    device = std::move(answer.error());
  } else {
    mesh::JoinDevice joining{state, *node, shared_key, &keeper_files()};
    auto finishing = mesh::join_network(std::move(joining), std::move(*ticket), std::move(*answer));
    device = co_await std::move(finishing);
  }
  auto closing = mesh::close_mesh_endpoint(node->endpoint, *runtime.clock);
  co_await std::move(closing);
  if (!device) {
    co_return std::move(device.error());
  }
  say(fmt::format("the client device joined as {}", device->name));
  co_return base::ok();
}

// Opens a shell, feeds it SHELL_INPUT and prints what it wrote until it ended.
asio::awaitable<base::Result<void>> open_shell(mesh::AgentTarget target) {
  mesh::ShellOptions options;
  options.program = "/bin/sh";
  options.terminal_type = std::string(mesh::SHELL_TERMINAL_TYPE);
  options.cols = 100;
  options.rows = 30;
  base::Clock& clock = *target.node.runtime.clock;
  auto starting = mesh::start_shell_session(std::move(target), std::move(options));
  auto started = co_await std::move(starting);
  if (!started) {
    co_return std::move(started.error());
  }
  auto way = way_of(started->connection);
  say(fmt::format("shell opened {}", co_await std::move(way)));
  const proto::ShellInput input{
      proto::ShellInput::Data{std::vector<std::uint8_t>(SHELL_INPUT.begin(), SHELL_INPUT.end())}};
  auto sending = proto::send_typed_message(started->stream.send, input);
  if (auto sent = co_await std::move(sending); !sent) {
    co_return std::move(sent.error());
  }
  // Output frames until the shell's exit (or the stream's end).
  std::string output;
  for (;;) {
    auto receiving = proto::receive_typed_message<proto::ShellOutput>(started->stream.recv);
    auto frame = co_await std::move(receiving);
    if (!frame) {
      break;
    }
    const auto* data = std::get_if<proto::ShellOutput::Data>(&frame->value);
    if (data == nullptr) {
      break;
    }
    output.append(data->bytes.begin(), data->bytes.end());
  }
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      end = output.size();
    }
    std::string line = output.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // After the prompt; the echoed input still holds the unexpanded command.
    const std::size_t said = line.find("hello from ");
    if (said != std::string::npos && line.find("$(") == std::string::npos) {
      say(fmt::format("shell said: {}", line.substr(said)));
    }
    start = end + 1;
  }
  auto closing =
      mesh::close_shell_stream(clock, std::move(started->connection), std::move(started->stream));
  co_await std::move(closing);
  co_return base::ok();
}

// Connects, waits until the connection goes direct, and runs COMMAND over it.
asio::awaitable<base::Result<void>> run_command_directly(mesh::AgentTarget target) {
  base::Clock& clock = *target.node.runtime.clock;
  auto connecting =
      mesh::connect_agent_with_timeout(target.node, target.key, target.machine, target.timeout);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto first_way = way_of(*connection);
  say(fmt::format("connected {}", co_await std::move(first_way)));
  const base::Clock::time_point until = clock.now() + DIRECT_WAIT;
  for (;;) {
    const transport::ConnectionStats stats = co_await connection->stats();
    const transport::PathStats* path = stats.current_path();
    if (path != nullptr && path->kind == transport::PathKind::Direct) {
      break;
    }
    if (clock.now() >= until) {
      connection->close(0, "done");
      co_return base::Error("the connection found no direct way");
    }
    auto pause = clock.wait_for(50ms);
    (void)co_await std::move(pause);
  }
  auto direct_way = way_of(*connection);
  say(fmt::format("the connection now goes {}", co_await std::move(direct_way)));
  auto opening = mesh::open_packed_stream(*connection);
  auto stream = co_await std::move(opening);
  if (!stream) {
    co_return std::move(stream.error());
  }
  proto::AgentCommand::Exec exec{COMMAND, std::nullopt, 10'000, 0};
  auto sending = mesh::send_final_request(*stream, proto::AgentCommand{exec});
  if (auto sent = co_await std::move(sending); !sent) {
    co_return std::move(sent.error());
  }
  auto receiving = proto::receive_typed_message<proto::AgentReply>(stream->recv);
  auto reply = co_await std::move(receiving);
  connection->close(0, "done");
  if (!reply) {
    co_return std::move(reply.error()).context("reading the answer");
  }
  const auto* result = std::get_if<proto::ExecResult>(&reply->value);
  if (result == nullptr) {
    co_return mesh::unexpected_agent_response(*reply);
  }
  std::string out(result->stdout.begin(), result->stdout.end());
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  say(fmt::format("`{}` exited with {} and printed: {}", fmt::join(COMMAND, " "),
                  result->exit_code ? fmt::to_string(*result->exit_code) : "no code", out));
  co_return base::ok();
}

// The key and the membership of the device whose folder is `state`; `who` names the device
// when it is in no network.
struct Member {
  mesh::DeviceKey key;
  mesh::Membership membership;
};
base::Result<Member> load_member(const fs::path& state, std::string_view who) {
  auto key = mesh::load_device_key(state);
  if (!key) {
    return std::move(key.error());
  }
  auto membership = mesh::load_control_toml(state);
  if (!membership) {
    return std::move(membership.error());
  }
  if (!*membership) {
    return base::Error(fmt::format("{} is in no network", who));
  }
  return Member{std::move(*key), std::move(**membership)};
}

enum class Step { Shell, Command };

asio::awaitable<base::Result<void>> reach(Step step, fs::path state, std::string machine_text,
                                          std::string relay, asio::thread_pool& pool) {
  auto machine = mesh::parse_endpoint_id(machine_text);
  if (!machine) {
    co_return std::move(machine.error());
  }
  auto member = load_member(state, "the client device");
  if (!member) {
    co_return std::move(member.error());
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  mesh::NodeRuntime runtime{executor, pool.get_executor()};
  std::vector<std::string> no_protocols;
  auto binding = mesh::bind_member_node(runtime, no_protocols, member->key, &member->membership);
  auto node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  // The client knows only the machine's relay: each connection starts there.
  node->lookup->add(*machine, mesh::transport_addresses_of(proto::DeviceAddrs{{relay}, {}}));
  const mesh::AgentTarget target{CONNECT_LIMIT, *node, member->key, *machine};
  base::Result<void> outcome;
  if (step == Step::Shell) {
    auto shell = open_shell(target);
    outcome = co_await std::move(shell);
  } else {
    auto command = run_command_directly(target);
    outcome = co_await std::move(command);
  }
  auto closing = mesh::close_mesh_endpoint(node->endpoint, *runtime.clock);
  co_await std::move(closing);
  co_return outcome;
}

// Turns the network's signed rules on as the admin's device whose folder is `state`, then
// opens `port` of `machine` to `device`.
asio::awaitable<base::Result<void>> sign(fs::path state, std::string device, std::string machine,
                                         std::uint16_t port, asio::thread_pool& pool) {
  auto member = load_member(state, "the admin's device");
  if (!member) {
    co_return std::move(member.error());
  }
  auto control_id = mesh::parse_endpoint_id(member->membership.control);
  if (!control_id) {
    co_return std::move(control_id.error());
  }
  auto shared_key = std::make_shared<const mesh::DeviceKey>(std::move(member->key));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  mesh::NodeRuntime runtime{executor, pool.get_executor()};
  std::vector<std::string> no_protocols;
  auto binding = mesh::bind_member_node(runtime, no_protocols, *shared_key, &member->membership);
  auto node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  auto opening = mesh::open_rules_keeper(node->endpoint.id(), *control_id, keeper_files(), state);
  std::shared_ptr<mesh::RulesKeeper> keeper = co_await std::move(opening);
  mesh::RulesAsker asker{*node, shared_key,
                         mesh::ControlPlaneAddress{*control_id, member->membership.control_addrs},
                         std::move(keeper)};
  auto turning = mesh::turn_on_signed_rules(asker, CONTROL_LIMIT, std::nullopt);
  auto turned = co_await std::move(turning);
  base::Result<bool> opened = false;
  if (turned) {
    say(fmt::format("the admin's device signed the rules of the network, version {}",
                    (*turned)->newest_number()));
    const proto::PortRuleSpec rule{
        {proto::Selector::Device{device}}, {proto::Selector::Device{machine}}, {{port, port}}};
    auto changing =
        mesh::run_signed_draft_change(asker, CONTROL_LIMIT, [&](mesh::RulesDraft& draft) {
          auto added = mesh::add_port_rule_to_draft(draft, rule);
          return added ? base::ok() : base::Result<void>(std::move(added.error()));
        });
    opened = co_await std::move(changing);
  }
  auto closing = mesh::close_mesh_endpoint(node->endpoint, *runtime.clock);
  co_await std::move(closing);
  if (!turned) {
    co_return std::move(turned.error());
  }
  if (!opened) {
    co_return std::move(opened.error());
  }
  if (!*opened) {
    co_return base::Error("the network's rules are not signed, so no port was opened");
  }
  say(fmt::format("the signed rules open port {} of {} to {}", port, machine, device));
  co_return base::ok();
}

// Opens `port` of `machine` to `device` by a port rule that the admin's device whose folder is
// `state` asks the control plane for, while the network's rules are not signed yet.
asio::awaitable<base::Result<void>> allow(fs::path state, std::string device, std::string machine,
                                          std::uint16_t port, asio::thread_pool& pool) {
  auto member = load_member(state, "the admin's device");
  if (!member) {
    co_return std::move(member.error());
  }
  auto control_id = mesh::parse_endpoint_id(member->membership.control);
  if (!control_id) {
    co_return std::move(control_id.error());
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  mesh::NodeRuntime runtime{executor, pool.get_executor()};
  std::vector<std::string> no_protocols;
  auto binding = mesh::bind_member_node(runtime, no_protocols, member->key, &member->membership);
  auto node = co_await std::move(binding);
  if (!node) {
    co_return std::move(node.error());
  }
  const proto::PortRuleSpec rule{
      {proto::Selector::Device{device}}, {proto::Selector::Device{machine}}, {{port, port}}};
  auto asking = mesh::ask_network_question(
      *node, mesh::ControlPlaneAddress{*control_id, member->membership.control_addrs},
      proto::NetworkRequest{proto::NetworkRequest::AddPortRule{rule}}, CONTROL_LIMIT);
  auto answer = co_await std::move(asking);
  auto closing = mesh::close_mesh_endpoint(node->endpoint, *runtime.clock);
  co_await std::move(closing);
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (!std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(answer->value)) {
    co_return mesh::unexpected_port_rules_answer(*answer);
  }
  say(fmt::format("a port rule opens port {} of {} to {}", port, machine, device));
  co_return base::ok();
}

// Reads a port from 1 to 65535 written in decimal, and nothing after it.
bool read_port(std::string_view text, std::uint16_t& port) {
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  return failure == std::errc() && end == text.data() + text.size() && port != 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool joining = args.size() == 3 && args[0] == "join";
  const bool reaching = args.size() == 4 && (args[0] == "shell" || args[0] == "command");
  std::uint16_t port = 0;
  const bool signing = args.size() == 5 && args[0] == "sign" && read_port(args[4], port);
  const bool allowing = args.size() == 5 && args[0] == "allow" && read_port(args[4], port);
  if (!joining && !reaching && !signing && !allowing) {
    fmt::print(stderr, "usage: quorvel-demo-client join STATE TICKET\n"
                       "       quorvel-demo-client shell|command STATE MACHINE RELAY\n"
                       "       quorvel-demo-client sign STATE DEVICE MACHINE_NAME PORT\n"
                       "       quorvel-demo-client allow STATE DEVICE MACHINE_NAME PORT\n");
    return 2;
  }
  std::optional<asio::thread_pool> pool;
  pool.emplace(2);
  asio::io_context io;
  const Step step = args[0] == "shell" ? Step::Shell : Step::Command;
  auto task = joining    ? join(args[1], args[2], *pool)
              : signing  ? sign(args[1], args[2], args[3], port, *pool)
              : allowing ? allow(args[1], args[2], args[3], port, *pool)
                         : reach(step, args[1], args[2], args[3], *pool);
  base::Result<void> outcome = base::run_main_task(io, *pool, "demo client", std::move(task));
  // The rules keeper may still be saving on its file thread, which resumes on `io` when done: it
  // ends before `io` goes, as the agent waits for its keeper's file work before it exits.
  keeper_files().join();
  if (!outcome) {
    fmt::print(stderr, "demo client: {}\n", outcome.error().chain_text());
    return 1;
  }
  return 0;
}
