/*
 * Drives the console calls of a device against a scripted control plane: reading activity pages,
 * asking for the console's state and closing it. A test first calls start_control() with the
 * protocols served and the first answer, then replaces *behaviour_ to script the next one. seen_
 * records the connections and request bodies that arrived, which lets the tests tell a reused
 * connection from a new one. The page tests keep one session across calls, while the state and
 * closing tests pass node and address to each call.
 */
#include "quorvel/mesh/website/console_session.h"
#include "quorvel/mesh/website/website_console.h"

#include "quorvel/mesh/control_client/control_refused.h"

#include "quorvel/proto/protocol_ids.h"

#include "../control_client/control_plane_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;
using proto::ConsoleReply;
using testing::answering;
using testing::Behaviour;
using testing::Reaction;

std::string console() {
  return std::string(proto::CONSOLE_PROTOCOL);
}

// The session is a member, so the connection it opens for one page is there for the next page of
// the same test.
class ConsoleSessionTest : public testing::ControlPlaneDoubleTest {
protected:
  // Hands out the read without running it, so that a test can run it together with a moving clock;
  // page_now() runs it straight to its end.
  boost::asio::awaitable<base::Result<proto::AuditPage>> page() {
    return read_activity_page(session_, proto::AuditQuery{});
  }
  base::Result<proto::AuditPage> page_now() { return *transport::testing::run(io_, page()); }

  // The number serves as a mark that tells one scripted page from another.
  static ConsoleReply activity(std::uint64_t next) {
    proto::AuditPage page;
    page.next = next;
    return ConsoleReply{page};
  }

  // Built before the test body runs, and so before start_control(). That is why each test sets
  // session_.control to address_ once the control plane has started.
  ConsoleSession session_ = ConsoleSession::start(node_, address_, proto::ConsoleKey{7}, true, 20s);
};

// Two pages travel over one connection. Then the control plane falls silent, the read fails after
// the session's 20 seconds, and the next page opens a second connection.
TEST_F(ConsoleSessionTest, PagesShareOneConnectionUntilOneTimesOut) {
  start_control({console()}, answering(activity(1)));
  session_.control = address_;
  ASSERT_TRUE(page_now());
  base::Result<proto::AuditPage> second = page_now();
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(second->next, 1u);
  EXPECT_EQ(seen_->connections.size(), 1u);
  // Index 1 is the request for the second page; it must still carry the key and the automatic mark
  // the session was started with.
  auto request = proto::decode<proto::ConsoleRequest>(seen_->bodies.at(1));
  ASSERT_TRUE(request);
  const auto& ask = std::get<proto::ConsoleRequest::Ask>(request->value);
  EXPECT_EQ(ask.session, proto::ConsoleKey{7});
  EXPECT_TRUE(ask.automatic);

  *behaviour_ = Behaviour{Reaction::Silent, {}};
  // The two steps add up to exactly the 20 seconds the session allows, with the last millisecond
  // on its own, so the limit is met to the millisecond.
  auto late = transport::testing::run(io_, let_time_pass(page(), true, {20s - 1ms, 1ms}));
  ASSERT_TRUE(late && late->second);
  EXPECT_EQ(late->first, (std::vector<bool>{false, false}));
  ASSERT_FALSE(*late->second);
  EXPECT_EQ(late->second->error().chain_text(), "the control plane does not answer");
  auto reason = control_side_close();
  ASSERT_TRUE(reason);
  // The session closes the timed out connection itself, and the control plane sees code 0 with
  // this reason.
  EXPECT_EQ(reason->code, 0u);
  EXPECT_EQ(reason->reason, "again");

  *behaviour_ = answering(activity(2));
  base::Result<proto::AuditPage> fresh = page_now();
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_EQ(fresh->next, 2u);
  EXPECT_EQ(seen_->connections.size(), 2u);
}

// Here the control plane does answer, though not with a page. Each reply becomes an error, but
// unlike after a timeout the connection stays in use, so the count is still 1 after three reads.
TEST_F(ConsoleSessionTest, AnswersOtherThanAPageFailAndKeepTheConnection) {
  start_control({console()}, answering(ConsoleReply{ConsoleReply::Closed{}}));
  session_.control = address_;
  base::Result<proto::AuditPage> locked = page_now();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().chain_text(), "the console is locked");

  *behaviour_ = answering(ConsoleReply{
      ConsoleReply::Refused{proto::ControlErrorCode::Forbidden, "only admin devices can do this"}});
  base::Result<proto::AuditPage> refused = page_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "only admin devices can do this");
  // The refusal's code stays with the error, so a caller can tell a forbidden request apart
  // without comparing texts.
  EXPECT_EQ(control_refusal_code(refused.error()), proto::ControlErrorCode::Forbidden);

  *behaviour_ = answering(ConsoleReply{ConsoleReply::Done{}});
  base::Result<proto::AuditPage> other = page_now();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain_text(), "unexpected response: Done");
  EXPECT_EQ(seen_->connections.size(), 1u);
}

TEST_F(ConsoleSessionTest, AFailedConnectionSaysSoWithItsCause) {
  // The control plane serves another protocol only, so the handshake fails.
  start_control({std::string(proto::CONTROL_PROTOCOL)});
  session_.control = address_;
  base::Result<proto::AuditPage> failed = page_now();
  ASSERT_FALSE(failed);
  // message() gives the outermost text alone and chain_text() adds the causes. Just the beginning
  // of the chain is compared, as the rest is the handshake's own wording.
  EXPECT_EQ(failed.error().message(), "connecting to the control plane");
  EXPECT_TRUE(failed.error().chain_text().starts_with("connecting to the control plane: "));
}

} // namespace
} // namespace quorvel::mesh

namespace quorvel::mesh {
namespace {

class ConsoleStateTest : public testing::ControlPlaneDoubleTest {
protected:
  base::Result<ConsoleState> state() {
    return *transport::testing::run(io_, ask_console_state(node_, address_, 20s));
  }
};

// The site sent by the control plane goes through the same normal form as a typed address. One
// that is not allowed fails the whole call, even though the rest of the reply could be read.
TEST_F(ConsoleStateTest, TheSiteComesInItsNormalFormOrNotAtAll) {
  proto::OpenConsole open;
  // A mark to recognise: the same number has to come back in got->open.
  open.since_ms = 5;
  start_control({console()}, answering(ConsoleReply{
                                 ConsoleReply::State{" HTTPS://Console.Example:8443/// ", open}}));
  base::Result<ConsoleState> got = state();
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->site, "https://console.example:8443");
  ASSERT_TRUE(got->open);
  EXPECT_EQ(got->open->since_ms, 5u);

  *behaviour_ = answering(ConsoleReply{ConsoleReply::State{"", std::nullopt}});
  got = state();
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->site, std::nullopt);
  EXPECT_EQ(got->open, std::nullopt);

  *behaviour_ =
      answering(ConsoleReply{ConsoleReply::State{"http://console.example", std::nullopt}});
  got = state();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "\"http://console.example\" is not the address of a website: "
                                   "without https:// only 127.0.0.1 is allowed");
}

// Done is the one reply that counts as success. Refused, Closed and State each turn into an error
// with its own text.
TEST_F(ConsoleStateTest, ClosingTheConsoleTakesOnlyDoneAndARefusalIsItsText) {
  start_control({console()}, answering(ConsoleReply{ConsoleReply::Done{}}));
  EXPECT_TRUE(*transport::testing::run(io_, close_website_console(node_, address_, 20s)));
  // The first recorded body must be a Close request, which shows that the success came from asking
  // for the right thing.
  EXPECT_TRUE(std::holds_alternative<proto::ConsoleRequest::Close>(
      proto::decode<proto::ConsoleRequest>(seen_->bodies.at(0))->value));

  *behaviour_ = answering(ConsoleReply{
      ConsoleReply::Refused{proto::ControlErrorCode::Forbidden, "only admin devices can do this"}});
  base::Result<void> refused =
      *transport::testing::run(io_, close_website_console(node_, address_, 20s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only admin devices can do this");

  *behaviour_ = answering(ConsoleReply{ConsoleReply::Closed{}});
  refused = *transport::testing::run(io_, close_website_console(node_, address_, 20s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the console is locked");

  *behaviour_ = answering(ConsoleReply{ConsoleReply::State{"", std::nullopt}});
  refused = *transport::testing::run(io_, close_website_console(node_, address_, 20s));
  ASSERT_FALSE(refused);
  // An unexpected reply is shown with its contents, so a State appears here with its two fields.
  EXPECT_EQ(refused.error().message(), "unexpected response: State { \"\", None }");
}

} // namespace
} // namespace quorvel::mesh
