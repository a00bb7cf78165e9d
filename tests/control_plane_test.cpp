// Devices against a running `quorvel_control run`: one control plane and its relay for the
// whole suite, each test in a network of its own made with the program's command line, and
// devices of the test support speaking the control protocol over QUIC.

#include "quorvel/control/testing/activity_log.h"
#include "quorvel/control/testing/test_device.h"

#include "quorvel/control/activity.h"
#include "quorvel/control/device_checks.h"
#include "quorvel/control/device_requests.h"
#include "quorvel/control/device_watch.h"
#include "quorvel/control/join_key_requests.h"
#include "quorvel/control/join_request.h"
#include "quorvel/control/networks.h"
#include "quorvel/control/relay_requests.h"
#include "quorvel/control/relays.h"
#include "quorvel/control/run_as_requests.h"
#include "quorvel/control/serving.h"
#include "quorvel/control/settings_requests.h"
#include "quorvel/control/store.h"

#include "quorvel/mesh/device_key.h"
#include "quorvel/mesh/rule_text.h"

#include "quorvel/transport/testing/program.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/run_as_policy.h"
#include "quorvel/proto/run_as_texts.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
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
#include <stdexcept>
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
  std::uint16_t relay_port = 0;
  std::string relay_url;
  std::unique_ptr<Program> relay;
  std::unique_ptr<Program> server;
};

class ControlPlaneTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    plane_ = new RunningControlPlane;
    const std::uint16_t port = transport::testing::free_port();
    plane_->relay_port = port;
    plane_->relay = std::make_unique<Program>(
        std::vector<std::string>{built("quorvel-relay/quorvel_relay"), "--dev", "--hostname",
                                 "127.0.0.1", "--http-bind", fmt::format("127.0.0.1:{}", port)});
    ASSERT_TRUE(plane_->relay->out().wait_for("use it with:", PROGRAM_LIMIT));
    const std::string relay_url = fmt::format("http://127.0.0.1:{}", port);
    plane_->relay_url = relay_url;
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

  // Reads `watch` until a Fleet that `shows` holds; the watch's failure fails the test.
  std::optional<Event::Fleet> fleet_showing(TestWatch& watch,
                                            const std::function<bool(const Event::Fleet&)>& shows) {
    for (;;) {
      auto event = run(watch.next());
      if (!event) {
        ADD_FAILURE() << "the watch ended: " << event.error().chain_text();
        return std::nullopt;
      }
      if (const auto* fleet = std::get_if<Event::Fleet>(&event->value); fleet && shows(*fleet)) {
        return *fleet;
      }
    }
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

  static RunningControlPlane* plane_;
  asio::io_context io_;
  // A list: tests hold pointers to the devices.
  std::list<TestDevice> devices_;
};

RunningControlPlane* ControlPlaneTest::plane_ = nullptr;

proto::DeviceInfo device_info(std::string host) {
  return {std::move(host), "linux", "x86_64", "1.0"};
}

// The index of a reply's kind, to compare a reply's kind with.
template <class Kind> std::size_t reply_kind() {
  return Reply{Kind{}}.value.index();
}

bool names(const Event::Fleet& fleet, std::string_view device) {
  return std::ranges::any_of(fleet.devices,
                             [&](const proto::Device& seen) { return seen.name == device; });
}

const proto::Device* find(const Event::Fleet& fleet, std::string_view device) {
  for (const proto::Device& seen : fleet.devices) {
    if (seen.name == device) {
      return &seen;
    }
  }
  return nullptr;
}

TEST_F(ControlPlaneTest, AMachineEnrolsWatchesHandsInAndIsRemovedByAnAdmin) {
  const std::optional<std::string> admin_ticket =
      command({"network", "create", "life", "--admin", "ada@example.com"});
  ASSERT_TRUE(admin_ticket);
  const proto::DeviceInfo laptop_info = device_info("laptop");
  TestDevice* admin = enrolled(*admin_ticket, laptop_info);
  ASSERT_NE(admin, nullptr);
  std::optional<TestWatch> admin_watch = watching(*admin, laptop_info, false);
  ASSERT_TRUE(admin_watch);

  const std::optional<std::string> machine_ticket = command({"key", "create", "life", "--agent"});
  ASSERT_TRUE(machine_ticket);
  const proto::DeviceInfo info = device_info("nas");
  TestDevice* machine = enrolled(*machine_ticket, info);
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(newest_activity(*admin),
            fmt::format(fmt::runtime(JOINED_AS), "nas", A_MACHINE, info.hostname));

  // Checking in.
  const Reply me = ask(*machine, Request{Request::Whoami{}});
  const auto* my = std::get_if<Reply::Me>(&me.value);
  ASSERT_NE(my, nullptr) << describe(me);
  EXPECT_EQ(my->network, "life");
  EXPECT_EQ(my->device.id, machine->id());
  EXPECT_EQ(my->device.kind, proto::DeviceKind::Agent);

  // The watch: the machine's Fleet, then where its activity log continues.
  auto watch = run(machine->watch(info));
  ASSERT_TRUE(watch) << watch.error().chain_text();
  auto fleet = run(watch->next());
  ASSERT_TRUE(fleet) << fleet.error().chain_text();
  const auto* seen = std::get_if<Event::Fleet>(&fleet->value);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->network, "life");
  EXPECT_EQ(seen->device.id, machine->id());
  EXPECT_TRUE(seen->device.online);
  auto cursor = run(watch->next());
  ASSERT_TRUE(cursor) << cursor.error().chain_text();
  EXPECT_EQ(cursor->value, (Event{Event::AuditCursor{0, 1, true}}).value);
  // The admin sees the machine come online.
  ASSERT_TRUE(fleet_showing(*admin_watch, [](const Event::Fleet& shown) {
    const proto::Device* nas = find(shown, "nas");
    return nas != nullptr && nas->online;
  }));

  // Its addresses reach the admin's view.
  proto::DeviceAddrs addrs{{}, {"127.0.0.1:4000"}};
  ASSERT_TRUE(run(watch->report_addrs(addrs)));
  ASSERT_TRUE(fleet_showing(*admin_watch, [&](const Event::Fleet& shown) {
    const proto::Device* nas = find(shown, "nas");
    return nas != nullptr && nas->addrs == addrs;
  }));

  // Its activity records are kept; one whose signature is not its own is refused and noted.
  testing::DeviceLog log(machine->keys());
  std::vector<proto::SignedRecord> records = {log.next(1'700'000'000'000),
                                              log.next(1'700'000'000'001)};
  ASSERT_TRUE(run(watch->report_audit(records)));
  EXPECT_EQ(records_of(*admin, "nas", 2).size(), 2u);
  proto::SignedRecord forged = log.next(1'700'000'000'002);
  forged.sig[0] ^= 0x01;
  std::vector<proto::SignedRecord> forgeries = {forged};
  ASSERT_TRUE(run(watch->report_audit(forgeries)));
  const std::string refused = fmt::format(fmt::runtime(BAD_SIGNATURES_ACTIVITY), 1, "nas");
  for (int attempt = 0; attempt < 1000 && newest_activity(*admin) != refused; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(newest_activity(*admin), refused);
  EXPECT_EQ(records_of(*admin, "nas", 2).size(), 2u);

  // A connection half goes in on the same watch, which goes on.
  proto::Half half;
  half.connection = 7;
  half.other = proto::MapDeviceKind{proto::MapDeviceKind::Device{admin->id()}};
  ASSERT_TRUE(run(watch->report_half(half)));

  // Removed by the admin, the machine learns it on its watch, and the admin's view drops it.
  const Reply removed = ask(*admin, Request{Request::RemoveDevice{my->device.name}});
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed.value)) << describe(removed);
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
  EXPECT_TRUE(
      fleet_showing(*admin_watch, [](const Event::Fleet& shown) { return !names(shown, "nas"); }));
  EXPECT_EQ(
      refusal_in(ask(*machine, Request{Request::Whoami{}})),
      (proto::ControlError{proto::ControlErrorCode::NotEnrolled, std::string(NOT_ENROLLED_TEXT)}));
}

proto::Selector side(std::string_view text) {
  return mesh::parse_rule_principal(text).value();
}

// One request of the admin table: who asks, what, the reply's kind, the activity text it
// records (none: it records nothing) and, when it announces a change that another device sees,
// whose watch shows it.
struct AdminStep {
  const char* kind;
  TestDevice* by;
  std::function<Request()> request;
  std::size_t reply;
  std::function<std::string(const Reply&)> activity;
  TestWatch* observer = nullptr;
  std::function<bool(const Event::Fleet&)> shows = {};
};

TEST_F(ControlPlaneTest, EachAdminKindRecordsItsActivityAndOtherWatchesSeeTheChange) {
  const std::optional<std::string> admin_ticket =
      command({"network", "create", "crew", "--admin", "ada@example.com"});
  ASSERT_TRUE(admin_ticket);
  const proto::DeviceInfo laptop_info = device_info("laptop");
  TestDevice* ada = enrolled(*admin_ticket, laptop_info);
  ASSERT_NE(ada, nullptr);
  EXPECT_EQ(newest_activity(*ada), fmt::format(fmt::runtime(ENROLLED_WITH_INVITE),
                                               "ada@example.com", "laptop", AN_ADMIN_CLIENT));

  // Another admin's computer and a machine, each with its watch.
  const proto::DeviceInfo tablet_info = device_info("tablet");
  TestDevice* tablet = enrolled(command({"key", "create", "crew", "--admin"}).value(), tablet_info);
  ASSERT_NE(tablet, nullptr);
  std::optional<TestWatch> tablet_watch = watching(*tablet, tablet_info, false);
  ASSERT_TRUE(tablet_watch);
  const proto::DeviceInfo nas_info = device_info("nas");
  TestDevice* nas = enrolled(command({"key", "create", "crew", "--agent"}).value(), nas_info);
  ASSERT_NE(nas, nullptr);
  std::optional<TestWatch> nas_watch = watching(*nas, nas_info, true);
  ASSERT_TRUE(nas_watch);
  TestDevice* build =
      enrolled(command({"key", "create", "crew", "--agent"}).value(), device_info("build"));
  ASSERT_NE(build, nullptr);
  // Keys for a computer that waits for approval (a reusable key approves nobody by itself),
  // and one to revoke.
  const std::string cam_ticket = command({"key", "create", "crew", "--reusable"}).value();
  TestDevice* cam = stranger(cam_ticket);
  ASSERT_NE(cam, nullptr);
  const std::string cam_key = testing::read_join_ticket(cam_ticket).value().key;
  ASSERT_TRUE(command({"key", "create", "crew"}));
  const Reply keys = ask(*ada, Request{Request::ListKeys{}});
  ASSERT_TRUE(std::holds_alternative<Reply::Keys>(keys.value)) << describe(keys);
  const std::vector<proto::JoinKeyInfo>& usable = std::get<Reply::Keys>(keys.value).keys;
  ASSERT_EQ(usable.size(), 2u);
  // Newest first: the client key made last.
  const std::string revoked_id = usable[0].id;

  const proto::RuleSpec rule{side("*"), side("build"), {2}};
  std::uint64_t rule_id = 0;
  const std::string own_relay = fmt::format("http://localhost:{}", plane_->relay_port);
  const proto::AccountSetting sql_account{proto::AccountSetting::Password{"CORP\\sql"}};
  std::vector<std::uint8_t> run_as;
  const proto::ActivityNote console_note{proto::ActivityNote::OpenedConsole{true}};
  const proto::ActivityNote update_note{proto::ActivityNote::AskedUpdate{nas->id()}};
  const auto settings_text = [](const Reply& reply) {
    const auto& shown = std::get<Reply::Settings>(reply.value);
    NetworkSettings settings;
    settings.approve_devices = shown.settings.approve_devices;
    settings.max_device_age_secs = static_cast<std::int64_t>(shown.settings.max_device_age_secs);
    settings.reports = shown.reports.value_or(proto::Reports{});
    return fmt::format(fmt::runtime(SETTINGS_CHANGED), describe_network_settings(settings));
  };
  const auto device_shown = [](std::string_view name,
                               std::function<bool(const proto::Device&)> holds) {
    return [name, holds](const Event::Fleet& fleet) {
      const proto::Device* device = find(fleet, name);
      return device != nullptr && holds(*device);
    };
  };

  const std::vector<AdminStep> steps = {
      {"Whoami", ada, [] { return Request{Request::Whoami{}}; }, reply_kind<Reply::Me>(), {}},
      {"ListRules",
       ada,
       [] { return Request{Request::ListRules{}}; },
       reply_kind<Reply::Rules>(),
       {}},
      {"AddRule", ada, [&] { return Request{Request::AddRule{rule}}; },
       reply_kind<Reply::RuleAdded>(),
       [&](const Reply& reply) {
         rule_id = std::get<Reply::RuleAdded>(reply.value).rule.id;
         return fmt::format(fmt::runtime(RULE_ADDED), rule_id, mesh::access_rule_text(rule));
       }},
      {"RemoveRule", ada, [&] { return Request{Request::RemoveRule{rule_id}}; },
       reply_kind<Reply::RuleRemoved>(),
       [&](const Reply&) {
         return fmt::format(fmt::runtime(RULE_REMOVED), rule_id, mesh::access_rule_text(rule));
       }},
      {"SetTags", ada, [] { return Request{Request::SetTags{"build", {"web"}, {}}}; },
       reply_kind<Reply::Tagged>(),
       [](const Reply&) { return fmt::format(fmt::runtime(TAGS_CHANGED), "build", "+web"); },
       &*tablet_watch,
       device_shown("build",
                    [](const proto::Device& device) {
                      return device.tags == std::vector<std::string>{"web"};
                    })},
      {"ChangeSettings (reports)", ada,
       [] { return Request{Request::ChangeSettings{{.reports = false}}}; },
       reply_kind<Reply::Settings>(), settings_text, &*nas_watch,
       [](const Event::Fleet& fleet) {
         return fleet.reports && !fleet.reports->on;
       }},
      {"ChangeSettings (approval)", ada,
       [] { return Request{Request::ChangeSettings{{.approve_devices = true}}}; },
       reply_kind<Reply::Settings>(), settings_text},
      {"Join", cam, [&] { return Request{Request::Join{cam_key, device_info("cam")}}; },
       reply_kind<Reply::Joined>(),
       [](const Reply&) {
         return fmt::format(fmt::runtime(JOINED_AS), "cam", A_CLIENT, "cam") +
                std::string(IT_WAITS_FOR_APPROVAL);
       },
       &*tablet_watch,
       device_shown("cam",
                    [](const proto::Device& device) {
                      return device.status == proto::DeviceStatus::Pending;
                    })},
      {"ApproveDevice", ada, [] { return Request{Request::ApproveDevice{"cam"}}; },
       reply_kind<Reply::Approved>(),
       [](const Reply&) { return fmt::format(fmt::runtime(DEVICE_APPROVED), "cam", ""); },
       &*tablet_watch,
       device_shown("cam",
                    [](const proto::Device& device) {
                      return device.status == proto::DeviceStatus::Active;
                    })},
      {"QueryAudit",
       ada,
       [] { return Request{Request::QueryAudit{{.limit = 10}}}; },
       reply_kind<Reply::Audit>(),
       {}},
      {"ListUsers",
       ada,
       [] { return Request{Request::ListUsers{}}; },
       reply_kind<Reply::Users>(),
       {}},
      {"ListKeys", ada, [] { return Request{Request::ListKeys{}}; }, reply_kind<Reply::Keys>(), {}},
      {"RevokeKey", ada, [&] { return Request{Request::RevokeKey{revoked_id}}; },
       reply_kind<Reply::KeyRevoked>(),
       [&](const Reply&) {
         return fmt::format(fmt::runtime(KEY_REVOKED), revoked_id, COMMAND_LINE_MAKER);
       }},
      {"Note (console)", ada, [&] { return Request{Request::Note{console_note}}; },
       reply_kind<Reply::Noted>(),
       [&](const Reply&) {
         return proto::activity_note_text(console_note, "");
       }},
      {"Note (update)", ada, [&] { return Request{Request::Note{update_note}}; },
       reply_kind<Reply::Noted>(),
       [&](const Reply&) {
         return proto::activity_note_text(update_note, "nas");
       }},
      {"Relays", ada, [] { return Request{Request::Relays{}}; }, reply_kind<Reply::Relays>(), {}},
      {"SetRelays", ada, [&] { return Request{Request::SetRelays{{own_relay}, false, false}}; },
       reply_kind<Reply::Relays>(),
       [&](const Reply&) {
         return fmt::format(fmt::runtime(OWN_RELAYS_SET), own_relay, WAIT_FOR_THEM);
       },
       &*tablet_watch,
       [&](const Event::Fleet& fleet) {
         return fleet.relays == std::vector<std::string>{own_relay};
       }},
      {"SetRelays (cleared)", ada, [] { return Request{Request::SetRelays{}}; },
       reply_kind<Reply::Relays>(), [](const Reply&) { return std::string(OWN_RELAYS_CLEARED); },
       &*tablet_watch,
       [&](const Event::Fleet& fleet) {
         return fleet.relays == std::vector<std::string>{plane_->relay_url};
       }},
      {"RunAs", ada, [] { return Request{Request::RunAs{}}; }, reply_kind<Reply::RunAs>(), {}},
      {"EditRunAs", ada,
       [&] { return Request{Request::EditRunAs{{proto::RunAsEdit::Account{"sql", sql_account}}}}; },
       reply_kind<Reply::RunAs>(),
       [&](const Reply&) {
         return fmt::format(fmt::runtime(proto::ACCOUNT_SET), "sql",
                            proto::format_run_as_name(sql_account));
       },
       &*nas_watch,
       [&](const Event::Fleet& fleet) {
         run_as = fleet.run_as;
         return !fleet.run_as.empty();
       }},
      {"RunAsSealed", ada,
       [&] {
         return Request{Request::RunAsSealed{{proto::Sealed{nas->id(), "sql", 1, {}, {1, 2, 3}}}}};
       },
       reply_kind<Reply::Noted>(),
       [](const Reply&) { return fmt::format(fmt::runtime(PASSWORDS_SEALED), "sql", 1); },
       &*nas_watch,
       [&](const Event::Fleet& fleet) {
         return fleet.run_as != run_as;
       }},
      {"RunAsReport",
       nas,
       [] { return Request{Request::RunAsReport{{{}, std::nullopt, 5}}}; },
       reply_kind<Reply::Noted>(),
       {}},
      {"SignedRules",
       ada,
       [] { return Request{Request::SignedRules{}}; },
       reply_kind<Reply::SignedRules>(),
       {}},
      {"RemoveDevice", ada, [] { return Request{Request::RemoveDevice{"build"}}; },
       reply_kind<Reply::Removed>(),
       [](const Reply&) { return fmt::format(fmt::runtime(DEVICE_REMOVED), "build", ""); },
       &*tablet_watch,
       [](const Event::Fleet& fleet) {
         return !names(fleet, "build");
       }},
  };
  for (const AdminStep& step : steps) {
    SCOPED_TRACE(step.kind);
    const std::string before = newest_activity(*ada);
    const Reply reply = ask(*step.by, step.request());
    ASSERT_EQ(reply.value.index(), step.reply) << describe(reply);
    EXPECT_EQ(newest_activity(*ada), step.activity ? step.activity(reply) : before);
    if (step.observer != nullptr) {
      EXPECT_TRUE(fleet_showing(*step.observer, step.shows));
    }
  }
}

} // namespace
} // namespace quorvel::control
