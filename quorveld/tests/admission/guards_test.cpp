#include "quorvel/agent/admission/connection_slots.h"
#include "quorvel/agent/admission/rejected_peers.h"

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

crypto::EndpointId id_of(std::uint32_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = 0xa5;
  return crypto::EndpointId(bytes);
}

TEST(ConnectionSlots, APeerGetsAQuarterAndAllPeersTwoHundredFiftySix) {
  auto table = std::make_shared<Connections>();
  std::vector<AgentConnectionSlot> held;
  for (std::uint32_t i = 0; i < MAX_CONNECTIONS_PER_PEER; ++i) {
    auto slot = take_agent_connection_slot(table, id_of(1));
    ASSERT_TRUE(slot) << i;
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(take_agent_connection_slot(table, id_of(1)));
  EXPECT_EQ(table->open_of(id_of(1)), MAX_CONNECTIONS_PER_PEER);

  // Other peers fill the table up to its limit; then nobody gets one.
  for (std::uint32_t i = MAX_CONNECTIONS_PER_PEER; i < MAX_CONNECTIONS; ++i) {
    auto slot = take_agent_connection_slot(table, id_of(2 + i % 3));
    ASSERT_TRUE(slot) << i;
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(table->total(), MAX_CONNECTIONS);
  EXPECT_FALSE(take_agent_connection_slot(table, id_of(2)));
  EXPECT_FALSE(take_agent_connection_slot(table, id_of(99)));

  // Giving the first peer's slots back removes its entry; it counts from one again.
  held.erase(held.begin(), held.begin() + MAX_CONNECTIONS_PER_PEER);
  EXPECT_EQ(table->open_of(id_of(1)), 0u);
  EXPECT_EQ(table->peers(), 3u);
  auto again = take_agent_connection_slot(table, id_of(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(table->open_of(id_of(1)), 1u);

  // Released once, however it goes.
  again->release_agent_connection_slot();
  again->release_agent_connection_slot();
  AgentConnectionSlot moved = std::move(held.front());
  held.clear();
  EXPECT_EQ(table->total(), 1u);
  EXPECT_EQ(table->open_of(id_of(1)), 0u);
}

class RejectedPeersTest : public ::testing::Test {
protected:
  void reject(std::uint32_t peer) {
    record_rejected_peer(rejections_, audit_, clock_, io_.get_executor(), id_of(peer));
    io_.restart();
    io_.poll();
  }

  // The refusals the audit log holds, in order: "rejected <n>" or "more <connections>/<devices>".
  std::vector<std::string> records() const {
    return audit_->with_state([](const Audit::State& state) {
      std::vector<std::string> out;
      for (const RecentRecord& entry : state.recent.records) {
        const proto::AuditRecord& record = entry.record.record;
        if (std::holds_alternative<proto::AuditEvent::Rejected>(record.event.value)) {
          out.push_back("rejected " +
                        std::to_string(record.peer->bytes()[0] + 256 * record.peer->bytes()[1]));
        } else if (const auto* more =
                       std::get_if<proto::AuditEvent::RejectedMore>(&record.event.value)) {
          EXPECT_FALSE(record.peer);
          out.push_back("more " + std::to_string(more->connections) + "/" +
                        std::to_string(more->devices));
        }
      }
      return out;
    });
  }

  void advance(base::Clock::duration by) {
    clock_.advance(by);
    io_.restart();
    io_.poll();
  }

  boost::asio::io_context io_;
  base::ManualClock clock_;
  std::shared_ptr<Audit> audit_ = *Audit::in_memory(clock_);
  std::shared_ptr<Rejections> rejections_ = std::make_shared<Rejections>();
};

TEST_F(RejectedPeersTest, TenPeersAreLoggedOneByOneAndTheRestCountedAtTheWindowsEnd) {
  for (std::uint32_t peer = 1; peer <= 10; ++peer) {
    reject(peer);
  }
  EXPECT_EQ(records().size(), 10u);
  EXPECT_EQ(records().back(), "rejected 10");
  advance(100s);
  reject(11);
  EXPECT_EQ(records().size(), 10u);
  EXPECT_EQ(clock_.pending_waits(), 1u);

  advance(499s);
  EXPECT_EQ(records().size(), 10u);
  advance(1s);
  EXPECT_EQ(records().back(), "more 1/1");
  EXPECT_EQ(clock_.pending_waits(), 0u);

  // The guard starts afresh: the next refusal is logged one by one.
  reject(11);
  EXPECT_EQ(records().back(), "rejected 11");
}

TEST_F(RejectedPeersTest, ARepeatedPeerIsCountedAndAQuietWindowIsNeverReported) {
  for (int i = 0; i < 5; ++i) {
    reject(7);
  }
  advance(600s);
  EXPECT_EQ(records(), (std::vector<std::string>{"rejected 7", "more 4/1"}));

  // Ten peers once each: nothing to report, and 600 s later a new window logs them again.
  auto quiet = std::make_shared<Rejections>();
  rejections_ = quiet;
  for (std::uint32_t peer = 1; peer <= 10; ++peer) {
    reject(peer);
  }
  advance(599s);
  reject(3);
  EXPECT_EQ(clock_.pending_waits(), 1u);
  advance(1s);
  EXPECT_EQ(records().back(), "more 1/1");
  advance(600s);
  reject(3);
  EXPECT_EQ(records().back(), "rejected 3");
}

TEST(Rejections, ACountingWindowLastsUntilItsReportAndRemembersAtMost4096Peers) {
  Rejections guard;
  const base::Clock::time_point start{};
  for (std::uint32_t peer = 0; peer < 10; ++peer) {
    EXPECT_EQ(guard.note_rejection(id_of(peer), start),
              RejectionVerdict{RejectionVerdict::LogPeer{}});
  }
  EXPECT_EQ(guard.note_rejection(id_of(10), start + 1s),
            (RejectionVerdict{RejectionVerdict::ReportAfter{599s}}));
  for (std::uint32_t peer = 11; peer < 5000; ++peer) {
    EXPECT_EQ(guard.note_rejection(id_of(peer), start + 2s),
              RejectionVerdict{RejectionVerdict::Nothing{}});
  }
  // Past its 600 seconds and still unreported: the refusal belongs to the same window.
  EXPECT_EQ(guard.note_rejection(id_of(1), start + 700s),
            RejectionVerdict{RejectionVerdict::Nothing{}});
  EXPECT_EQ(guard.take_rejection_window(), (RejectionCounts{4991, REJECTION_COUNTED_PEERS_LIMIT}));
  EXPECT_EQ(guard.take_rejection_window(), RejectionCounts{});
  EXPECT_EQ(guard.note_rejection(id_of(1), start + 701s),
            RejectionVerdict{RejectionVerdict::LogPeer{}});
}

} // namespace
} // namespace quorvel::agent
