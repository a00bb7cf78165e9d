/*
 * Checks what a session reports about itself, first at the start and then as events arrive. The
 * starting state is worked out from the membership and signed rules files in the state folder;
 * later changes are published to SharedSessionState and read back through snapshot. The order of
 * the calls matters, since later expectations, such as the device list version, rest on earlier
 * ones.
 */
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/mesh/node/membership.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quorvel::desktop {
namespace {

// Has the form of a control id that can be parsed, so a membership carrying it can resume; "not a
// key" plays the opposite part.
constexpr std::string_view CONTROL_HEX =
    "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

mesh::Membership membership(std::string control) {
  return {.control = std::move(control), .network = "acme", .name = "laptop"};
}

TEST(InitialSessionState, TheStateFolderDecidesWhereTheSessionStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> control_toml;
    bool signed_rules;
    SessionPhase phase;
    bool resumes;
    bool rules_file_present;
  };
  const std::string member = mesh::membership_toml(membership(std::string(CONTROL_HEX)));
  const std::string bad_id = mesh::membership_toml(membership("not a key"));
  // A damaged membership file counts as none, while one with a bad id still starts in Connecting
  // but yields no control id to resume with. In these cases rules_file_present is more than a
  // check that the file exists: it is set only outside a network, so the membership case expects
  // false although its signed rules are written.
  const Case cases[] = {
      {"empty folder", std::nullopt, false, {SessionPhase::NotInNetwork{}}, false, false},
      {"signed rules only", std::nullopt, true, {SessionPhase::NotInNetwork{}}, false, true},
      {"damaged membership", "control = [", true, {SessionPhase::NotInNetwork{}}, false, true},
      {"membership", member, true, {SessionPhase::Connecting{}}, true, false},
      {"membership with a bad id", bad_id, false, {SessionPhase::Connecting{}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    if (c.control_toml) {
      base::testing::write_text(folder.path() / mesh::MEMBERSHIP_FILE, *c.control_toml);
    }
    if (c.signed_rules) {
      base::testing::write_text(folder.path() / SIGNED_RULES_FILE, "x");
    }
    auto [state, control] = initial_session_state(folder.path());
    EXPECT_EQ(state.phase, c.phase);
    EXPECT_EQ(control.has_value(), c.resumes);
    EXPECT_EQ(state.rules_file_present, c.rules_file_present);
    EXPECT_EQ(state.devices_version, 0u);
    EXPECT_TRUE(state.devices.empty());
    if (c.resumes) {
      EXPECT_EQ(state.network_name, std::optional<std::string>("acme"));
      EXPECT_EQ(state.device_name, std::optional<std::string>("laptop"));
      EXPECT_EQ(state.control_id, control);
    } else {
      EXPECT_FALSE(state.control_id);
    }
  }
}

proto::Device device_named(std::string name) {
  proto::Device device;
  device.name = std::move(name);
  return device;
}

TEST(SharedSessionState, ConnectedCountsEveryDeviceListAndAnEndedMembershipKeepsItsNames) {
  base::testing::TempFolder folder;
  SharedSessionState shared(SessionState{});
  const crypto::EndpointId control{};
  shared.publish_connected("acme", {device_named("a")}, device_named("laptop"), control);
  // The arguments are the same as before: devices_version counts publications, not differences, so
  // it goes from 0 to 2.
  shared.publish_connected("acme", {device_named("a")}, device_named("laptop"), control);
  SessionState state = shared.snapshot();
  EXPECT_TRUE(state.phase.is_connected());
  EXPECT_EQ(state.devices_version, 2u);
  EXPECT_EQ(state.device_name, std::optional<std::string>("laptop"));
  // Gives the ended membership some ports to clear, or the check for that would pass on its own.
  shared.publish_allowed_ports({proto::PortGrant{{}, {{22, 22}}}});

  // The file must exist before the membership ends, as that call looks in the folder to note
  // whether rules were kept.
  base::testing::write_text(folder.path() / SIGNED_RULES_FILE, "x");
  shared.publish_membership_ended(folder.path());
  const base::Error lost("watch stream ended");
  // A lost watch can be reported after the membership has ended. This variant then leaves
  // MembershipEnded in place, while the plain publish_reconnecting further down replaces it.
  shared.publish_reconnecting_unless_ended(std::move(lost).context("lost"));
  state = shared.snapshot();
  EXPECT_EQ(state.phase, SessionPhase{SessionPhase::MembershipEnded{}});
  EXPECT_TRUE(state.devices.empty());
  EXPECT_FALSE(state.allowed_ports);
  EXPECT_TRUE(state.rules_file_present);
  EXPECT_EQ(state.network_name, std::optional<std::string>("acme"));
  EXPECT_EQ(state.this_device, std::optional<proto::Device>(device_named("laptop")));
  // The list was emptied without a new version; the reset after leaving does raise it, from 2 to
  // 3.
  EXPECT_EQ(state.devices_version, 2u);

  shared.publish_reconnecting(base::Error("watch stream ended").context("lost"));
  EXPECT_EQ(shared.snapshot().phase,
            SessionPhase{SessionPhase::Reconnecting{"lost: watch stream ended"}});

  shared.reset_after_leaving();
  state = shared.snapshot();
  EXPECT_EQ(state.phase, SessionPhase{SessionPhase::NotInNetwork{}});
  EXPECT_FALSE(state.network_name);
  EXPECT_FALSE(state.this_device);
  EXPECT_EQ(state.devices_version, 3u);
}

TEST(SharedSessionState, AFailedJoinNotesKeptRulesAndAnEmailCodeKeepsTheNetworkFields) {
  base::testing::TempFolder folder;
  SharedSessionState shared(SessionState{});
  shared.publish_connecting("acme", device_named("laptop"), crypto::EndpointId{});
  shared.publish_email_code(base::Error("wrong code"), " ada@example.com ");
  SessionState state = shared.snapshot();
  // The address keeps its surrounding blanks, and the error's text travels along in the phase.
  const SessionPhase code{SessionPhase::EmailCode{" ada@example.com ", std::string("wrong code")}};
  EXPECT_EQ(state.phase, code);
  EXPECT_EQ(state.network_name, std::optional<std::string>("acme"));

  base::testing::write_text(folder.path() / SIGNED_RULES_FILE, "x");
  shared.publish_join_failed(base::Error("refused").context("joining"), folder.path());
  state = shared.snapshot();
  // The context leads and the cause follows, so "refused" with the context "joining" reads
  // "joining: refused".
  EXPECT_EQ(state.phase, SessionPhase{SessionPhase::JoinFailed{"joining: refused"}});
  EXPECT_TRUE(state.rules_file_present);
}

} // namespace
} // namespace quorvel::desktop
