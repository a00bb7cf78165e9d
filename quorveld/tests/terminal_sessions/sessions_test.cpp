#include "quorvel/agent/terminal_sessions/sessions.h"

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

crypto::EndpointId session_owner(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[31] = n;
  return crypto::EndpointId(bytes);
}

const crypto::EndpointId ALICE = session_owner(1);
const crypto::EndpointId BOB = session_owner(2);
const crypto::EndpointId CAROL = session_owner(3);

// Counts what the session asked of its program.
class FakeTerminal final : public SessionTerminal {
public:
  void kill() override { ++kills; }
  void close_input() override { input_open = false; }
  void resize(std::uint16_t cols, std::uint16_t rows) override { sizes.push_back({cols, rows}); }
  boost::asio::awaitable<base::Result<void>> write_input(base::Bytes keys) override {
    typed.insert(typed.end(), keys.begin(), keys.end());
    co_return base::Result<void>{};
  }

  int kills = 0;
  bool input_open = true;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  base::Bytes typed;
};

class SessionsTest : public ::testing::Test {
protected:
  std::shared_ptr<Session> open(const crypto::EndpointId& owner, std::uint8_t id_byte,
                                std::shared_ptr<FakeTerminal> terminal = nullptr) {
    SessionId id{};
    id[0] = id_byte;
    auto session = std::make_shared<Session>(
        id, owner, "bash", terminal ? terminal : std::make_shared<FakeTerminal>(), clock_.now());
    EXPECT_TRUE(sessions_->enter_session(session));
    return session;
  }

  std::vector<proto::AuditEvent::ShellEnd> shell_ends() const {
    return audit_->with_state([](const Audit::State& state) {
      std::vector<proto::AuditEvent::ShellEnd> out;
      for (const RecentRecord& entry : state.recent.records) {
        if (const auto* end =
                std::get_if<proto::AuditEvent::ShellEnd>(&entry.record.record.event.value)) {
          out.push_back(*end);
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
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>(300s, clock_);
};

TEST_F(SessionsTest, KeptOutputIsTheNewestMebibyteWithAbsolutePositions) {
  auto session = open(ALICE, 1);
  const base::Bytes mebibyte(KEPT_OUTPUT_LIMIT, 'x');
  for (int i = 0; i < 3; ++i) {
    session->append_output(mebibyte);
  }
  session->append_output(base::Bytes{'e', 'n', 'd'});
  EXPECT_EQ(session->output_window(),
            (OutputWindow{2 * KEPT_OUTPUT_LIMIT + 3, 3 * KEPT_OUTPUT_LIMIT + 3}));

  struct Case {
    std::string name;
    std::uint64_t asked;
    std::uint64_t position;
    std::size_t count;
  };
  const std::uint64_t end = 3 * KEPT_OUTPUT_LIMIT + 3;
  for (const Case& c : std::vector<Case>{
           {"before the window", 0, 2 * KEPT_OUTPUT_LIMIT + 3, 65536},
           {"inside", end - 10, end - 10, 10},
           {"beyond the end", end + 100, end, 0},
       }) {
    SCOPED_TRACE(c.name);
    SessionOutput out = session->take_output(c.asked, 65536);
    EXPECT_EQ(out.position, c.position);
    EXPECT_EQ(out.bytes.size(), c.count);
    EXPECT_FALSE(out.exit);
  }
  EXPECT_EQ(session->take_output(end - 3, 65536).bytes, (base::Bytes{'e', 'n', 'd'}));

  session->set_exit(SessionExit{3});
  session->set_exit(SessionExit{});
  EXPECT_EQ(session->take_output(end, 65536).exit, SessionExit{3});
}

// The reader of a session with a stream attached waits rather than drop output the stream has
// not taken; what lets it go on: the stream taking output, detaching, the stop.
TEST_F(SessionsTest, OutputTheAttachedStreamHasNotTakenIsNeverDropped) {
  struct Case {
    std::string name;
    std::function<void(Session&, std::uint64_t attachment)> release;
  };
  for (const Case& c :
       std::vector<Case>{{"the stream takes output",
                          [](Session& session, std::uint64_t) {
                            (void)session.take_output(0, 65536);
                          }},
                         {"the stream detaches",
                          [this](Session& session, std::uint64_t attachment) {
                            session.detach_session(attachment, clock_.now());
                          }},
                         {"the session is stopped", [](Session& session, std::uint64_t) {
                            session.stop_shell_session();
                          }}}) {
    SCOPED_TRACE(c.name);
    auto session = open(ALICE, 1);
    // Detached, the newest output is kept as it comes.
    session->append_output(base::Bytes(KEPT_OUTPUT_LIMIT, 'a'));
    session->wait_for_room(4096);
    const std::uint64_t attachment = session->attach_session();
    (void)session->take_output(0, 0);
    // The stream has taken nothing yet: the full window leaves no room for more.
    session->append_output(base::Bytes(4096, 'b'));
    EXPECT_EQ(session->output_window().start, 4096U);
    auto waiting = std::async(std::launch::async, [&session] { session->wait_for_room(1); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    c.release(*session, attachment);
    // Bounded only so that a reader that never goes on fails instead of hanging.
    EXPECT_EQ(waiting.wait_for(30s), std::future_status::ready);
  }
}

TEST_F(SessionsTest, OnlyTheLatestAttachmentMayDetach) {
  auto session = open(ALICE, 1);
  const auto version = session->changes().current().version;
  const std::uint64_t first = session->attach_session();
  EXPECT_GT(session->changes().current().version, version);
  const std::uint64_t second = session->attach_session();
  EXPECT_EQ(second, first + 1);

  session->detach_session(first, clock_.now());
  EXPECT_TRUE(session->is_attached());
  session->detach_session(second, clock_.now());
  EXPECT_FALSE(session->is_attached());
  EXPECT_FALSE(session->is_expired(clock_.now() + 299s, 300s));
  EXPECT_TRUE(session->is_expired(clock_.now() + 300s, 300s));
}

TEST_F(SessionsTest, TheTableAnswersOwnersOnlyAndHoldsSixtyFour) {
  auto terminal = std::make_shared<FakeTerminal>();
  auto alices = open(ALICE, 1, terminal);
  EXPECT_EQ(sessions_->find_session_of_peer(alices->id(), ALICE), alices);
  EXPECT_EQ(sessions_->find_session_of_peer(alices->id(), BOB), nullptr);
  EXPECT_EQ(sessions_->find_session_of_peer(SessionId{9}, ALICE), nullptr);

  // Bob's half, then Carol's up to the table's limit.
  for (std::uint8_t i = 2; i <= MAX_SESSIONS; ++i) {
    open(i <= MAX_SESSIONS_PER_PEER + 1 ? BOB : CAROL, i);
  }
  EXPECT_EQ(sessions_->check_room_for(ALICE).error().chain_text(), "session limit reached (64)");
  SessionId extra{200};
  auto refused = sessions_->enter_session(
      std::make_shared<Session>(extra, ALICE, "bash", nullptr, clock_.now()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "session limit reached (64)");

  EXPECT_EQ(sessions_->stop_sessions_of_peer(BOB), MAX_SESSIONS_PER_PEER);
  EXPECT_EQ(sessions_->stop_sessions_of_peer(BOB), 0u);
  EXPECT_EQ(sessions_->stop_sessions_of_peer(CAROL), MAX_SESSIONS - MAX_SESSIONS_PER_PEER - 1);
  EXPECT_EQ(sessions_->size(), 1u);

  // Stopping ends the program and the input once, however often it is asked.
  sessions_->remove_session(alices->id());
  alices->stop_shell_session();
  EXPECT_EQ(terminal->kills, 1);
  EXPECT_FALSE(terminal->input_open);
  EXPECT_EQ(sessions_->size(), 0u);
}

TEST_F(SessionsTest, OnePeerHoldsAtMostHalfTheTable) {
  for (std::uint8_t i = 1; i <= MAX_SESSIONS_PER_PEER; ++i) {
    open(ALICE, i);
  }
  const std::string refused_text = "this device's session limit reached (32)";
  EXPECT_EQ(sessions_->check_room_for(ALICE).error().chain_text(), refused_text);
  auto refused = sessions_->enter_session(
      std::make_shared<Session>(SessionId{200}, ALICE, "bash", nullptr, clock_.now()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), refused_text);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::Busy);
  // A session entered again under its own id takes no new place.
  SessionId first{};
  first[0] = 1;
  EXPECT_TRUE(sessions_->enter_session(
      std::make_shared<Session>(first, ALICE, "bash", nullptr, clock_.now())));
  EXPECT_TRUE(sessions_->check_room_for(BOB));
  open(BOB, 201);
  EXPECT_EQ(sessions_->size(), MAX_SESSIONS_PER_PEER + 1);
}

TEST(SessionReaper, PeriodIsAQuarterOfTheGraceWithinBounds) {
  EXPECT_EQ(session_reaper_period(0s), 100ms);
  EXPECT_EQ(session_reaper_period(2s), 500ms);
  EXPECT_EQ(session_reaper_period(300s), 10s);
}

TEST_F(SessionsTest, TheReaperEndsSessionsDetachedForTheGrace) {
  auto never_attached = open(ALICE, 1);
  auto reattached = open(ALICE, 2);
  auto running = open(BOB, 3);
  reattached->detach_session(reattached->attach_session(), clock_.now());
  running->attach_session();

  start_session_reaper(sessions_, audit_, io_.get_executor());
  io_.restart();
  io_.poll();
  advance(200s);
  // Re-attached and detached again: its grace starts afresh.
  reattached->detach_session(reattached->attach_session(), clock_.now());
  never_attached->set_exit(SessionExit{0});
  advance(100s);
  ASSERT_EQ(shell_ends().size(), 1u);
  EXPECT_EQ(shell_ends()[0].session, "01000000000000000000000000000000");
  EXPECT_EQ(shell_ends()[0].reason, "expired");
  EXPECT_EQ(sessions_->size(), 2u);

  // Detached at 200 s of a 300 s grace, seen by the tick at or after 500 s.
  advance(190s);
  EXPECT_EQ(sessions_->size(), 2u);
  advance(10s);
  EXPECT_EQ(sessions_->size(), 1u);
  EXPECT_EQ(sessions_->find_session_of_peer(running->id(), BOB), running);

  // The reaper ends with the table.
  sessions_.reset();
  advance(10s);
  EXPECT_EQ(clock_.pending_waits(), 0u);
}

} // namespace
} // namespace quorvel::agent
