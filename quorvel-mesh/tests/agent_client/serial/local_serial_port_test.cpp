#include "quorvel/mesh/agent_client/serial/local_serial_port.h"

#include "quorvel/mesh/serial_port/serial_device_pump.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

  std::optional<base::Error> refuse_settings_;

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

// Runs `io` until `done` holds; the bound only fails a hung test.
template <class Done> bool run_until(asio::io_context& io, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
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

} // namespace
} // namespace quorvel::mesh
