#include "quorvel/sys/termios_port.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two pseudo-terminals joined by `socat`, as a person makes a serial port pair.
class TermiosPair : public ::testing::Test {
protected:
  void SetUp() override {
    char folder[] = "/tmp/termios-pair-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    const std::string a = "pty,raw,echo=0,link=" + (folder_ / "near").string();
    const std::string b = "pty,raw,echo=0,link=" + (folder_ / "far").string();
    char* const argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()),
                          const_cast<char*>(b.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&socat_, "socat", nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 250 && !(fs::exists(folder_ / "near") && fs::exists(folder_ / "far"));
         ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(folder_ / "near") && fs::exists(folder_ / "far"));
  }
  void TearDown() override {
    if (socat_ > 0) {
      ::kill(socat_, SIGTERM);
      ::waitpid(socat_, nullptr, 0);
    }
    fs::remove_all(folder_);
  }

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

  fs::path folder_;
  pid_t socat_ = -1;
};

TEST_F(TermiosPair, BytesCrossThePairAtAnySpeed) {
  auto near = TermiosPort::open((folder_ / "near").string());
  ASSERT_TRUE(near) << near.error().chain_text();
  auto far = TermiosPort::open((folder_ / "far").string());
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
  EXPECT_EQ(near->read(nothing, 20ms), std::size_t{0}) << "nothing was sent";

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
