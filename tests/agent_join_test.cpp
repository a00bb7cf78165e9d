// `quorveld join` and `quorveld trust` as a person runs them against a running
// `quorvel_control run`: what the commands print, what the join leaves in the state folder (the
// signed rules too, with a ticket from an admin's device), and the sign-in tickets it refuses
// without writing anything.

#include "agent_program.h"
#include "mesh_devices_fixture.h"

#include "quorvel/agent/membership/join.h"
#include "quorvel/agent/program/trust_command.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_ticket.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/crypto/random.h"

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

class AgentJoinTest : public MeshDevicesTest {
protected:
  // GoogleTest builds a new fixture object for each test, so no test sees a membership that
  // another one wrote. Within a test the folder is shared: `trust` reads what the earlier `join`
  // left there.
  base::testing::TempFolder machine_;
};

TEST_F(AgentJoinTest, AMachineJoinsWithATicketAndSaysWhereItBelongs) {
  ASSERT_TRUE(command({"network", "create", "agent-join"}));
  const std::optional<std::string> ticket = command({"key", "create", "agent-join", "--agent"});
  ASSERT_TRUE(ticket);
  const std::string network = network_id("agent-join");

  // The ticket is passed with two leading spaces and a trailing newline, so the test also requires
  // `join` to accept whitespace around it.
  const AgentRan joined = run_agent_command(machine_.path(), {"join", "  " + *ticket + "\n"});
  // Comparing with an optional holding 0 fails both for another exit status and for no status at
  // all; standard error is printed as the reason.
  ASSERT_EQ(joined.status, std::optional<int>(0)) << joined.err;
  // "nas" is the default `name` of run_agent_command, which hands it over in QUORVEL_DEVICE_NAME.
  // Only the start and the end of the output are fixed here, so lines between them may change
  // freely.
  EXPECT_TRUE(joined.out.starts_with(fmt::format("joined network {} as nas\n", network)))
      << joined.out;
  EXPECT_TRUE(joined.out.ends_with("start the agent with `quorveld run`, or keep it running with "
                                   "`quorveld service install` (restart a running agent to "
                                   "apply)\n"))
      << joined.out;
  auto membership = mesh::load_control_toml(machine_.path());
  // Two layers are checked: that loading succeeded, and that it found a membership. The lines
  // below dereference both.
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->network, network);
  EXPECT_EQ((*membership)->name, "nas");
  EXPECT_EQ((*membership)->control, *command({"id"}));
  EXPECT_FALSE((*membership)->control_addrs.relays.empty());

  // The network's rules are not signed: the machine believes its control plane.
  const AgentRan status = run_agent_command(machine_.path(), {"trust"});
  ASSERT_EQ(status.status, std::optional<int>(0)) << status.err;
  // The whole output is compared, so any line added to `trust` or reworded there has to be changed
  // here too.
  EXPECT_EQ(status.out, fmt::format("network: {} (as nas)\n{}\ntrusted peers of this machine "
                                    "alone: 0\n",
                                    network, agent::TRUST_NOT_SIGNED_LINE));
}

TEST_F(AgentJoinTest, WithAnAdminsTicketTheMachineKeepsTheSignedRulesAndShowsWhoSignsThem) {
  // What `network create --admin` prints goes straight into join_device. The device name given
  // here, "laptop", comes back at the end of the test in the "signed by" line.
  MeshDevice* ada = join_device(
      command({"network", "create", "agent-signed", "--admin", "ada@example.com"}).value(),
      device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  // A fatal assertion inside a helper only leaves that helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(sign_rules("agent-signed", *ada));
  auto current = run(mesh::ensure_rules_current(ada->asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  // The admin's device invites a machine into the rules and makes the ticket that pins them.
  proto::Bytes32 secret;
  // The same secret goes into the invite and later into the ticket, so it has to stay unchanged
  // between the two steps.
  crypto::random_bytes(secret);
  const mesh::InviteRequest invite{std::nullopt, proto::DeviceKind::Agent,
                                   proto::MemberRole::Member, false, 600};
  // The lambda holds `invite` and `secret` by reference. Both are locals of the test and outlive
  // the run of the change below.
  std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> inviting =
      [&](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
    // Only the failure matters here: the success value is dropped, and the draft's number is
    // returned instead.
    auto until = mesh::add_invite_to_draft(draft, invite, secret);
    if (!until) {
      return std::move(until.error());
    }
    return draft.number;
  };
  auto invited = run(mesh::run_signed_change(ada->asker(), 20s, std::move(inviting)));
  ASSERT_TRUE(invited && *invited) << (invited ? "not signed" : invited.error().chain_text());
  auto ticket = run(mesh::make_join_ticket(ada->asker(), secret, 20s));
  ASSERT_TRUE(ticket) << ticket.error().chain_text();

  const AgentRan joined =
      run_agent_command(machine_.path(), {"join", mesh::encode_join_ticket(*ticket).value()});
  ASSERT_EQ(joined.status, std::optional<int>(0)) << joined.err;
  EXPECT_TRUE(fs::exists(machine_.path() / mesh::MEMBERSHIP_FILE));
  EXPECT_TRUE(fs::exists(machine_.path() / mesh::RULES_LOG_FILE_NAME));

  // The fingerprint is the one the admin's device shows for the same version.
  const std::shared_ptr<const mesh::Known> rules = ada->keeper->known();
  // `rules` stays in a local variable so that this reference into it remains valid until the
  // expected text is built.
  const proto::Header& newest = rules->newest().header;
  const AgentRan status = run_agent_command(machine_.path(), {"trust"});
  ASSERT_EQ(status.status, std::optional<int>(0)) << status.err;
  // The expected version, fingerprint and recovery answer come from the admin's keeper, not from
  // the machine's folder, so equal text means both sides hold matching rules.
  EXPECT_EQ(status.out,
            fmt::format("network: {} (as nas)\nrules: signed, version {}\nfingerprint: {}\n"
                        "signed by: laptop\nrecovery code: {}\ntrusted peers of this machine "
                        "alone: 0\n",
                        network_id("agent-signed"), newest.number,
                        mesh::format_check_code(mesh::signers_fingerprint(newest)),
                        newest.recovery ? "yes" : "no"));
}

TEST_F(AgentJoinTest, SignInTicketsAndUnknownKeysAreRefusedAndLeaveNoMembership) {
  ASSERT_TRUE(command({"network", "create", "agent-refused"}));
  const std::optional<std::string> ticket = command({"key", "create", "agent-refused", "--agent"});
  ASSERT_TRUE(ticket);
  // A working ticket serves as the template. Each case replaces only its key, so the other fields
  // cannot be what causes a refusal.
  auto parts = mesh::decode_join_ticket(*ticket);
  ASSERT_TRUE(parts) << parts.error().chain_text();
  struct Case {
    const char* name;
    std::string key;
    // The start of the error's first line.
    std::string error;
  };
  // The first two cases demand the agent's own refusal text directly after "Error: ". The third
  // has an empty text, so for it the check below comes down to the prefix "Error: " alone.
  const std::vector<Case> cases = {
      {"e-mail sign-in", "qvm-email", std::string(agent::EMAIL_TICKET_REFUSED)},
      {"people's sign-in", "qvl-" + network_id("agent-refused"),
       std::string(agent::PEOPLE_TICKET_REFUSED)},
      {"a key the control plane does not know",
       "qvk-000000000000000000000000000000000000000000000000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the decoded original unchanged.
    proto::JoinTicket sign_in = *parts;
    sign_in.key = c.key;
    const std::string text = mesh::encode_join_ticket(sign_in).value();
    const AgentRan refused = run_agent_command(machine_.path(), {"join", text});
    EXPECT_EQ(refused.status, std::optional<int>(1));
    EXPECT_TRUE(refused.err.starts_with("Error: " + c.error)) << refused.err;
    // All cases share one folder, so looking after each run ties a leftover file to the case that
    // wrote it.
    EXPECT_FALSE(fs::exists(machine_.path() / mesh::MEMBERSHIP_FILE));
    EXPECT_FALSE(fs::exists(machine_.path() / mesh::RULES_LOG_FILE_NAME));
  }
}

} // namespace
} // namespace quorvel::control::e2e
