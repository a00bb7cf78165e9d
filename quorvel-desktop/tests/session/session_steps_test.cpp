/*
 * Runs the steps that abandon a sign-in or leave a network against a NetworkSession on a temporary
 * state folder. A test puts the session in a phase through its shared state or writes the files of
 * a membership, calls a step and compares the next snapshot. Leaving also touches two places on
 * disk: the state folder and a separate store of authorities. No test runs the io_context, so the
 * checked effects come about within the step's own call.
 */
#include "quorvel/desktop/session/session_steps.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/keeper/https_authorities.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

// A session on a state folder without a node: these steps start no task that needs one.
class SessionStepsTest : public ::testing::Test {
protected:
  // Builds the session on first use, so a test can fill the state folder beforehand; later calls
  // return the same one. The repaint callback captures the fixture and must not be called after it
  // is gone.
  NetworkSession& session() {
    if (!session_) {
      SessionContext context{.state_folder = folder_.path(), .repaint = [this] {
                               ++repaints_;
                             }};
      session_ = std::make_unique<NetworkSession>(io_.get_executor(), std::move(context));
    }
    return *session_;
  }
  // Enters a phase without the step that would lead there, such as Connected with no connection
  // behind it.
  void set_phase(SessionPhase phase) { session().context().state->publish_phase(std::move(phase)); }

  asio::io_context io_;
  base::testing::TempFolder folder_;
  // Declared after io_ and folder_, so it is destroyed before the context whose executor it was
  // given.
  std::unique_ptr<NetworkSession> session_;
  int repaints_ = 0;
};

TEST_F(SessionStepsTest, StartingOverLeavesOnlyTheWaitsOfASignInAndAFailedJoin) {
  struct Case {
    const char* name;
    SessionPhase before;
    SessionPhase after;
  };
  // Connected, Joining and Reconnecting must survive, or starting over would throw away a link or
  // an attempt under way. The other three only wait for the user or show a failure.
  const Case cases[] = {
      {"connected", {SessionPhase::Connected{}}, {SessionPhase::Connected{}}},
      {"joining", {SessionPhase::Joining{}}, {SessionPhase::Joining{}}},
      {"reconnecting", {SessionPhase::Reconnecting{"lost"}}, {SessionPhase::Reconnecting{"lost"}}},
      {"sign-in prompt",
       {SessionPhase::SignInPrompt{"http://x", ""}},
       {SessionPhase::NotInNetwork{}}},
      {"e-mail code",
       {SessionPhase::EmailCode{"a@example.com", std::nullopt}},
       {SessionPhase::NotInNetwork{}}},
      {"join failed", {SessionPhase::JoinFailed{"refused"}}, {SessionPhase::NotInNetwork{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_phase(c.before);
    start_over(session());
    EXPECT_EQ(session().snapshot().phase, c.after);
  }
}

// The second address does not replace the first, the code is not taken up, and no session task is
// left running.
TEST_F(SessionStepsTest, WithoutAServiceTicketTheEmailStepsChangeNothing) {
  set_phase(SessionPhase{SessionPhase::EmailCode{"a@example.com", std::nullopt}});
  start_email_sign_in(session(), "b@example.com");
  submit_email_code(session(), "12345678");
  const SessionPhase waiting{SessionPhase::EmailCode{"a@example.com", std::nullopt}};
  EXPECT_EQ(session().snapshot().phase, waiting);
  EXPECT_FALSE(session().has_session_task());
}

TEST_F(SessionStepsTest, LeavingRemovesTheMembershipAndTheRulesAndTakesTheAuthoritiesOut) {
  // A control id that cannot be parsed must not keep a device from leaving.
  const mesh::Membership member{.control = "not a key", .network = "acme", .name = "laptop"};
  ASSERT_TRUE(mesh::save_control_toml(member, folder_.path()));
  base::testing::write_text(folder_.path() / SIGNED_RULES_FILE, "x");
  base::testing::TempFolder store;
  base::testing::write_text(store.path() / "acme-root.crt", "certificate");
  const std::array<std::string, 1> names{"acme-root.crt"};
  // Records in the state folder which files in the store belong to this network, so that leaving
  // can find them by name.
  ASSERT_TRUE(mesh::save_trusted_authorities(folder_.path(), names));
  // Taken before the step, so the check below measures a rise by one and not an absolute count.
  const std::uint64_t version = session().snapshot().devices_version;

  base::Result<void> left = leave_network_session(session(), {store.path(), ""});
  ASSERT_TRUE(left) << left.error().chain_text();
  const SessionState state = session().snapshot();
  EXPECT_EQ(state.phase, SessionPhase{SessionPhase::NotInNetwork{}});
  EXPECT_FALSE(state.network_name);
  EXPECT_EQ(state.devices_version, version + 1);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / mesh::MEMBERSHIP_FILE));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / SIGNED_RULES_FILE));
  EXPECT_FALSE(std::filesystem::exists(store.path() / "acme-root.crt"));
  EXPECT_TRUE(mesh::read_trusted_authorities(folder_.path()).empty());
  EXPECT_GE(repaints_, 1);
}

TEST_F(SessionStepsTest, LeavingEndsInNoNetworkAndSaysSoWhenTheStoreKeepsTheAuthorities) {
  const mesh::Membership member{.control = "not a key", .network = "acme", .name = "laptop"};
  ASSERT_TRUE(mesh::save_control_toml(member, folder_.path()));
  base::testing::TempFolder store;
  // A store whose update cannot run keeps what it holds.
  base::testing::write_text(store.path() / "acme-root.crt", "certificate");
  const std::array<std::string, 1> names{"acme-root.crt"};
  ASSERT_TRUE(mesh::save_trusted_authorities(folder_.path(), names));

  base::Result<void> left =
      leave_network_session(session(), {store.path(), "/nonexistent/update-store"});
  // The failure is reported but rolls nothing back: the phase is NotInNetwork and the membership
  // file is gone all the same.
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().chain_text().starts_with(
      "the network's authorities are still trusted on this computer: "))
      << left.error().chain_text();
  EXPECT_EQ(session().snapshot().phase, SessionPhase{SessionPhase::NotInNetwork{}});
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / mesh::MEMBERSHIP_FILE));
  // Recorded still, so that leaving again tries once more.
  EXPECT_EQ(mesh::read_trusted_authorities(folder_.path()).size(), 1u);
}

} // namespace
} // namespace quorvel::desktop
