/*
 * Opens both ends of a pseudo-terminal pair as serial ports and checks settings, timed reads and
 * writes in both directions, and the error for a missing device.
 */
#include "quorvel/sys/termios_port.h"

#include "quorvel/sys/testing/pseudo_terminal_pair.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two pseudo-terminals joined by `socat`, as a person makes a serial port pair.
class TermiosPair : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running without a working pair.
  void SetUp() override { ASSERT_TRUE(pair_.ready()); }

  // Reads may bring fewer bytes than were sent, so they are gathered until `want` is reached. A
  // hundred reads of 50 ms bound the wait to about five seconds; the caller's comparison then
  // shows what is missing.
  static std::string read_some(TermiosPort& port, std::size_t want) {
    std::string got;
    std::uint8_t buffer[64];
    for (int i = 0; i < 100 && got.size() < want; ++i) {
      auto n = port.read(buffer, 50ms);
      EXPECT_TRUE(n) << n.error().chain_text();
      if (!n) {
        break;
      }
      got.append(buffer, buffer + *n);
    }
    return got;
  }

  testing::PseudoTerminalPair pair_;
};

TEST_F(TermiosPair, BytesCrossThePairAtAnySpeed) {
  auto near = TermiosPort::open(pair_.near().string());
  ASSERT_TRUE(near) << near.error().chain_text();
  auto far = TermiosPort::open(pair_.far().string());
  ASSERT_TRUE(far) << far.error().chain_text();

  // 250000 has no B-constant: only termios2 sets it.
  TermiosLine line;
  line.speed = 250000;
  line.data_bits = 7;
  line.parity = TermiosLine::Parity::Even;
  line.stop_bits = 2;
  ASSERT_TRUE(near->set_line(line));
  EXPECT_EQ(near->speed(), 250000U);

  std::uint8_t nothing[8];
  // A timeout without data is a success with zero bytes, not an error; read_some relies on this to
  // keep trying.
  EXPECT_EQ(near->read(nothing, 20ms), std::size_t{0}) << "nothing was sent";

  // Only the near end was given the new line settings, yet bytes pass, as a pseudo-terminal has no
  // real line speed.
  const std::string ping = "ping";
  auto put = near->write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), 4), 50ms);
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, 4U);
  EXPECT_EQ(read_some(*far, 4), "ping");
  const std::string pong = "pong";
  ASSERT_TRUE(far->write(std::span(reinterpret_cast<const std::uint8_t*>(pong.data()), 4), 50ms));
  EXPECT_EQ(read_some(*near, 4), "pong");
  EXPECT_TRUE(near->drain());

  // A pseudo-terminal has no modem lines.
  EXPECT_FALSE(near->lines());
}

TEST(TermiosPort, AMissingPortIsNotFound) {
  auto opened = TermiosPort::open("/nonexistent/tty");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(base::ErrorKind::NotFound)) << opened.error().chain_text();
}

} // namespace
} // namespace quorvel::sys
