/*
 * Captures the log text of one handshake between two endpoints in this process and checks the peer
 * field on its lines. Both sides write to the same stderr, so the endpoint id in a line is what
 * tells them apart.
 */
#include "fake_endpoints.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

// The fields that the transport's log lines carry.
namespace quorvel::transport {
namespace {
using checks::CLIENT_AT;
using checks::FAKE_PROTOCOL;
using checks::SERVER_AT;

// The search resumes one character past the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class LogLines : public checks::FakeEndpoints {
protected:
  void TearDown() override {
    checks::FakeEndpoints::TearDown();
    // Back to what the other tests run with.
    base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  }
};

TEST_F(LogLines, EachSideNamesItsPeerOnceOnEveryLine) {
  clock_ = &manual_clock_;
  server_ = bind_server(SERVER_AT);
  client_ = bind(CLIENT_AT, {});
  testing::init_test_logging();
  base::log::set_filter(*base::log::Filter::parse("quorvel::transport=debug"));
  ::testing::internal::CaptureStderr();
  auto pair = testing::run_in_clock_time(
      io_, manual_clock_, testing::connect_pair(*client_, *server_, std::string(FAKE_PROTOCOL)));
  std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pair && *pair);

  std::size_t handshakes = 0;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    EXPECT_LE(count_of(line, " peer="), 1u);
    // Other lines may leave the peer out; they just must not name it twice.
    if (line.find("handshake done") == std::string::npos) {
      continue;
    }
    ++handshakes;
    // A line without the client's id counts as the server's and must then name the client.
    bool client_side = line.find("endpoint=" + client_->id().short_id()) != std::string::npos;
    const EndpointId& peer = client_side ? server_->id() : client_->id();
    EXPECT_EQ(count_of(line, " peer=" + peer.short_id()), 1u);
  }
  // One line from each side. Without this count, empty output would pass the loop above.
  EXPECT_EQ(handshakes, 2u);
}

} // namespace
} // namespace quorvel::transport
