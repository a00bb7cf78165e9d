// An admin's decisions about the networks behind machines against a running `quorvel_control
// run`: approving, refusing, trying first and taking back, each in the words the app shows, in
// a network with signed rules and in one without.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/subnets/subnet_actions.h"

#include "quorvel/mesh/control_client/subnet_requests.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/proto/network_text.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using desktop::SubnetDecision;
using desktop::SubnetDecisionJob;
using proto::SubnetReply;
using proto::SubnetRequest;

// A test joins the devices with `office`, signs rules if it needs them, has machines `offer`
// networks and then calls `decide`. Offers come first because the decisions under test are about
// networks a machine has already offered.
class SubnetDecisionsOnNetwork : public MeshDevicesTest {
protected:
  // Ada's admin laptop of this process and the machines "nas" and "pi", all joined before any
  // rules are signed.
  struct Office {
    // The three pointers start null and `office` stores each join's result unchecked, so a test
    // asserts all of them before it dereferences one.
    MeshDevice* ada = nullptr;
    MeshDevice* nas = nullptr;
    MeshDevice* pi = nullptr;
  };
  Office office(const std::string& name) {
    Office made;
    // The network has to be created first: the two `key create` commands after it name it.
    // `value()` throws when a command gave no ticket, which ends the test there.
    made.ada =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    made.nas = join_device(command({"key", "create", name, "--agent"}).value(), device_info("nas"));
    made.pi = join_device(command({"key", "create", name, "--agent"}).value(), device_info("pi"));
    return made;
  }

  // An ASSERT leaves only this helper, not the test that called it, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void offer(const MeshDevice& machine, std::vector<proto::Subnet> networks) {
    auto offered = run(mesh::ask_subnet_service(*machine.node, machine.control,
                                                {SubnetRequest::Offer{std::move(networks)}}));
    ASSERT_TRUE(offered) << offered.error().chain_text();
    // A reply that arrived may still be of another kind, so its type is checked too.
    ASSERT_TRUE(std::holds_alternative<SubnetReply::Offered>(offered->value));
  }

  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // its exact words.
  std::string decide(const MeshDevice& admin, SubnetDecisionJob job) {
    auto outcome = run(desktop::decide_subnet(admin.asker(), std::move(job)));
    return outcome ? *outcome : "failed: " + outcome.error().chain_text();
  }

  // `number` is the id of an existing approval, passed for TryFirst and TakeBack. Approve and
  // Refuse leave it 0 and go by machine and network.
  static SubnetDecisionJob job(SubnetDecision decision, const MeshDevice& machine, std::string name,
                               const proto::Subnet& network, std::uint64_t number = 0) {
    return SubnetDecisionJob{decision, number, std::move(name), machine.id(), network};
  }

  static const proto::Subnet& office_lan() {
    static const proto::Subnet lan = proto::parse_network_text("192.168.1.0/24").value();
    return lan;
  }
  static const proto::Subnet& printer() {
    static const proto::Subnet one = proto::parse_network_text("10.0.0.5").value();
    return one;
  }
};

TEST_F(SubnetDecisionsOnNetwork, EachDecisionOfAnAdminIsMadeAndSaidInWords) {
  // The local variable hides the member function of the same name, hence `this->`.
  Office office = this->office("subnet-decisions");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  MeshDevice& ada = *office.ada;
  ASSERT_NO_FATAL_FAILURE(sign_rules("subnet-decisions", ada));
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).has_value());
  ASSERT_NO_FATAL_FAILURE(offer(*office.nas, {office_lan(), printer()}));
  // Both machines offer the same network, so the approvals differ only by machine and number.
  ASSERT_NO_FATAL_FAILURE(offer(*office.pi, {office_lan()}));

  EXPECT_EQ(decide(ada, job(SubnetDecision::Approve, *office.nas, "nas", office_lan())),
            "192.168.1.0/24 behind nas is approved");
  EXPECT_EQ(decide(ada, job(SubnetDecision::Approve, *office.pi, "pi", office_lan())),
            "192.168.1.0/24 behind pi is approved");
  EXPECT_EQ(decide(ada, job(SubnetDecision::Refuse, *office.nas, "nas", printer())),
            "10.0.0.5 behind nas is refused");

  auto shown = run(mesh::load_subnets_overview(ada.asker(), 20s));
  ASSERT_TRUE(shown) << shown.error().chain_text();
  EXPECT_TRUE(shown->signed_rules);
  ASSERT_EQ(shown->approved.size(), 2u);
  // Copies, because the later steps compare against them after the rules have changed. The order
  // is that of approving: nas, then pi.
  const mesh::Approval nas_approval = shown->approved[0];
  const mesh::Approval pi_approval = shown->approved[1];
  EXPECT_EQ(nas_approval.machine, office.nas->id());
  EXPECT_EQ(pi_approval.machine, office.pi->id());
  // A refused offer stays in the list with a flag. Matching needs both fields: nas offers two
  // networks, and pi offers one of the same two.
  const auto refused = std::ranges::find_if(shown->offers, [&](const proto::SubnetOffer& each) {
    return each.machine == office.nas->id() && each.subnet == printer();
  });
  ASSERT_NE(refused, shown->offers.end());
  EXPECT_TRUE(refused->refused);

  // The second machine with the network goes first, the first one after it.
  EXPECT_EQ(
      decide(ada, job(SubnetDecision::TryFirst, *office.pi, "pi", office_lan(), pi_approval.id)),
      "pi is tried first for 192.168.1.0/24");
  // The order of this list is the order of trying: {nas, pi} has become {pi, nas}, with each
  // approval otherwise unchanged.
  EXPECT_EQ(ada.keeper->known()->document.subnets.approved,
            (std::vector<mesh::Approval>{pi_approval, nas_approval}));

  EXPECT_EQ(
      decide(ada, job(SubnetDecision::TakeBack, *office.nas, "nas", office_lan(), nas_approval.id)),
      "192.168.1.0/24 behind nas cannot be used any more");
  // Read after the first take-back, so that repeating it with the same number must fail and leave
  // the version as it is.
  const std::uint64_t version = ada.newest();
  EXPECT_EQ(
      decide(ada, job(SubnetDecision::TakeBack, *office.nas, "nas", office_lan(), nas_approval.id)),
      "failed: there is no approved subnet with the number " + std::to_string(nas_approval.id));
  EXPECT_EQ(ada.newest(), version) << "a missing number made a version";
  EXPECT_EQ(ada.keeper->known()->document.subnets.approved,
            std::vector<mesh::Approval>{pi_approval});

  // A machine signs no rules: it may not decide.
  EXPECT_EQ(decide(*office.pi,
                   job(SubnetDecision::TakeBack, *office.pi, "pi", office_lan(), pi_approval.id)),
            "failed: only admin devices can do this");
}

TEST_F(SubnetDecisionsOnNetwork, WithoutSignedRulesOnlyARefusalIsMade) {
  Office office = this->office("subnet-plain");
  ASSERT_TRUE(office.ada && office.nas && office.pi);
  ASSERT_NO_FATAL_FAILURE(offer(*office.nas, {office_lan()}));
  const std::string needs_signed =
      "failed: subnets need signed rules, so that nobody but an admin can open a network: turn "
      "them on with `qv network trust on` or in the app";
  for (SubnetDecision decision :
       {SubnetDecision::Approve, SubnetDecision::TakeBack, SubnetDecision::TryFirst}) {
    SCOPED_TRACE(static_cast<int>(decision));
    // No approval numbered 1 exists, yet TakeBack and TryFirst give the signed-rules message, not
    // the one about a missing number: the lack of signed rules is reported first.
    EXPECT_EQ(decide(*office.ada, job(decision, *office.nas, "nas", office_lan(), 1)),
              needs_signed);
  }
  // A refusal opens nothing, so it works without signed rules, and the overview below shows that
  // it was kept.
  EXPECT_EQ(decide(*office.ada, job(SubnetDecision::Refuse, *office.nas, "nas", office_lan())),
            "192.168.1.0/24 behind nas is refused");
  auto shown = run(mesh::load_subnets_overview(office.ada->asker(), 20s));
  ASSERT_TRUE(shown) << shown.error().chain_text();
  EXPECT_FALSE(shown->signed_rules);
  ASSERT_EQ(shown->offers.size(), 1u);
  EXPECT_TRUE(shown->offers[0].refused);
}

} // namespace
} // namespace quorvel::control::e2e
