// Devices against a running `quorvel_control run`: one control plane and its relay for the
// whole suite, each test in a network of its own made with the program's command line, and
// devices of the test support speaking the control protocol over QUIC.

#include "quorvel/control/testing/activity_log.h"
#include "quorvel/control/testing/test_device.h"

#include "quorvel/control/device_checks.h"
#include "quorvel/control/relays.h"
#include "quorvel/control/serving.h"
#include "quorvel/control/store.h"

#include "quorvel/mesh/device_key.h"

#include "quorvel/transport/testing/program.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestDevice;
using testing::TestWatch;
using transport::testing::Program;
using Event = proto::ControlWatchEvent;
using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

// Bounds for a program that hangs; a working one is done in a fraction of them.
constexpr std::chrono::milliseconds PROGRAM_LIMIT = 30s;

std::string built(std::string_view program) {
  return std::string(QUORVEL_BINARY_DIR) + "/" + std::string(program);
}

std::string control_program() {
  return built("quorvel-control/quorvel_control");
}

// The addresses the running server has saved, once they name its relay; real time, bounded,
// for the server's first pass to get done.
bool saved_addresses_name(const std::filesystem::path& db, const std::string& relay) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (auto store = open_store(db)) {
      auto addrs = get_control_addrs(*store);
      if (addrs &&
          std::find(addrs->relays.begin(), addrs->relays.end(), relay) != addrs->relays.end()) {
        return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The relay and the control plane, started once for the suite.
struct RunningControlPlane {
  base::testing::TempFolder folder;
  std::filesystem::path state = folder.path() / "state";
  std::unique_ptr<Program> relay;
  std::unique_ptr<Program> server;
};

class ControlPlaneTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    plane_ = new RunningControlPlane;
    const std::uint16_t port = transport::testing::free_port();
    plane_->relay = std::make_unique<Program>(
        std::vector<std::string>{built("quorvel-relay/quorvel_relay"), "--dev", "--hostname",
                                 "127.0.0.1", "--http-bind", fmt::format("127.0.0.1:{}", port)});
    ASSERT_TRUE(plane_->relay->out().wait_for("use it with:", PROGRAM_LIMIT));
    const std::string relay_url = fmt::format("http://127.0.0.1:{}", port);
    ASSERT_TRUE(command({"relay", "set", relay_url}));
    const std::optional<std::string> id_line = command({"id"});
    ASSERT_TRUE(id_line);
    const crypto::EndpointId id = mesh::parse_endpoint_id(*id_line).value();
    const std::filesystem::path db = plane_->state / "control.db";
    std::vector<std::string> relays;
    {
      Store store = open_store(db).value();
      relays = get_relay_urls(store).value();
    }
    plane_->server = std::make_unique<Program>(
        std::vector<std::string>{control_program(), "--state-dir", plane_->state.string(), "run"});
    const std::string banner = fmt::format("{}\n", fmt::join(banner_lines(id, db, relays), "\n"));
    ASSERT_TRUE(plane_->server->out().wait_for(banner, PROGRAM_LIMIT))
        << plane_->server->err().text();
    // Tickets name the addresses that the server saved.
    ASSERT_TRUE(saved_addresses_name(db, relay_url));
  }

  static void TearDownTestSuite() {
    if (plane_->server) {
      plane_->server->signal(SIGTERM);
      EXPECT_EQ(plane_->server->wait_at_most(STOP_LIMIT), std::optional<int>(0));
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

  static std::string describe(const Reply& reply) {
    if (const auto* error = std::get_if<Reply::Error>(&reply.value)) {
      return fmt::format("refused {}: {}", static_cast<int>(error->error.code),
                         error->error.message);
    }
    return fmt::format("reply {}", proto::CONTROL_REPLY_KINDS[reply.value.index()]);
  }

  static RunningControlPlane* plane_;
  asio::io_context io_;
  // A list: tests hold pointers to the devices.
  std::list<TestDevice> devices_;
};

RunningControlPlane* ControlPlaneTest::plane_ = nullptr;

proto::DeviceInfo machine_info(std::string host) {
  return {std::move(host), "linux", "x86_64", "1.0"};
}

TEST_F(ControlPlaneTest, AMachineEnrolsWatchesHandsInAndIsRemovedByAnAdmin) {
  const std::optional<std::string> admin_ticket = command({"network", "create", "life"});
  ASSERT_TRUE(admin_ticket);
  TestDevice* admin = enrolled(*admin_ticket, machine_info("laptop"));
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> machine_ticket = command({"key", "create", "life", "--agent"});
  ASSERT_TRUE(machine_ticket);
  TestDevice* machine = enrolled(*machine_ticket, machine_info("nas"));
  ASSERT_NE(machine, nullptr);

  // Checking in.
  Request whoami{Request::Whoami{}};
  auto me = run(machine->ask(whoami));
  ASSERT_TRUE(me) << me.error().chain_text();
  const auto* my = std::get_if<Reply::Me>(&me->value);
  ASSERT_NE(my, nullptr) << describe(*me);
  EXPECT_EQ(my->device.id, machine->id());

  const proto::DeviceInfo info = machine_info("nas");
  auto watch = run(machine->watch(info));
  ASSERT_TRUE(watch) << watch.error().chain_text();
  auto fleet = run(watch->next());
  ASSERT_TRUE(fleet) << fleet.error().chain_text();
  const auto* seen = std::get_if<Event::Fleet>(&fleet->value);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->network, "life");
  EXPECT_EQ(seen->device.id, machine->id());
  auto cursor = run(watch->next());
  ASSERT_TRUE(cursor) << cursor.error().chain_text();
  EXPECT_EQ(cursor->value, (Event{Event::AuditCursor{0, 1, true}}).value);

  // Removed by the admin, the machine learns it on its watch.
  Request remove{Request::RemoveDevice{my->device.name}};
  auto removed = run(admin->ask(remove));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed->value)) << describe(*removed);
  std::optional<Event> last;
  for (;;) {
    auto event = run(watch->next());
    if (!event) {
      break;
    }
    last = std::move(*event);
  }
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<Event::Removed>(last->value));
}

} // namespace
} // namespace quorvel::control
