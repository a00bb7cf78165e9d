// The lists that a device's pages show (devices, people, join keys, access rules), asked of a
// running `quorvel_control run` by a device on a node of its own, in a network without signed
// rules and in one whose rules an admin's device signs.

#include "control_plane_fixture.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/base/clock.h"

#include <boost/asio/thread_pool.hpp>

namespace quorvel::control::e2e {
namespace {

constexpr std::chrono::seconds LIMIT = Member::LIMIT;

class NetworkListsTest : public MembersTest {
protected:
  // What the control plane itself answers `request`, as the member asks it.
  template <class Answer> Answer control_answer(const Member& member, Request request) {
    auto reply = run(mesh::request_once(member.node, member.control, LIMIT, std::move(request)));
    auto answer = reply ? mesh::reply_of_kind<Answer>(std::move(*reply))
                        : base::Result<Answer>(std::move(reply.error()));
    if (!answer) {
      ADD_FAILURE() << answer.error().chain_text();
      throw std::runtime_error("the control plane did not answer");
    }
    return std::move(*answer);
  }
};

const proto::Device* named(const std::vector<proto::Device>& devices, std::string_view name) {
  for (const proto::Device& device : devices) {
    if (device.name == name) {
      return &device;
    }
  }
  return nullptr;
}

TEST_F(NetworkListsTest, WithoutSignedRulesEveryListIsTheControlPlanes) {
  Member* admin = joined_network_with_admin_laptop("lists-plain");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> machine = command({"key", "create", "lists-plain", "--agent"});
  ASSERT_TRUE(machine);
  ASSERT_NE(enrolled(*machine, device_info("nas")), nullptr);
  // An open key, so that the list of keys says something.
  ASSERT_TRUE(command({"key", "create", "lists-plain", "--reusable"}));

  auto devices = run(mesh::list_network_devices(admin->asker(), LIMIT));
  ASSERT_TRUE(devices) << devices.error().chain_text();
  // Unchanged and in the control plane's order: nothing waits, rights as it gives them.
  EXPECT_EQ(*devices, control_answer<Reply::Devices>(*admin, {Request::ListDevices{}}).devices);
  ASSERT_NE(named(*devices, "nas"), nullptr);
  EXPECT_NE(named(*devices, "nas")->access, std::nullopt);

  auto people = run(mesh::list_people_for_view(admin->asker(), LIMIT));
  ASSERT_TRUE(people) << people.error().chain_text();
  EXPECT_EQ(*people, control_answer<Reply::Users>(*admin, {Request::ListUsers{}}).users);
  auto keys = run(mesh::list_join_keys_for_view(admin->asker(), LIMIT));
  ASSERT_TRUE(keys) << keys.error().chain_text();
  EXPECT_EQ(*keys, control_answer<Reply::Keys>(*admin, {Request::ListKeys{}}).keys);
  EXPECT_FALSE(keys->empty());
  auto rules = run(mesh::list_access_rules_for_view(admin->asker(), LIMIT));
  ASSERT_TRUE(rules) << rules.error().chain_text();
  EXPECT_EQ(*rules, control_answer<Reply::Rules>(*admin, {Request::ListRules{}}).rules);

  // Nothing about signed rules was taken in.
  EXPECT_FALSE(admin->keeper->state()->holds_anything());
}

TEST_F(NetworkListsTest, WithSignedRulesAMembersDevicesAreWhoTheVerifiedRulesSay) {
  const std::string name = "lists-signed";
  const std::optional<std::string> ticket =
      command({"network", "create", name, "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  TestDevice* ada = enrolled(*ticket, device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  const std::optional<std::string> machine = command({"key", "create", name, "--agent"});
  ASSERT_TRUE(machine);
  ASSERT_NE(enrolled(*machine, device_info("nas")), nullptr);
  const Reply bo_added =
      ask(*ada, Request{Request::AddUser{"bo@example.com", "Bo", proto::MemberRole::Member, 3600}});
  ASSERT_TRUE(std::holds_alternative<Reply::UserAdded>(bo_added.value)) << describe(bo_added);
  Member* bo = joined(std::get<Reply::UserAdded>(bo_added.value).ticket.value(), "bo-pc");
  ASSERT_NE(bo, nullptr);

  // Ada's laptop signs the first version from the tables, then tags the machine in a second.
  std::uint64_t now = base::unix_time_ms();
  auto first = ada->sign_first_rules(
      testing::network_state_in_store(plane_->state / STORE_FILE_NAME, name, ada->id(), now)
          .value(),
      now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto given = run(ada->give_rules(*first, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  now = base::unix_time_ms();
  const std::vector<std::string> web = {"web"};
  auto second = ada->sign_next_rules(
      [&](mesh::RulesDraft& draft) -> base::Result<void> {
        auto tagged = mesh::set_tags_in_draft(draft, "nas", web, {});
        if (!tagged) {
          return std::move(tagged.error());
        }
        return base::ok();
      },
      now);
  ASSERT_TRUE(second) << second.error().chain_text();
  given = run(ada->give_rules(*second, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));

  auto devices = run(mesh::list_network_devices(bo->asker(), LIMIT));
  ASSERT_TRUE(devices) << devices.error().chain_text();
  // Bo's device took the rules in on the way and checked them itself.
  ASSERT_NE(bo->keeper->known(), nullptr);
  EXPECT_EQ(bo->keeper->known()->newest_number(), 2u);
  ASSERT_EQ(devices->size(), 3u);
  // Machines first, then by name.
  EXPECT_EQ(devices->at(0).name, "nas");
  EXPECT_EQ(devices->at(0).tags, web);
  EXPECT_EQ(devices->at(0).kind, proto::DeviceKind::Agent);
  for (const proto::Device& device : *devices) {
    EXPECT_EQ(device.status, proto::DeviceStatus::Active) << device.name;
  }
  const proto::Device* own = named(*devices, "bo-pc");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->id, bo->node.endpoint.id());
  EXPECT_EQ(own->role, proto::MemberRole::Member);

  // Bo signs nothing: the lists are the control plane's, which tells a member no people.
  auto people = run(mesh::list_network_people(bo->asker(), LIMIT));
  ASSERT_FALSE(people);
  EXPECT_EQ(mesh::control_refusal_code(people.error()), proto::ControlErrorCode::Forbidden);
  auto asked = run(mesh::request_once(bo->node, bo->control, LIMIT, {Request::ListUsers{}}));
  ASSERT_FALSE(asked);
  EXPECT_EQ(people.error().message(), asked.error().message());
}

} // namespace
} // namespace quorvel::control::e2e
