// Every change the control plane may not make to a network whose rules are signed by its
// admins' devices is refused before it writes anything.

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/people/store/people.h"

#include "../../network_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::NetworkStoreTest;
using testing::OFFICE;

class SignedRefusalsTest : public NetworkStoreTest {};

TEST_F(SignedRefusalsTest, ChangesOfASignedNetworkAreRefusedAndWriteNothing) {
  add_device(device_id(1), OFFICE, "build", "agent");
  add_device(device_id(2), OFFICE, "laptop", "client");
  db_.exec("UPDATE devices SET approved = 0 WHERE name = 'laptop'");
  add_person(1, OFFICE, "ada@example.com", "admin");
  db_.exec(std::string("INSERT INTO rules (id, network, from_sel, to_sel, allow, ports) VALUES "
                       "(1, '") +
           OFFICE + "', '*', 'build', 1, ''), (2, '" + OFFICE + "', '*', 'build', 0, '22')");
  sign_rules(OFFICE);

  const proto::Selector any{proto::Selector::Any{}};
  const proto::Selector build{proto::Selector::Device{"build"}};
  const std::vector<std::string> tags = {"web"};
  struct Case {
    const char* name;
    std::function<bool()> refused;
  };
  auto refused = [](const auto& result) {
    return !result.has_value() && testing::store_error_of(result.error()) ==
                                      StoreError::invalid(std::string(SIGNED_RULES_REFUSAL));
  };
  const Case cases[] = {
      {"add_rule",
       [&] {
         return refused(add_rule(store_, OFFICE, {any, build, {1}}));
       }},
      {"remove_rule",
       [&] {
         return refused(remove_rule(store_, OFFICE, 1));
       }},
      {"add_port_rule",
       [&] {
         return refused(add_port_rule(store_, OFFICE, {any, build, {{80, 80}}}));
       }},
      {"remove_port_rule",
       [&] {
         return refused(remove_port_rule(store_, OFFICE, 2));
       }},
      {"approve_device",
       [&] {
         return refused(approve_device(store_, OFFICE, "laptop", 1));
       }},
      {"remove_device",
       [&] {
         return refused(control::remove_device(store_, OFFICE, "build", 1));
       }},
      {"set_device_tags",
       [&] {
         return refused(set_device_tags(store_, OFFICE, "build", tags, {}, 1));
       }},
      {"add_user",
       [&] {
         return refused(
             add_user(store_, OFFICE, "bo@example.com", "", proto::MemberRole::Member, 1));
       }},
      {"set_user_role",
       [&] {
         return refused(
             set_user_role(store_, OFFICE, "ada@example.com", proto::MemberRole::Member, 1));
       }},
      {"remove_user",
       [&] {
         return refused(remove_user(store_, OFFICE, "ada@example.com", 1));
       }},
      {"create_join_key",
       [&] {
         return refused(create_join_key(store_, OFFICE, {.client = true}, nullptr, 1));
       }},
      {"revoke_join_key",
       [&] {
         return refused(revoke_join_key(store_, OFFICE, "a1a1a1a1a1a1", 1));
       }},
      {"update_network_settings",
       [&] {
         return refused(update_network_settings(store_, OFFICE, {.approve_devices = true}));
       }},
      {"set_dns_settings",
       [&] {
         return refused(set_dns_settings(store_, OFFICE, {}));
       }},
  };
  const std::string before = testing::dump_rows(path_);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_TRUE(test.refused());
    EXPECT_EQ(testing::dump_rows(path_), before);
  }
}

} // namespace
} // namespace quorvel::control
