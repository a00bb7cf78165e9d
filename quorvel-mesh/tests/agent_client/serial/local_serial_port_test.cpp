#include "quorvel/mesh/agent_client/serial/local_serial_port.h"

#include "quorvel/mesh/serial_port/serial_device_pump.h"

#include "quorvel/sys/termios_port.h"
#include "quorvel/sys/testing/pseudo_terminal_pair.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A port whose output is stuck for `stuck_for` after the first write (a device holding its
// flow control, a terminal program that reads late), then takes everything. It has no modem
// lines, as a pseudo-terminal has none.
class StuckPort final : public SerialPortHandle {
public:
  explicit StuckPort(std::chrono::milliseconds stuck_for) : stuck_for_(stuck_for) {}

  base::Result<std::size_t> read(std::span<std::uint8_t>,
                                 std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(limit);
    return std::size_t{0};
  }
  base::Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                  std::chrono::milliseconds limit) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!first_write_) {
      first_write_ = now;
    }
    if (now - *first_write_ < stuck_for_) {
      std::this_thread::sleep_for(std::min(limit, 10ms));
      return std::size_t{0};
    }
    if (fail_writes_) {
      return *fail_writes_;
    }
    written_.append(bytes.begin(), bytes.end());
    return bytes.size();
  }
  base::Result<void> apply_settings(const proto::SerialSettings& settings) override {
    std::lock_guard lock(mu_);
    settings_.push_back(settings);
    return refuse_settings_ ? base::Result<void>(*refuse_settings_) : base::ok();
  }
  base::Result<std::uint32_t> speed() override { return 9600U; }
  base::Result<void> set_dtr(bool) override { return base::ok(); }
  base::Result<void> set_rts(bool) override { return base::ok(); }
  base::Result<void> set_break(bool) override { return base::ok(); }
  base::Result<SerialSignals> signals() override {
    return base::Error("no modem lines", base::ErrorKind::Unsupported);
  }

  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<proto::SerialSettings> settings() const {
    std::lock_guard lock(mu_);
    return settings_;
  }

  // Set before the port is pumped.
  std::optional<base::Error> refuse_settings_;
  std::optional<base::Error> fail_writes_;

private:
  const std::chrono::milliseconds stuck_for_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> first_write_;
  std::string written_;
  std::vector<proto::SerialSettings> settings_;
};

LocalCommand local_bytes(std::string_view text) {
  return {LocalCommand::Data{base::Bytes(text.begin(), text.end())}};
}

// Runs `io` until `done` holds; the bound only fails a hung test. It is time on the clock, not
// a count of turns: on a loaded machine the pump's threads may wait seconds for a processor.
// The threads post to `io` at any time, so it is kept from running out of work meanwhile.
template <class Done> bool run_until(asio::io_context& io, Done done) {
  auto busy = asio::make_work_guard(io);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.run_for(5ms);
  }
  return done();
}

TEST(LocalSerialPortTest, BytesForAPortThatWaitsAreAllWritten) {
  asio::io_context io;
  auto port = std::make_shared<StuckPort>(400ms);
  LocalSide side = pump_serial_port_stream(LocalSerialPort(port), io.get_executor());
  side.commands()->try_send(boost::system::error_code{}, local_bytes("ATZ\r"));
  side.commands()->try_send(boost::system::error_code{}, local_bytes("ATI\r"));
  EXPECT_TRUE(run_until(io, [&] { return port->written().size() >= 8; }));
  EXPECT_EQ(port->written(), "ATZ\rATI\r");
}

TEST(LocalSerialPortTest, LettingThePortGoEndsItsThreadsBeforeTheRuntime) {
  std::weak_ptr<StuckPort> watched;
  {
    asio::io_context io;
    auto port = std::make_shared<StuckPort>(0ms);
    watched = port;
    {
      LocalSide side = pump_serial_port_stream(LocalSerialPort(std::move(port)), io.get_executor());
      side.commands()->try_send(boost::system::error_code{}, local_bytes("x"));
      io.run_for(20ms);
    }
  }
  EXPECT_TRUE(watched.expired()) << "a thread of the port outlived the runtime it reports to";
}

TEST(LocalSerialPortTest, OneEndOfAPseudoTerminalPairOpensAndCarriesBytesBothWays) {
  sys::testing::PseudoTerminalPair pair;
  ASSERT_TRUE(pair.ready());
  const proto::SerialSettings settings{250000, 8, proto::Parity::None, 1, proto::FlowControl::None};
  base::Result<LocalSerialPort> opened = open_local_serial_port(pair.near().string(), settings);
  ASSERT_TRUE(opened) << opened.error().chain_text();
  EXPECT_EQ(opened->port()->speed(), 250000U);
  EXPECT_FALSE(opened->port()->signals()) << "a pseudo-terminal has no modem lines";
  auto far = sys::TermiosPort::open(pair.far().string());
  ASSERT_TRUE(far) << far.error().chain_text();

  asio::io_context io;
  LocalSide side = pump_serial_port_stream(std::move(*opened), io.get_executor());
  side.commands()->try_send(boost::system::error_code{}, local_bytes("at\r"));
  std::string at_far;
  EXPECT_TRUE(run_until(io, [&] {
    std::uint8_t buffer[16];
    if (auto got = far->read(buffer, 1ms); got) {
      at_far.append(buffer, buffer + *got);
    }
    return at_far == "at\r";
  })) << at_far;

  const std::string ok = "OK";
  ASSERT_TRUE(far->write(std::span(reinterpret_cast<const std::uint8_t*>(ok.data()), 2), 50ms));
  std::string from_port;
  EXPECT_TRUE(run_until(io, [&] {
    side.events()->try_receive([&](boost::system::error_code, LocalEvent event) {
      if (auto* data = std::get_if<LocalEvent::Data>(&event.value)) {
        from_port.append(data->bytes.begin(), data->bytes.end());
      }
    });
    return from_port == "OK";
  })) << from_port;
}

SerialCommand data_command(std::string_view text) {
  return {SerialCommand::Data{base::Bytes(text.begin(), text.end())}};
}
SerialCommand settings_command(std::uint8_t data_bits, std::uint8_t stop_bits) {
  return {SerialCommand::Settings{
      {19200, data_bits, proto::Parity::Even, stop_bits, proto::FlowControl::None}}};
}

struct WriterCase {
  const char* name;
  std::chrono::milliseconds stuck_for;
  bool patient = false;
  std::optional<base::Error> refuse_settings;
  std::optional<base::Error> fail_writes;
  std::vector<SerialCommand> commands;
  // What the port was given, and the failure the pump reports ("" for none).
  std::string written;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> data_and_stop_bits;
  std::string failure;
};

TEST(SerialPumpWriterTest, CommandsAreCarriedOutByTheirRules) {
  const base::Error refused("the port does not take this value", base::ErrorKind::InvalidInput);
  const base::Error unplugged("the device was removed", base::ErrorKind::PermissionDenied);
  const base::Error gone("input/output error", base::ErrorKind::Io);
  const std::vector<WriterCase> cases = {
      {"odd bit counts become the usual ones",
       0ms,
       false,
       std::nullopt,
       std::nullopt,
       {settings_command(9, 3), settings_command(5, 2), data_command("ok")},
       "ok",
       {{8, 1}, {5, 2}},
       ""},
      {"a refused value is logged and the writer goes on",
       0ms,
       false,
       refused,
       std::nullopt,
       {settings_command(8, 1), data_command("still")},
       "still",
       {{8, 1}},
       ""},
      {"a failing port ends the writer with its text",
       0ms,
       false,
       gone,
       std::nullopt,
       {settings_command(8, 1), data_command("never")},
       "",
       {{8, 1}},
       "input/output error"},
      {"a removed device ends the writer with its text",
       0ms,
       false,
       std::nullopt,
       unplugged,
       {data_command("lost"), data_command("never")},
       "",
       {},
       "the device was removed"},
      {"an impatient write gives up after a second without progress",
       1500ms,
       false,
       std::nullopt,
       std::nullopt,
       {data_command("dropped"), data_command("kept")},
       "kept",
       {},
       ""},
      {"a patient write waits as long as the port does",
       1500ms,
       true,
       std::nullopt,
       std::nullopt,
       {data_command("all "), data_command("kept")},
       "all kept",
       {},
       ""},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto port = std::make_shared<StuckPort>(c.stuck_for);
    port->refuse_settings_ = c.refuse_settings;
    port->fail_writes_ = c.fail_writes;
    SerialDeviceChannels pumped =
        pump_serial_device_stream(port, {.patient_writes = c.patient}, io.get_executor());
    for (const SerialCommand& command : c.commands) {
      EXPECT_TRUE(pumped.commands().try_send(boost::system::error_code{}, command));
    }
    std::string failure;
    const auto settled = [&] {
      pumped.events().try_receive([&](boost::system::error_code, SerialEvent event) {
        if (auto* failed = std::get_if<SerialEvent::Failed>(&event.value)) {
          failure = failed->text;
        }
      });
      return port->written() == c.written && failure == c.failure &&
             port->settings().size() == c.data_and_stop_bits.size();
    };
    EXPECT_TRUE(run_until(io, settled));
    // Nothing more comes after the outcome.
    (void)run_until(io, [start = std::chrono::steady_clock::now()] {
      return std::chrono::steady_clock::now() - start > 100ms;
    });
    EXPECT_EQ(port->written(), c.written);
    EXPECT_EQ(failure, c.failure);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> bits;
    for (const proto::SerialSettings& settings : port->settings()) {
      bits.emplace_back(settings.data_bits, settings.stop_bits);
    }
    EXPECT_EQ(bits, c.data_and_stop_bits);
  }
}

} // namespace
} // namespace quorvel::mesh
