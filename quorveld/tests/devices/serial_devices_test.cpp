// `quorvel/device/1` with a pseudo-terminal pair standing in for a serial port (one end lent,
// the test on the other) and a fake port for what a pseudo-terminal lacks: modem lines, break
// and settings it can refuse.

#include "quorvel/agent/devices/serial_devices.h"

#include "../agent_fixture.h"
#include "../stop_during_blocking_work.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/sys/testing/pseudo_terminal_pair.h"

#include "quorvel/base/testing/temp_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::AuditEvent;
using proto::DeviceAnswer;
using proto::DeviceRequest;
using proto::Permission;
using proto::SerialMessage;
using proto::SerialPortInfo;
using proto::SerialSettings;

SerialPortInfo builtin(std::string name) {
  return SerialPortInfo{std::move(name), {proto::SerialPortKind::Builtin{}}};
}

std::vector<std::string> names_of(const std::vector<SerialPortInfo>& ports) {
  std::vector<std::string> names;
  for (const SerialPortInfo& port : ports) {
    names.push_back(port.name);
  }
  return names;
}

TEST(SerialPortListingTest, SystemPortsAreSortedWithoutRepeatsThenExtraThenCut) {
  std::vector<SerialPortInfo> system = {builtin("/dev/ttyS1"), builtin("/dev/ttyS10"),
                                        builtin("/dev/ttyS"), builtin("/dev/ttyS1")};
  EXPECT_EQ(names_of(arrange_serial_ports(system, {builtin("/dev/ttyA"), builtin("/dev/ttyS")})),
            (std::vector<std::string>{"/dev/ttyS", "/dev/ttyS1", "/dev/ttyS10", "/dev/ttyA",
                                      "/dev/ttyS"}));
  std::vector<SerialPortInfo> many;
  for (int i = 299; i >= 0; --i) {
    many.push_back(builtin(fmt::format("/dev/tty{:03}", i)));
  }
  const std::vector<SerialPortInfo> listed = arrange_serial_ports(many, {builtin("extra")});
  ASSERT_EQ(listed.size(), 256u);
  EXPECT_EQ(listed.front().name, "/dev/tty000");
  EXPECT_EQ(listed.back().name, "/dev/tty255");

  const std::vector<SerialPortInfo> ports = {builtin("COM3"), builtin("com3x"), builtin("Com4"),
                                             builtin("com4")};
  EXPECT_EQ(find_serial_port(ports, "com3")->name, "COM3");
  EXPECT_EQ(find_serial_port(ports, "com4")->name, "com4");
  EXPECT_FALSE(find_serial_port(ports, "com5"));
}

TEST(SerialPortListingTest, SettingsTexts) {
  struct Case {
    SerialSettings settings;
    std::string text;
  } cases[] = {
      {{9600, 8, proto::Parity::None, 1, proto::FlowControl::None}, "9600 8N1"},
      {{115200, 7, proto::Parity::Even, 2, proto::FlowControl::Hardware}, "115200 7E2 rtscts"},
      {{300, 5, proto::Parity::Odd, 1, proto::FlowControl::Software}, "300 5O1 xonxoff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mesh::serial_settings_text(c.settings), c.text);
  }
}

// One end of a pseudo-terminal opened with termios: the serial-port library opens only real
// ports.
class TermiosPort final : public mesh::SerialPortHandle {
public:
  explicit TermiosPort(int fd) : fd_(fd) {}
  ~TermiosPort() override { ::close(fd_); }

  base::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                 std::chrono::milliseconds limit) override {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) {
      return std::size_t{0};
    }
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      return errno == EAGAIN || errno == EINTR ? base::Result<std::size_t>(std::size_t{0})
                                               : base::Error("the pty broke", base::ErrorKind::Io);
    }
    if (got == 0) {
      return base::Error("the pty broke", base::ErrorKind::Io);
    }
    return static_cast<std::size_t>(got);
  }
  base::Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                  std::chrono::milliseconds) override {
    const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    return put < 0 ? std::size_t{0} : static_cast<std::size_t>(put);
  }
  base::Result<void> apply_settings(const SerialSettings& settings) override {
    termios now{};
    ::tcgetattr(fd_, &now);
    cfmakeraw(&now);
    const speed_t speed = settings.speed == 19200 ? B19200 : B9600;
    cfsetispeed(&now, speed);
    cfsetospeed(&now, speed);
    ::tcsetattr(fd_, TCSANOW, &now);
    return base::ok();
  }
  base::Result<std::uint32_t> speed() override { return std::uint32_t{0}; }
  base::Result<void> set_dtr(bool) override { return unsupported(); }
  base::Result<void> set_rts(bool) override { return unsupported(); }
  base::Result<void> set_break(bool) override { return unsupported(); }
  base::Result<mesh::SerialSignals> signals() override { return unsupported(); }

private:
  static base::Error unsupported() {
    return base::Error("a pty has no modem lines", base::ErrorKind::Unsupported);
  }
  int fd_;
};

base::Result<std::shared_ptr<mesh::SerialPortHandle>> open_termios(const std::string& name,
                                                                   const SerialSettings& settings) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return base::Error("no such pty", base::ErrorKind::NotFound);
  }
  auto port = std::make_shared<TermiosPort>(fd);
  (void)port->apply_settings(settings);
  return std::shared_ptr<mesh::SerialPortHandle>(port);
}

// A port whose modem lines the test sets and whose writes, lines and breaks it reads back.
class FakePort final : public mesh::SerialPortHandle {
public:
  base::Result<std::size_t> read(std::span<std::uint8_t>,
                                 std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(limit);
    if (broken) {
      return base::Error("the adapter is gone", base::ErrorKind::Io);
    }
    return std::size_t{0};
  }
  base::Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                  std::chrono::milliseconds) override {
    written += bytes.size();
    return bytes.size();
  }
  base::Result<void> apply_settings(const SerialSettings& settings) override {
    return record(fmt::format("settings {}", mesh::serial_settings_text(settings)));
  }
  base::Result<std::uint32_t> speed() override { return std::uint32_t{9600}; }
  base::Result<void> set_dtr(bool on) override { return record(fmt::format("dtr {}", on)); }
  base::Result<void> set_rts(bool on) override { return record(fmt::format("rts {}", on)); }
  base::Result<void> set_break(bool on) override { return record(fmt::format("break {}", on)); }
  base::Result<mesh::SerialSignals> signals() override {
    const std::lock_guard lock(mu);
    return lines;
  }

  std::vector<std::string> done() {
    const std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  mesh::SerialSignals lines;      // guarded by mu
  std::vector<std::string> calls; // guarded by mu
  std::atomic<bool> broken{false};
  std::atomic<std::size_t> written{0};

private:
  base::Result<void> record(std::string call) {
    const std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    return base::ok();
  }
};

// `socat` linking two pseudo-terminals as `COM3` and `far`, the far end held open from the
// start: socat backs off from a pseudo-terminal nobody has open.
class PtyPair {
  sys::testing::PseudoTerminalPair pair_{"COM3", "far"};

public:
  PtyPair() { (void)far_end(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair() {
    if (far_fd_ >= 0) {
      ::close(far_fd_);
    }
  }

  bool ready() const { return pair_.ready(); }
  int far_end() {
    if (far_fd_ < 0) {
      far_fd_ = ::open(far.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    return far_fd_;
  }
  // What has arrived at the far end, added to `got`.
  void read_far(std::string& got) {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(far_end(), buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  const fs::path lent = pair_.near();
  const fs::path far = pair_.far();

private:
  int far_fd_ = -1;
};

class SerialDevicesTest : public testing::AgentFixture {
protected:
  void start(std::vector<SerialPortInfo> extra, SerialPortOpener opener) {
    AgentSetup setup;
    setup.audit = audit_;
    setup.secret = agent_key_;
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    ASSERT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::DEVICE_PROTOCOL)})));
    devices_ = std::make_shared<Devices>(
        DevicesSetup{agent_, std::move(extra), std::move(opener), pool_.get_executor()});
    router_.emplace(transport::Router::spawn(io_.get_executor(), *agent_endpoint_,
                                             {{std::string(proto::DEVICE_PROTOCOL), devices_}},
                                             base::SystemClock::instance()));
  }

  void grant(std::initializer_list<Permission> permissions) {
    proto::Permissions bits;
    for (Permission permission : permissions) {
      bits.insert(permission);
    }
    (void)agent_.trust->set_trust_control({{device_key_.id(), bits}});
  }

  struct Asked {
    transport::Connection connection;
    transport::BiStream stream;
    DeviceAnswer answer;
  };
  std::optional<Asked> ask(DeviceRequest request) {
    base::Result<transport::Connection> connection = connect(proto::DEVICE_PROTOCOL);
    if (!connection) {
      ADD_FAILURE() << connection.error().chain_text();
      return std::nullopt;
    }
    auto asking = [](transport::Connection connection,
                     DeviceRequest request) -> asio::awaitable<base::Result<Asked>> {
      auto stream = co_await connection.open_bi();
      if (!stream) {
        co_return std::move(stream.error());
      }
      if (auto sent = co_await proto::send_typed_message(stream->send(), request); !sent) {
        co_return std::move(sent.error());
      }
      auto answer = co_await proto::receive_typed_message<DeviceAnswer>(stream->recv());
      if (!answer) {
        co_return std::move(answer.error());
      }
      co_return Asked{connection, std::move(*stream), std::move(*answer)};
    };
    auto asked = transport::testing::run(io_, asking(*connection, std::move(request)));
    if (!asked || !*asked) {
      ADD_FAILURE() << "asking: " << (asked ? asked->error().chain_text() : "hung");
      return std::nullopt;
    }
    return std::move(**asked);
  }

  std::optional<Asked> open(std::string port, SerialSettings settings = {}) {
    return ask(DeviceRequest{DeviceRequest::Open{std::move(port), settings}});
  }

  void send(Asked& asked, SerialMessage message) {
    auto sending = proto::send_typed_message(asked.stream.send(), message);
    auto sent = transport::testing::run(io_, std::move(sending));
    ASSERT_TRUE(sent && *sent);
  }

  std::optional<SerialMessage> receive(Asked& asked) {
    auto got = transport::testing::run(
        io_, proto::receive_typed_message<SerialMessage>(asked.stream.recv()));
    if (!got || !*got) {
      return std::nullopt;
    }
    return std::move(**got);
  }

  // The data the peer gets until `size` bytes came, skipping other messages.
  std::string receive_data(Asked& asked, std::size_t size) {
    std::string got;
    while (got.size() < size) {
      std::optional<SerialMessage> message = receive(asked);
      if (!message) {
        break;
      }
      if (auto* data = std::get_if<SerialMessage::Data>(&message->value)) {
        got.append(data->bytes.begin(), data->bytes.end());
      }
    }
    return got;
  }

  // What the far end of `pty` gets while the agent runs, once `size` bytes came.
  std::string far_gets(PtyPair& pty, std::size_t size) {
    std::string got;
    (void)run_until([&] {
      pty.read_far(got);
      return got.size() >= size;
    });
    return got;
  }

  std::vector<AuditEvent::DeviceClose> closes() { return audit_events<AuditEvent::DeviceClose>(); }

  base::testing::TempFolder folder_;
  std::shared_ptr<Devices> devices_;
};

DeviceAnswer declined(std::string text) {
  return DeviceAnswer{DeviceAnswer::Declined{std::move(text)}};
}

TEST_F(SerialDevicesTest, APtyCarriesDataBothWaysUnderItsListedNameAndIsOneDeviceAtATime) {
  PtyPair pty;
  ASSERT_TRUE(pty.ready());
  start({builtin(pty.lent.string())}, open_termios);
  grant({Permission::Device});

  std::optional<Asked> listed = ask(DeviceRequest{DeviceRequest::ListPorts{}});
  ASSERT_TRUE(listed);
  const auto& ports = std::get<DeviceAnswer::Ports>(listed->answer.value).ports;
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.back().name, pty.lent.string());

  // Asked for in other letters, the port opens under the name it is listed by.
  std::string asked_name = pty.lent.string();
  asked_name.replace(asked_name.size() - 4, 4, "com3");
  std::optional<Asked> session = open(asked_name);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->answer, (DeviceAnswer{DeviceAnswer::Opened{}}));
  EXPECT_EQ(
      audit_events<AuditEvent::DeviceOpen>().back(),
      (AuditEvent::DeviceOpen{pty.lent.string(), proto::Outcome{proto::Outcome::Ok{"9600 8N1"}}}));

  ASSERT_GE(pty.far_end(), 0);
  send(*session, SerialMessage{SerialMessage::Data{{'p', 'i', 'n', 'g'}}});
  EXPECT_EQ(far_gets(pty, 4), "ping");
  ASSERT_EQ(::write(pty.far_end(), "pong!", 5), 5);
  EXPECT_EQ(receive_data(*session, 5), "pong!");

  // Settings reach the port; settings it must not take are dropped and the session goes on.
  send(*session, SerialMessage{SerialMessage::Settings{
                     {0, 8, proto::Parity::None, 1, proto::FlowControl::None}}});
  send(*session, SerialMessage{SerialMessage::Settings{
                     {19200, 8, proto::Parity::None, 1, proto::FlowControl::None}}});
  auto speed_now = [&] {
    const int fd = ::open(pty.lent.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios now{};
    ::tcgetattr(fd, &now);
    ::close(fd);
    return cfgetospeed(&now);
  };
  EXPECT_TRUE(run_until([&] { return speed_now() == B19200; }));

  std::optional<Asked> second = open(pty.lent.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->answer, declined("another device is using " + pty.lent.string()));
  send(*session, SerialMessage{SerialMessage::Data{{'!'}}});
  EXPECT_EQ(far_gets(pty, 1), "!");

  send(*session, SerialMessage{SerialMessage::End{""}});
  ASSERT_TRUE(run_until([&] { return !closes().empty(); }));
  EXPECT_EQ(closes(), (std::vector<AuditEvent::DeviceClose>{{pty.lent.string(), 5, 5, "closed"}}));
  std::optional<Asked> again = open(pty.lent.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer, (DeviceAnswer{DeviceAnswer::Opened{}}));
}

TEST_F(SerialDevicesTest, RefusalsSayWhyAndAreAudited) {
  auto port = std::make_shared<FakePort>();
  start({builtin("/dev/ttyUSB0")}, [port](const std::string&, const SerialSettings&) {
    return base::Result<std::shared_ptr<mesh::SerialPortHandle>>(port);
  });
  grant({Permission::Read});
  std::optional<Asked> listed = ask(DeviceRequest{DeviceRequest::ListPorts{}});
  ASSERT_TRUE(listed);
  const std::string not_permitted =
      "this device may not use the serial ports of this machine; an admin can allow it with the "
      "device permission";
  EXPECT_EQ(listed->answer, declined(not_permitted));
  EXPECT_EQ(audit_events<AuditEvent::Denied>(),
            (std::vector<AuditEvent::Denied>{{Permission::Device, "list serial ports"}}));
  std::optional<Asked> opened = open("/dev/ttyUSB0");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->answer, declined(not_permitted));

  grant({Permission::Device});
  const std::string long_name(300, 'x');
  struct Case {
    std::string port;
    SerialSettings settings;
    std::string refusal;
  } cases[] = {
      {long_name, {}, std::string(256, 'x') + " is not a serial port of this machine"},
      {"/dev/ttyUSB0",
       {49, 4, proto::Parity::None, 1, {}},
       "speed 49 is not between 50 and 12000000"},
      {"/dev/ttyUSB0", {9600, 4, proto::Parity::None, 1, {}}, "4 data bits: use 5 to 8"},
      {"/dev/ttyUSB0", {9600, 8, proto::Parity::None, 0, {}}, "0 stop bits: use 1 or 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // A minute apart, so that the audit log records each refusal at once.
    clock_.advance(REFUSAL_WINDOW);
    std::optional<Asked> refused = open(c.port, c.settings);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->answer, declined(c.refusal));
  }
  const auto opens = audit_events<AuditEvent::DeviceOpen>();
  ASSERT_EQ(opens.size(), 5u);
  EXPECT_EQ(opens[0].outcome, (proto::Outcome{proto::Outcome::Refused{"no rule allows it"}}));
  EXPECT_EQ(opens[1], (AuditEvent::DeviceOpen{std::string(256, 'x'),
                                              proto::Outcome{proto::Outcome::Refused{
                                                  "not a serial port of this machine"}}}));

  std::size_t ended = 0;
  for (std::uint32_t speed : {50u, 12'000'000u}) {
    std::optional<Asked> accepted = open("/dev/ttyUSB0", {speed, 8, proto::Parity::None, 1, {}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->answer, (DeviceAnswer{DeviceAnswer::Opened{}})) << speed;
    send(*accepted, SerialMessage{SerialMessage::End{"done here"}});
    ++ended;
    ASSERT_TRUE(run_until([&] { return closes().size() == ended; }));
    EXPECT_EQ(closes().back().reason, "done here");
  }
}

TEST_F(SerialDevicesTest, APortThatCannotBeOpenedIsAFailureInTheAudit) {
  start({builtin("/dev/ttyUSB0")}, [](const std::string&, const SerialSettings&) {
    return base::Result<std::shared_ptr<mesh::SerialPortHandle>>(
        base::Error("Permission denied", base::ErrorKind::PermissionDenied));
  });
  grant({Permission::Device});
  std::optional<Asked> opened = open("/dev/ttyUSB0");
  ASSERT_TRUE(opened);
  const std::string text = "/dev/ttyUSB0 could not be opened: Permission denied";
  EXPECT_EQ(opened->answer, declined(text));
  EXPECT_EQ(audit_events<AuditEvent::DeviceOpen>().back().outcome,
            (proto::Outcome{proto::Outcome::Failed{text}}));
  // The claim went with the failure.
  std::optional<Asked> again = open("/dev/ttyUSB0");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer, declined(text));
}

TEST_F(SerialDevicesTest, LinesBreakAndInputLinesReachThePortAndThePeer) {
  auto port = std::make_shared<FakePort>();
  start({builtin("/dev/ttyUSB0")}, [port](const std::string&, const SerialSettings&) {
    return base::Result<std::shared_ptr<mesh::SerialPortHandle>>(port);
  });
  grant({Permission::Device});
  {
    const std::lock_guard lock(port->mu);
    port->lines = {true, false, true, false};
  }
  std::optional<Asked> session = open("/dev/ttyUSB0");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->answer, (DeviceAnswer{DeviceAnswer::Opened{}}));
  // The first poll reports the lines as they are, a change later reports again.
  EXPECT_EQ(receive(*session), (SerialMessage{SerialMessage::Status{{1, 0, 1, 0}}}));
  {
    const std::lock_guard lock(port->mu);
    port->lines = {false, true, false, true};
  }
  EXPECT_EQ(receive(*session), (SerialMessage{SerialMessage::Status{{0, 1, 0, 1}}}));

  send(*session, SerialMessage{SerialMessage::Lines{{1, 0}}});
  send(*session, SerialMessage{SerialMessage::Raw{1}});
  send(*session, SerialMessage{SerialMessage::Raw{0}});
  send(*session, SerialMessage{SerialMessage::Settings{
                     {115200, 7, proto::Parity::Even, 2, proto::FlowControl::Hardware}}});
  const std::vector<std::string> expected = {"dtr true", "rts false", "break true", "break false",
                                             "settings 115200 7E2 rtscts"};
  EXPECT_TRUE(run_until([&] { return port->done() == expected; })) << port->done().size();

  // The adapter goes away: the port's error ends the session.
  port->broken = true;
  std::optional<SerialMessage> end;
  while ((end = receive(*session)) && !std::holds_alternative<SerialMessage::End>(end->value)) {
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<SerialMessage::End>(end->value).reason, "the adapter is gone");
  ASSERT_TRUE(run_until([&] { return !closes().empty(); }));
  EXPECT_EQ(closes().back().reason, "the adapter is gone");
}

TEST_F(SerialDevicesTest, LosingTheDevicePermissionEndsTheSessionAsRevoked) {
  auto port = std::make_shared<FakePort>();
  start({builtin("/dev/ttyUSB0")}, [port](const std::string&, const SerialSettings&) {
    return base::Result<std::shared_ptr<mesh::SerialPortHandle>>(port);
  });
  grant({Permission::Device, Permission::Read});
  std::optional<Asked> session = open("/dev/ttyUSB0");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->answer, (DeviceAnswer{DeviceAnswer::Opened{}}));
  send(*session, SerialMessage{SerialMessage::Data{{'a', 'b'}}});
  // The bytes reach the port before the permission goes, so the close counts them.
  ASSERT_TRUE(run_until([&] { return port->written == 2; }));
  grant({Permission::Read});
  std::optional<SerialMessage> end;
  while ((end = receive(*session)) && !std::holds_alternative<SerialMessage::End>(end->value)) {
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<SerialMessage::End>(end->value).reason, "revoked");
  ASSERT_TRUE(run_until([&] { return !closes().empty(); }));
  EXPECT_EQ(closes(), (std::vector<AuditEvent::DeviceClose>{{"/dev/ttyUSB0", 2, 0, "revoked"}}));
}

// The agent stops while a port opens on the blocking thread, which takes no stop: the session
// ends then and is not left carrying the port past the stop.
TEST_F(SerialDevicesTest, AStopWhileThePortOpensEndsTheSession) {
  transport::testing::CapturedLog log("error");
  auto port = std::make_shared<FakePort>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> opening{0};
  start({builtin("/dev/ttyUSB0")},
        [port, released, &opening](const std::string&, const SerialSettings&) {
          ++opening;
          released.wait();
          return base::Result<std::shared_ptr<mesh::SerialPortHandle>>(port);
        });
  testing::WorkRelease gate(release);
  grant({Permission::Device});
  base::Result<transport::Connection> connection = connect(proto::DEVICE_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  std::optional<transport::BiStream> stream;
  auto asking = [&]() -> asio::awaitable<base::Result<void>> {
    auto opened = co_await connection->open_bi();
    if (!opened) {
      co_return std::move(opened.error());
    }
    stream = std::move(*opened);
    const DeviceRequest request{DeviceRequest::Open{"/dev/ttyUSB0", {}}};
    co_return co_await proto::send_typed_message(stream->send(), request);
  };
  auto sent = transport::testing::run(io_, asking());
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(run_until([&] { return opening > 0; }));

  std::optional<std::size_t> abandoned;
  auto stopping = [&]() -> asio::awaitable<void> {
    abandoned = co_await router_->shutdown(std::chrono::milliseconds(2000));
  };
  asio::co_spawn(io_, stopping(), asio::detached);
  // The stop reaches the connection's task before the port is open.
  (void)transport::testing::drain(io_, std::chrono::milliseconds(200));
  gate.open();
  ASSERT_TRUE(run_until([&] { return abandoned.has_value(); }));
  EXPECT_EQ(*abandoned, 0u);
  EXPECT_EQ(log.lines_with("bug:"), std::vector<std::string>{});
}

} // namespace
} // namespace quorvel::agent
