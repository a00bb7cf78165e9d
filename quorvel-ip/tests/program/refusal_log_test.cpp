#include "quorvel/ip/program/refusal_log.h"

#include "quorvel/base/log.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvel::ip {
namespace {
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Each account's first refusal is written at once, the rest of its minute once when it ends,
// the latest with the count; another account is no part of that count.
TEST(RefusalLog, EachAccountIsWrittenOnceAMinuteWithACount) {
  base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
  base::log::set_filter(*base::log::Filter::parse("error,refusals=info"));
  base::ManualClock clock;
  boost::asio::io_context io;
  RefusalLog log(io.get_executor(), clock, "refusals");

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    log.note(1000, "turned away " + std::to_string(i));
  }
  log.note(1001, "turned away too");
  io.poll();
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(logged, "turned away"), 2u) << logged;
  EXPECT_EQ(count_of(logged, "turned away 0"), 1u) << logged;

  ::testing::internal::CaptureStderr();
  clock.advance(59s);
  io.restart();
  io.poll();
  clock.advance(1s);
  io.restart();
  io.poll();
  logged = ::testing::internal::GetCapturedStderr();
  base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  EXPECT_EQ(count_of(logged, "turned away"), 1u) << logged;
  EXPECT_EQ(count_of(logged, "turned away 4 (and 4 more in the minute before)"), 1u) << logged;
}

} // namespace
} // namespace quorvel::ip
