/*
 * Compares two sets of access rules and checks what the first grants beyond the second, from the
 * plain result up to the drawn rows. The rules and a person's devices give groups of machines with
 * the same gain, the groups of several people give a list of persons, and these become sentences
 * or rows. An empty second set turns the difference into the plain access, which several tests use
 * to keep their expectations short.
 */
#include "quorvel/desktop/rule_views/access_difference.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using proto::Selector;

// Single bits of proto::Permissions, to be joined with |: SHELL | READ is 0b110. The bit between
// READ and SCREEN is not used in these tests.
constexpr std::uint8_t EXEC = 1 << 0;
constexpr std::uint8_t SHELL = 1 << 1;
constexpr std::uint8_t READ = 1 << 2;
constexpr std::uint8_t SCREEN = 1 << 4;

// Every byte gets the same number, so different numbers give different ids and a test can name a
// device again by its number, as id_of(14) does further down.
proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId::Array bytes{};
  bytes.fill(n);
  return proto::EndpointId(bytes);
}

proto::Device machine(std::uint8_t n, std::string name, std::vector<std::string> tags = {}) {
  proto::Device device;
  device.id = id_of(n);
  device.name = std::move(name);
  device.kind = proto::DeviceKind::Agent;
  device.tags = std::move(tags);
  return device;
}

// The status is Active unless a test says otherwise, because a device in another state reaches
// nothing.
proto::Device laptop(std::uint8_t n, std::string name, std::string user,
                     proto::DeviceStatus status = proto::DeviceStatus::Active) {
  proto::Device device;
  device.id = id_of(n);
  device.name = std::move(name);
  device.kind = proto::DeviceKind::Client;
  device.user = std::move(user);
  device.status = status;
  return device;
}

// Each kind of selector is a type of its own, so the template takes any pair of them and wraps
// both into Selector.
template <class From, class To> proto::RuleSpec rule(From from, To to, std::uint8_t allow) {
  return {Selector{std::move(from)}, Selector{std::move(to)}, proto::Permissions{allow}};
}

// The numbers 1 to 4 stay clear of the people's devices, which begin at 10, so no two devices
// share an id. The machine "db" has no tag and is therefore missed by a rule for the tag "web".
const std::vector<proto::Device> MACHINES{machine(1, "web-1", {"web"}),
                                          machine(2, "web-2", {"web"}), machine(3, "db"),
                                          laptop(4, "bob-laptop", "bob@x.org")};

TEST(AccessDifference, GroupsMachinesByWhatTheFirstRulesAddToTheSecond) {
  const std::vector<proto::RuleSpec> now{
      rule(Selector::User{"ann@x.org"}, Selector::Tag{"web"}, SHELL)};
  std::vector<proto::RuleSpec> with = now;
  // On web-1 the larger set gives 0b110 and the smaller 0b010, which leaves 0b100, read. On db the
  // smaller set gives nothing, so 0b110 remains whole. Both of Ann's devices gain the same, and
  // still each machine is listed once.
  with.push_back(rule(Selector::Any{}, Selector::Any{}, SHELL | READ));
  const std::vector<proto::Device> ann{laptop(10, "ann-laptop", "ann@x.org"),
                                       laptop(11, "ann-phone", "ann@x.org")};

  // With an empty second set, the plain access; the client machine bob-laptop never receives.
  EXPECT_EQ(
      access_difference_by_machine(with, {}, ann, MACHINES),
      (std::vector<AccessGroup>{{proto::Permissions{SHELL | READ}, {"web-1", "web-2", "db"}}}));
  // What the new rule adds: read on the web machines, shell and read on db.
  EXPECT_EQ(access_difference_by_machine(with, now, ann, MACHINES),
            (std::vector<AccessGroup>{{proto::Permissions{READ}, {"web-1", "web-2"}},
                                      {proto::Permissions{SHELL | READ}, {"db"}}}));
  // Nothing new: an empty list.
  EXPECT_TRUE(access_difference_by_machine(now, now, ann, MACHINES).empty());
}

TEST(AccessDifference, OnlyActivePeoplesDevicesReachAndOnlyOnMachines) {
  const std::vector<proto::RuleSpec> rules{
      rule(Selector::Any{}, Selector::Device{"db"}, EXEC),
      rule(Selector::Device{"ann-phone"}, Selector::Device{"db"}, SCREEN),
      // A person or a role is no machine.
      rule(Selector::Any{}, Selector::Role{proto::MemberRole::Member}, SHELL),
      rule(Selector::Any{}, Selector::User{"ann@x.org"}, SHELL),
  };
  // In the last case the laptop gets EXEC, 0b00001, and the phone EXEC and SCREEN, 0b10001; joined
  // that is 0b10001 on db. SHELL is missing from the result because the two rules that give it
  // point at a role and a person. The web machines are named by no rule and do not appear.
  const std::pair<std::vector<proto::Device>, std::vector<AccessGroup>> cases[] = {
      {{laptop(10, "ann-laptop", "ann@x.org", proto::DeviceStatus::Pending)}, {}},
      {{laptop(10, "ann-laptop", "ann@x.org", proto::DeviceStatus::Expired)}, {}},
      {{machine(12, "ann-server")}, {}},
      // Two devices of the person: the union on the machine they both reach.
      {{laptop(10, "ann-laptop", "ann@x.org"), laptop(11, "ann-phone", "ann@x.org")},
       {{proto::Permissions{EXEC | SCREEN}, {"db"}}}},
  };
  for (const auto& [devices, groups] : cases) {
    // The message takes the name of the first device, so each case needs at least one.
    EXPECT_EQ(access_difference_by_machine(rules, {}, devices, MACHINES), groups)
        << devices.front().name;
  }
}

TEST(AccessDifference, PeopleWhoGainNothingOrAreLeftOutAreNotListed) {
  const std::vector<proto::RuleSpec> with{rule(Selector::Any{}, Selector::Device{"db"}, SHELL)};
  const std::vector<PersonDevices> people{
      {"ann@x.org", {laptop(10, "ann-laptop", "ann@x.org")}},
      {"carol@x.org", {laptop(13, "carol-laptop", "carol@x.org", proto::DeviceStatus::Pending)}},
      {"dan@x.org", {laptop(14, "dan-laptop", "dan@x.org")}},
  };
  const std::vector<PersonAccess> all = people_access_differences(people, with, {}, MACHINES);
  // Carol's only device is pending, which leaves two people in the order of the input. The size is
  // asserted because the lines below index the list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "ann@x.org");
  EXPECT_EQ(all[1].name, "dan@x.org");
  // The id is that of dan-laptop. With his only device left out Dan gains nothing and drops out of
  // the list, and Ann alone remains.
  const std::vector<proto::EndpointId> left_out{id_of(14)};
  EXPECT_EQ(people_access_differences(people, with, {}, MACHINES, left_out).size(), 1u);
  EXPECT_EQ(access_group_lines(all[0].groups), std::vector<std::string>{"open shells on db"});
  // A line names at most four machines and counts the others: six here, so a to d and "2 more".
  const std::vector<AccessGroup> groups{
      {proto::Permissions{SHELL | READ}, {"a", "b", "c", "d", "e", "f"}}};
  EXPECT_EQ(access_group_lines(groups),
            std::vector<std::string>{"open shells and read files on a, b, c, d and 2 more"});
}

TEST(AccessDifference, FivePeopleAreShownAndTheRestCounted) {
  // Five and six lie on the two sides of the limit.
  for (const std::size_t count : {5u, 6u}) {
    std::vector<PersonAccess> people;
    for (std::size_t i = 0; i < count; ++i) {
      people.push_back(
          {"p" + std::to_string(i) + "@x.org", {{proto::Permissions{SHELL}, {"web-1"}}}});
    }
    testing::HeadlessUi ui;
    ui.frame([&] { show_access_difference_rows(people); });
    // The names count from zero, so p4 is the fifth person and still shown, and p5 would be the
    // sixth. With five people p5 does not exist; with six it is hidden behind "and 1 more", since
    // 6 - 5 = 1.
    EXPECT_TRUE(ui.find_text("p4@x.org"));
    EXPECT_FALSE(ui.find_text("p5@x.org"));
    EXPECT_EQ(ui.find_text("and 1 more").has_value(), count == 6) << count;
  }
}

} // namespace
} // namespace quorvel::desktop
