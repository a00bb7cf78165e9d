#pragma once
// Devices against a running `quorvel_control run`: one control plane and its relay for the
// whole suite, each test in a network of its own made with the program's command line, and
// devices of the test support speaking the control plane's protocols over QUIC.

#include "quorvel/control/testing/activity_log.h"
#include "quorvel/control/testing/saved_addresses.h"
#include "quorvel/control/testing/test_device.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/admin/admin_requests.h"
#include "quorvel/control/control_protocol/control_service.h"
#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/devices/device_watch.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/enrolment/join_request.h"
#include "quorvel/control/main/relay_commands.h"
#include "quorvel/control/main/serving.h"
#include "quorvel/control/networks/settings_requests.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/people/join_key_requests.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/relays/relay_requests.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/run_as/run_as_requests.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/sign_in/email/sign_in_codes.h"
#include "quorvel/control/sign_in/email/sign_in_mail.h"
#include "quorvel/control/sign_in/email_sign_in.h"
#include "quorvel/control/sign_in/network_sign_in.h"
#include "quorvel/control/sign_in/sso_requests.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/watch_stream.h"
#include "quorvel/mesh/joining/join_network.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/transport/testing/program.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/control_watch_stream.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/run_as_policy.h"
#include "quorvel/proto/run_as_texts.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::proto {
// For test failures.
inline void PrintTo(const ControlError& error, std::ostream* out) {
  *out << "{code " << static_cast<int>(error.code) << ", \"" << error.message << "\"}";
}
} // namespace quorvel::proto

namespace quorvel::control::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::saved_addresses_name;
using testing::TestDevice;
using testing::TestWatch;
using transport::testing::Program;
using Event = proto::ControlWatchEvent;
using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

// Bounds for a program that hangs; a working one is done in a fraction of them.
constexpr std::chrono::milliseconds PROGRAM_LIMIT = 30s;

inline std::string built(std::string_view program) {
  return std::string(QUORVEL_BINARY_DIR) + "/" + std::string(program);
}

inline std::string control_program() {
  return built("quorvel-control/quorvel_control");
}

// A device of this build: older ones are not asked for reports, nor reached through own relays.
inline proto::DeviceInfo device_info(std::string host) {
  return {std::move(host), "linux", "x86_64", std::string(CONTROL_VERSION)};
}

// A relay of this tree on loopback, and its port.
struct RelayProgram {
  std::unique_ptr<Program> program;
  std::uint16_t port = 0;
};

// Starts a relay on a free port; no program when it did not start. The free port is the
// kernel's, handed over: another process may take it first, and the relay then exits. Such a
// start is tried again on another port, four times in all.
inline RelayProgram start_relay_program() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint16_t port = transport::testing::free_port();
    auto relay = std::make_unique<Program>(
        std::vector<std::string>{built("quorvel-relay/quorvel_relay"), "--dev", "--hostname",
                                 "127.0.0.1", "--http-bind", fmt::format("127.0.0.1:{}", port)});
    if (relay->out().wait_for("use it with:", PROGRAM_LIMIT)) {
      return {std::move(relay), port};
    }
  }
  return {};
}

// The relay and the control plane, started once for the suite.
struct RunningControlPlane {
  base::testing::TempFolder folder;
  std::filesystem::path state = folder.path() / "state";
  std::uint16_t relay_port = 0;
  std::string relay_url;
  std::unique_ptr<Program> relay;
  std::unique_ptr<Program> server;
};

class ControlPlaneTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    plane_ = new RunningControlPlane;
    RelayProgram relay = start_relay_program();
    ASSERT_TRUE(relay.program) << "the relay did not start";
    const std::uint16_t port = relay.port;
    plane_->relay = std::move(relay.program);
    plane_->relay_port = port;
    const std::string relay_url = fmt::format("http://127.0.0.1:{}", port);
    plane_->relay_url = relay_url;
    ASSERT_TRUE(command({"relay", "set", relay_url}));
    // Sign-in codes come in the program's output.
    ASSERT_TRUE(command({"email", "set", "--log-codes", "--allow", "example.com"}));
    ASSERT_TRUE(start_server());
  }

  // Starts `quorvel_control run` with `run_options` on the suite's state folder and waits until
  // it serves and the addresses saved in its database name the suite's relay; false, with the
  // failure added, when it did not.
  static bool start_server(const std::vector<std::string>& run_options = {}) {
    const std::optional<std::string> id_line = command({"id"});
    if (!id_line) {
      return false;
    }
    const crypto::EndpointId id = mesh::parse_endpoint_id(*id_line).value();
    const std::filesystem::path database = db();
    std::vector<std::string> relays;
    {
      Store store = open_store(database).value();
      relays = get_relay_urls(store).value();
    }
    std::vector<std::string> args{control_program(), "--state-dir", plane_->state.string(), "run"};
    args.insert(args.end(), run_options.begin(), run_options.end());
    plane_->server = std::make_unique<Program>(std::move(args));
    const std::string banner =
        fmt::format("{}\n", fmt::join(banner_lines(id, database, relays), "\n"));
    if (!plane_->server->out().wait_for(banner, PROGRAM_LIMIT)) {
      ADD_FAILURE() << "the control plane did not serve: " << plane_->server->err().text();
      return false;
    }
    // Tickets name the addresses that the server saved.
    if (!saved_addresses_name(database, plane_->relay_url)) {
      ADD_FAILURE() << "the control plane saved no addresses";
      return false;
    }
    return true;
  }

  // Stops the running control plane as a service manager does and starts it again on the
  // same state folder, as an admin does to apply a change of the command line at once.
  static bool restart_server(const std::vector<std::string>& run_options = {}) {
    plane_->server->signal(SIGTERM);
    const std::optional<int> stopped = plane_->server->wait_at_most(STOP_LIMIT);
    if (stopped != std::optional<int>(0)) {
      ADD_FAILURE() << "the control plane did not stop: " << plane_->server->err().text();
      return false;
    }
    return start_server(run_options);
  }

  static void TearDownTestSuite() {
    if (plane_->server) {
      plane_->server->signal(SIGTERM);
      EXPECT_EQ(plane_->server->wait_at_most(STOP_LIMIT), std::optional<int>(0))
          << plane_->server->err().text();
    }
    if (plane_->relay) {
      plane_->relay->signal(SIGTERM);
      EXPECT_EQ(plane_->relay->wait(), 0);
    }
    delete plane_;
    plane_ = nullptr;
  }

  void SetUp() override {
    if (!plane_ || !plane_->server) {
      GTEST_SKIP() << "the control plane did not start";
    }
  }

  void TearDown() override {
    for (TestDevice& device : devices_) {
      run(device.close());
    }
  }

  // Runs a command of the control program against the running one's state folder and gives
  // its standard output without the line break.
  static std::optional<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), {control_program(), "--state-dir", plane_->state.string()});
    Program program(args);
    if (program.wait_at_most(PROGRAM_LIMIT) != std::optional<int>(0)) {
      ADD_FAILURE() << args[3] << ": " << program.err().text();
      return std::nullopt;
    }
    program.out().wait_for_end();
    std::string out = program.out().text();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
      out.pop_back();
    }
    return out;
  }

  template <class T> T run(asio::awaitable<T> task) {
    // A hung task has failed the test already; the throw ends it.
    return transport::testing::run(io_, std::move(task)).value();
  }
  void run(asio::awaitable<void> task) {
    EXPECT_TRUE(transport::testing::run(io_, std::move(task)));
  }

  // A device that reached the control plane the ticket names and joined with its key; null
  // when it could not (the test has failed then).
  TestDevice* enrolled(const std::string& ticket, const proto::DeviceInfo& info) {
    TestDevice& device = devices_.emplace_back(TestDevice::create(io_.get_executor()).value());
    auto key = run(device.reach_ticket(ticket));
    if (!key) {
      ADD_FAILURE() << "reaching the control plane: " << key.error().chain_text();
      return nullptr;
    }
    auto joined = run(device.join(*key, info));
    if (!joined || !std::holds_alternative<Reply::Joined>(joined->value)) {
      ADD_FAILURE() << "joining: " << (joined ? describe(*joined) : joined.error().chain_text());
      return nullptr;
    }
    return &device;
  }

  // A new network `name` whose first admin, ada@example.com, enrolled from the computer
  // `laptop`; null when a step failed (the test has failed then).
  TestDevice* network_with_admin_laptop(const std::string& name,
                                        const proto::DeviceInfo& laptop = device_info("laptop")) {
    const std::optional<std::string> ticket =
        command({"network", "create", name, "--admin", "ada@example.com"});
    if (!ticket) {
      ADD_FAILURE() << "creating the network " << name;
      return nullptr;
    }
    return enrolled(*ticket, laptop);
  }

  static std::string describe(const Reply& reply) {
    if (const auto* error = std::get_if<Reply::Error>(&reply.value)) {
      return fmt::format("refused {}: {}", static_cast<int>(error->error.code),
                         error->error.message);
    }
    return fmt::format("reply {}", proto::CONTROL_REPLY_KINDS[reply.value.index()]);
  }
  static std::string describe(const proto::TrustReply& reply) {
    if (const auto* refused = std::get_if<proto::TrustReply::Refused>(&reply.value)) {
      return fmt::format("refused {}: {}", static_cast<int>(refused->error.code),
                         refused->error.message);
    }
    if (const auto* behind = std::get_if<proto::TrustReply::Behind>(&reply.value)) {
      return fmt::format("behind {}", behind->newest);
    }
    return fmt::format("answer {}", proto::TRUST_REPLY_KINDS[reply.value.index()]);
  }

  // A device that reached the control plane without joining.
  TestDevice* stranger(const std::string& ticket) {
    TestDevice& device = devices_.emplace_back(TestDevice::create(io_.get_executor()).value());
    auto key = run(device.reach_ticket(ticket));
    if (!key) {
      ADD_FAILURE() << "reaching the control plane: " << key.error().chain_text();
      return nullptr;
    }
    return &device;
  }

  // The reply; a failed exchange fails the test.
  Reply ask(TestDevice& device, Request request) {
    auto reply = run(device.ask(std::move(request)));
    if (!reply) {
      ADD_FAILURE() << "asking: " << reply.error().chain_text();
      throw std::runtime_error("the exchange failed");
    }
    return std::move(*reply);
  }

  // The refusal a reply carries; Internal with the reply's kind when it is none.
  static proto::ControlError refusal_in(const Reply& reply) {
    if (const auto* error = std::get_if<Reply::Error>(&reply.value)) {
      return error->error;
    }
    return {proto::ControlErrorCode::Internal, describe(reply)};
  }

  // The text of the newest activity the control plane itself wrote in the admin's network.
  std::string newest_activity(TestDevice& admin) {
    Request query{Request::QueryAudit{{.source = std::string(CONTROL_SOURCE), .limit = 1}}};
    const Reply reply = ask(admin, std::move(query));
    const auto* audit = std::get_if<Reply::Audit>(&reply.value);
    if (audit == nullptr || audit->page.entries.empty()) {
      return {};
    }
    const auto* control = std::get_if<proto::AuditEvent::Control>(
        &audit->page.entries[0].signed_record.record.event.value);
    return control == nullptr ? std::string() : control->action;
  }

  // The records a machine of the admin's network handed in, newest first, once there are
  // `count` of them; real time, bounded, for the watch to store them.
  std::vector<proto::AuditEntry> records_of(TestDevice& admin, const std::string& machine,
                                            std::size_t count) {
    std::vector<proto::AuditEntry> entries;
    for (int attempt = 0; attempt < 1000 && entries.size() < count; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(10ms);
      }
      Request query{Request::QueryAudit{{.source = machine, .limit = 100}}};
      const Reply reply = ask(admin, std::move(query));
      if (const auto* audit = std::get_if<Reply::Audit>(&reply.value)) {
        entries = audit->page.entries;
      }
    }
    return entries;
  }

  // Reads `watch` until an event that `shows` holds; the watch's failure fails the test.
  bool event_showing(TestWatch& watch, const std::function<bool(const Event&)>& shows) {
    for (;;) {
      auto event = run(watch.next());
      if (!event) {
        ADD_FAILURE() << "the watch ended: " << event.error().chain_text();
        return false;
      }
      if (shows(*event)) {
        return true;
      }
    }
  }
  bool fleet_showing(TestWatch& watch, const std::function<bool(const Event::Fleet&)>& shows) {
    return event_showing(watch, [&](const Event& event) {
      const auto* fleet = std::get_if<Event::Fleet>(&event.value);
      return fleet != nullptr && shows(*fleet);
    });
  }

  // Opens the device's watch and reads its first Fleet (and a machine's AuditCursor).
  std::optional<TestWatch> watching(TestDevice& device, const proto::DeviceInfo& info,
                                    bool machine) {
    auto watch = run(device.watch(info));
    if (!watch) {
      ADD_FAILURE() << "opening the watch: " << watch.error().chain_text();
      return std::nullopt;
    }
    auto first = run(watch->next());
    if (!first || !std::holds_alternative<Event::Fleet>(first->value)) {
      ADD_FAILURE() << "the watch did not start with Fleet";
      return std::nullopt;
    }
    if (machine) {
      auto cursor = run(watch->next());
      if (!cursor || !std::holds_alternative<Event::AuditCursor>(cursor->value)) {
        ADD_FAILURE() << "the machine's watch did not go on with AuditCursor";
        return std::nullopt;
      }
    }
    return std::move(*watch);
  }

  // Asks for a sign-in code for `email` and gives the code the control plane printed.
  std::string emailed_code(TestDevice& device, const std::string& email) {
    const std::size_t printed_before = plane_->server->out().text().size();
    const Reply sent = ask(device, Request{Request::EmailStart{email, device_info("mail")}});
    EXPECT_TRUE(std::holds_alternative<Reply::EmailSent>(sent.value)) << describe(sent);
    const std::string marker = fmt::format("sign-in code for {}: ", email);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::string out = plane_->server->out().text();
      const std::size_t at = out.find(marker, printed_before);
      const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end != std::string::npos) {
        return out.substr(at + marker.size(), end - at - marker.size());
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no code was printed for " << email;
    return {};
  }

  // The running control plane's database.
  static std::filesystem::path db() { return plane_->state / STORE_FILE_NAME; }

  // Puts a whole chain, checked from its first version, into the network's store beside the
  // running control plane, which has not loaded the network's rules yet.
  static void store_chain(std::string_view name, const proto::RulesVersions& versions) {
    base::Result<mesh::Known> known =
        mesh::check_first_rules_version(mesh::trust_state_of(versions));
    ASSERT_TRUE(known) << known.error().chain_text();
    Store store = open_store(db()).value();
    const std::string id = find_network_by_name(store, name).value();
    auto stored = store_signed_rules(store, id, versions.headers,
                                     std::make_shared<const mesh::Known>(std::move(*known)),
                                     base::unix_time_ms());
    ASSERT_TRUE(stored) << stored.error().chain_text();
  }

  // The id of the network of this name, as the store keeps it.
  static std::string network_id(std::string_view name) {
    Store store = open_store(db()).value();
    return find_network_by_name(store, name).value();
  }

  inline static RunningControlPlane* plane_ = nullptr;
  asio::io_context io_;
  // A list: tests hold pointers to the devices.
  std::list<TestDevice> devices_;
};

// A device of this tree on a mesh node of its own, a member of a network by the real join:
// its `Join` answered by the control plane, then finished with `join_network` in its own state
// folder.
struct Member {
  // The limit of every question a member asks in these tests.
  static constexpr std::chrono::seconds LIMIT = 20s;

  mesh::MeshNode node;
  std::shared_ptr<const mesh::DeviceKey> key;
  mesh::ControlPlaneAddress control;
  std::filesystem::path state;
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // This device's record as the join gave it.
  proto::Device device;

  mesh::ControlTarget target() const { return {node, control, LIMIT}; }
  mesh::RulesAsker asker() const { return {node, key, control, keeper}; }
  mesh::JoinDevice joining() const { return {state, node, key, &keeper_files()}; }

  // The keepers' file work; keepers live as long as the process.
  static asio::thread_pool& keeper_files() {
    static asio::thread_pool files{1};
    return files;
  }
};

// The watch as the network session runs it: the stream opened and its first snapshot read,
// then the reader queueing further events.
struct OpenWatch {
  transport::Connection connection;
  std::optional<transport::SendStream> send;
  mesh::WatchEventQueue queue;
  Event first;
};

inline asio::awaitable<base::Result<OpenWatch>> open_watch(Member member, proto::DeviceInfo info) {
  auto connecting = mesh::connect_control_plane(member.node, member.control, Member::LIMIT);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto stream = co_await connection->open_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto halves = std::move(*stream).split();
  const proto::ControlRequestEnvelope request = proto::control_watch_request(std::move(info));
  if (auto sent = co_await proto::send_typed_message(halves.first, request); !sent) {
    co_return std::move(sent.error());
  }
  auto first = co_await proto::receive_known_message<Event>(halves.second,
                                                            proto::CONTROL_WATCH_KNOWN_EVENTS);
  if (!first) {
    co_return std::move(first.error());
  }
  auto executor = co_await asio::this_coro::executor;
  OpenWatch watch{*connection, std::move(halves.first), mesh::WatchEventQueue(executor),
                  std::move(*first)};
  base::spawn(executor, "watch reader",
              mesh::run_watch_reader(std::move(halves.second), *connection, watch.queue.sender()),
              [](base::Result<void>) {});
  co_return std::move(watch);
}

class MembersTest : public ControlPlaneTest {
protected:
  void TearDown() override {
    for (Member& member : members_) {
      run(mesh::close_mesh_endpoint(member.node.endpoint, base::SystemClock::instance()));
    }
    ControlPlaneTest::TearDown();
  }

  // A device on a new node with a new key, with no membership yet; null when it could not bind
  // (the test has failed then). With `save_key` the key is the device.key of its state folder,
  // so that a program may take the device over later.
  Member* new_member(const proto::JoinTicket& ticket, bool save_key = false) {
    const std::filesystem::path state = folder_.path() / fmt::format("device-{}", members_.size());
    auto key = save_key ? mesh::load_or_create_device_key(state) : mesh::DeviceKey::generate();
    if (!key) {
      ADD_FAILURE() << key.error().chain_text();
      return nullptr;
    }
    const mesh::ControlPlaneAddress control{ticket.control, ticket.control_addrs};
    mesh::NodeRuntime runtime{io_.get_executor(), pool_.get_executor()};
    auto node =
        run(mesh::bind_mesh_endpoint(runtime, {}, control, {}, {}, *key, /*pq_only=*/false));
    if (!node) {
      ADD_FAILURE() << "binding: " << node.error().chain_text();
      return nullptr;
    }
    auto keeper = mesh::open_rules_keeper(node->endpoint.id(), control.id, Member::keeper_files());
    return &members_.emplace_back(Member{std::move(*node),
                                         std::make_shared<const mesh::DeviceKey>(std::move(*key)),
                                         control,
                                         state,
                                         std::move(keeper),
                                         {}});
  }

  // Asks `member`'s control plane to join with `ticket` and finishes the join: the device's
  // record, or the failure of either step.
  base::Result<proto::Device> join(Member& member, const proto::JoinTicket& ticket,
                                   std::string host) {
    Request join{Request::Join{ticket.key, device_info(std::move(host))}};
    auto reply =
        run(mesh::request_once(member.node, member.control, Member::LIMIT, std::move(join)));
    if (!reply) {
      return std::move(reply.error());
    }
    auto device = run(mesh::join_network(member.joining(), ticket, std::move(*reply)));
    if (device) {
      member.device = *device;
    }
    return device;
  }

  // A new device that joined with `ticket` (`save_key` as for `new_member`); null when that
  // failed (the test has failed then).
  Member* joined(const std::string& ticket, std::string host, bool save_key = false) {
    auto parts = mesh::decode_join_ticket(ticket);
    if (!parts) {
      ADD_FAILURE() << "reading the ticket: " << parts.error().chain_text();
      return nullptr;
    }
    Member* member = new_member(*parts, save_key);
    if (member == nullptr) {
      return nullptr;
    }
    auto device = join(*member, *parts, std::move(host));
    if (!device) {
      ADD_FAILURE() << "joining: " << device.error().chain_text();
      return nullptr;
    }
    return member;
  }

  // A new network `name` whose first admin, ada@example.com, joined from the computer
  // "laptop" with a node of its own; null when a step failed (the test has failed then).
  Member* joined_network_with_admin_laptop(const std::string& name) {
    const std::optional<std::string> ticket =
        command({"network", "create", name, "--admin", "ada@example.com"});
    if (!ticket) {
      ADD_FAILURE() << "creating the network " << name;
      return nullptr;
    }
    return joined(*ticket, "laptop");
  }

  asio::thread_pool pool_{1};
  base::testing::TempFolder folder_;
  // A list: tests hold pointers to the members.
  std::list<Member> members_;
};

} // namespace quorvel::control::e2e
