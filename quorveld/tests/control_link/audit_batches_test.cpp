#include "quorvel/agent/control_link/audit_batches.h"

#include "../audit_fixture.h"

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

class AuditBatchesTest : public ::testing::Test {
protected:
  void SetUp() override {
    log_ = *open_audit_log(folder_.path() / AUDIT_LOG_FILE, testing::machine_key(), clock_);
    for (int i = 0; i < 600; ++i) {
      log_->append(std::nullopt, testing::control("r"));
    }
  }

  // Runs `send_audit_batches` to its end with an upload that records every batch and fails
  // from the `fail_at`-th write on.
  base::Result<void> send(ShipCursor& cursor, std::optional<std::size_t> fail_at = std::nullopt) {
    asio::io_context io;
    std::optional<base::Result<void>> result;
    LinkUpload upload =
        [this,
         fail_at](const proto::ControlWatchUpload& frame) -> asio::awaitable<base::Result<void>> {
      if (fail_at && batches_.size() + 1 >= *fail_at) {
        co_return base::Error("stream reset", base::ErrorKind::ConnectionReset);
      }
      std::vector<std::uint64_t> seqs;
      for (const auto& record : std::get<proto::ControlWatchUpload::Audit>(frame.value).records) {
        seqs.push_back(record.record.seq);
      }
      batches_.push_back(std::move(seqs));
      co_return base::ok();
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await send_audit_batches(upload, *log_, cursor);
        },
        asio::detached);
    io.run();
    return std::move(result.value());
  }

  base::testing::TempFolder folder_;
  testing::SettableClock clock_;
  std::shared_ptr<Audit> log_;
  std::vector<std::vector<std::uint64_t>> batches_;
};

TEST_F(AuditBatchesTest, SixHundredRecordsGoInThreeBatchesInOrder) {
  ShipCursor cursor = ship_cursor_of(log_->log_id(), 0);
  EXPECT_EQ(cursor.seq, 0u);
  ASSERT_TRUE(send(cursor));
  ASSERT_EQ(batches_.size(), 3u);
  EXPECT_EQ(batches_[0].size(), 256u);
  EXPECT_EQ(batches_[1].size(), 256u);
  EXPECT_EQ(batches_[2].size(), 88u);
  EXPECT_EQ(batches_[0].front(), 1u);
  EXPECT_EQ(batches_[1].front(), 257u);
  EXPECT_EQ(batches_[2].back(), 600u);
  EXPECT_EQ(cursor, (ShipCursor{log_->log_id(), 600}));

  // At the end of the log nothing is sent.
  batches_.clear();
  ASSERT_TRUE(send(cursor));
  EXPECT_TRUE(batches_.empty());
}

TEST_F(AuditBatchesTest, FailedSecondBatchLeavesTheCursorAfterTheFirst) {
  ShipCursor cursor = ship_cursor_of(log_->log_id(), 101);
  EXPECT_EQ(cursor.seq, 100u);
  auto sent = send(cursor, 2);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain_text(), "sending audit records: stream reset");
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0].front(), 101u);
  EXPECT_EQ(cursor, (ShipCursor{log_->log_id(), 356}));
}

TEST_F(AuditBatchesTest, CursorOfAnotherLogSendsTheWholeLog) {
  ShipCursor cursor{log_->log_id() ^ 1, 599};
  ASSERT_TRUE(send(cursor));
  ASSERT_FALSE(batches_.empty());
  EXPECT_EQ(batches_[0].front(), 1u);
  EXPECT_EQ(cursor, (ShipCursor{log_->log_id(), 600}));
}

} // namespace
} // namespace quorvel::agent
