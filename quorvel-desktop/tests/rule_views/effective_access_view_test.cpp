/*
 * Checks the model behind the view of effective access without drawing anything. People, machines
 * and rules go in through inputs(), build_access_rows turns them into rows, and search and the two
 * kinds of card work on those rows. Their results are mostly indexes into the lists of rows and
 * machines, so they hold only for the lists they were made from: a test that changes the rules or
 * machines has to build its rows again. The tests do so by changing the fixture's fields first and
 * calling inputs() afterwards.
 */
#include "quorvel/desktop/rule_views/effective_access_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::effective_access_view_test {
namespace {

// All bytes of the id are the same number, so devices with different numbers never share an id.
proto::Device device(std::uint8_t id, std::string name, proto::DeviceKind kind,
                     std::vector<std::string> tags = {}) {
  proto::Device made;
  crypto::EndpointId::Array bytes;
  bytes.fill(id);
  made.id = crypto::EndpointId(bytes);
  made.name = std::move(name);
  made.kind = kind;
  made.tags = std::move(tags);
  made.online = true;
  return made;
}

proto::Permissions allow(std::initializer_list<proto::Permission> permissions) {
  proto::Permissions set;
  for (proto::Permission permission : permissions) {
    set.insert(permission);
  }
  return set;
}

// Every rule gets the number 1, since these tests look at what the rules grant and not at how they
// are numbered.
proto::Rule rule(proto::Selector from, proto::Selector to, proto::Permissions permissions) {
  return proto::Rule{.id = 1, .spec = {std::move(from), std::move(to), permissions}};
}

proto::Selector named(std::string name) {
  return proto::Selector{proto::Selector::Device{std::move(name)}};
}

proto::Selector any() {
  return proto::Selector{proto::Selector::Any{}};
}

// GoogleTest makes a new fixture for each test, so changes to its fields do not reach the next
// one.
struct EffectiveAccessView : ::testing::Test {
  std::vector<proto::Device> machines = {
      device(1, "Office", proto::DeviceKind::Agent, {"Prod"}),
      device(2, "nas", proto::DeviceKind::Agent),
  };
  std::vector<proto::Rule> access;
  std::vector<proto::PortRule> ports;
  // The three people cover the three kinds of label: Ann's name equals her address and needs none,
  // Bob's differs and is shown, and the last has no address, which gives "Belongs to nobody". Ann
  // alone has two devices, so only her entry can split into several rows.
  std::vector<EffectivePerson> people = {
      {"ann@example.com",
       {device(10, "laptop", proto::DeviceKind::Client),
        device(11, "phone", proto::DeviceKind::Client)},
       "ann@example.com"},
      {"Bob", {device(12, "desk", proto::DeviceKind::Client)}, "bob@example.com"},
      {"Nobody", {device(13, "kiosk", proto::DeviceKind::Client)}, std::nullopt},
  };
  // Points into the devices of people, so it has to be set after that list has its final content.
  const proto::Device* own = nullptr;

  EffectiveInputs inputs() const {
    return {.access = access, .ports = ports, .people = people, .machines = machines, .own = own};
  }
  // Joins name and label with a colon, so an empty label shows as a text that ends in the colon.
  // The rows are built anew on each call and follow the fields as they are at that moment.
  std::vector<std::string> labels() const {
    std::vector<std::string> found;
    for (const AccessRow& row : build_access_rows(inputs())) {
      found.push_back(row.name + ":" + row.label);
    }
    return found;
  }
};

TEST_F(EffectiveAccessView, DevicesTreatedAlikeShareOneRowAndDifferentOnesAreNamed) {
  EXPECT_EQ(labels(), (std::vector<std::string>{"ann@example.com:", "Bob:bob@example.com",
                                                "Nobody:Belongs to nobody"}));
  // The rule is for the phone only, so Ann's two devices no longer have the same access and her
  // one row becomes two, each named after its device. Bob moves from row 1 to row 2.
  access = {rule(named("phone"), named("nas"), allow({proto::Permission::Shell}))};
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"ann@example.com:With laptop", "ann@example.com:With phone",
                                      "Bob:bob@example.com", "Nobody:Belongs to nobody"}));
  // Bob is person 1 but by now row 2. The flag replaces his address in the label, even though his
  // device is still in the list.
  people[1].no_device_yet = true;
  EXPECT_EQ(labels()[2], "Bob:No device yet");
  // Without machines there is nothing to have access to, so no rows are made, although the people
  // remain.
  machines.clear();
  EXPECT_TRUE(labels().empty());
}

TEST_F(EffectiveAccessView, TheRowOfThisComputerIsMarked) {
  // This is Bob's only device, and without rules his row is number 1.
  own = &people[1].devices[0];
  const std::vector<AccessRow> rows = build_access_rows(inputs());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].is_own);
  EXPECT_TRUE(rows[1].is_own);
}

TEST_F(EffectiveAccessView, SearchLowerCasesTheQueryAndEveryTextItLooksIn) {
  // No rules are set, so there is one row for each person: 0 is Ann, 1 is Bob, 2 is the one
  // without an owner.
  const std::vector<AccessRow> rows = build_access_rows(inputs());
  struct Case {
    std::string query;
    std::vector<std::size_t> rows;
    std::vector<std::size_t> machines;
  };
  // A query that matches on one side only narrows that side and leaves the other whole: "bob@"
  // keeps row 1 and both machines, "office" keeps all rows and machine 0. One that matches on
  // neither side empties both. Spaces around the query are dropped, and "prod" finds the machine
  // Office through its tag.
  const Case cases[] = {
      {"", {0, 1, 2}, {0, 1}},
      {"  BOB ", {1}, {0, 1}},
      {"bob@", {1}, {0, 1}},
      // Machine names and tags with capitals are found by what people type.
      {"office", {0, 1, 2}, {0}},
      {"OFFICE", {0, 1, 2}, {0}},
      {"prod", {0, 1, 2}, {0}},
      {"nobody", {2}, {0, 1}},
      {"zzz", {}, {}},
  };
  for (const Case& c : cases) {
    const EffectiveMatches matches = search_effective(rows, machines, c.query);
    EXPECT_EQ(matches.rows, c.rows) << c.query;
    EXPECT_EQ(matches.machines, c.machines) << c.query;
  }
}

TEST_F(EffectiveAccessView, PagesShow25ItemsMoreAtATime) {
  // The second argument counts the pages added to the first one. With one added, 2 * 25 = 50 of
  // the 60 are shown and 10 remain; with two added, 75 is cut to 60 and nothing remains.
  EXPECT_EQ(page_effective_items(60, 0), (EffectivePaging{25, 35}));
  EXPECT_EQ(page_effective_items(60, 1), (EffectivePaging{50, 10}));
  EXPECT_EQ(page_effective_items(60, 2), (EffectivePaging{60, 0}));
  EXPECT_EQ(page_effective_items(3, 0), (EffectivePaging{3, 0}));

  EffectiveViewState state;
  state.search = "nas";
  state.shown_pages = 2;
  state.expanded_groups.insert({"nas", 1});
  // Switching the side starts again at the first page but keeps the search text and the opened
  // groups.
  choose_effective_by(state, EffectiveBy::Machine);
  EXPECT_EQ(state.shown_pages, 0u);
  EXPECT_EQ(state.search, "nas");
  EXPECT_EQ(state.expanded_groups.size(), 1u);
  // The group is open at this point, so the first call closes it and the second opens it again. A
  // group is known by the key of its card together with a number.
  toggle_effective_group(state, "nas", 1);
  EXPECT_TRUE(state.expanded_groups.empty());
  toggle_effective_group(state, "nas", 1);
  EXPECT_EQ(state.expanded_groups.size(), 1u);
}

TEST_F(EffectiveAccessView, GroupsWithMorePermissionsComeFirstThenThoseWithPorts) {
  machines = {device(1, "a", proto::DeviceKind::Agent), device(2, "b", proto::DeviceKind::Agent),
              device(3, "c", proto::DeviceKind::Agent), device(4, "d", proto::DeviceKind::Agent)};
  access = {
      rule(any(), named("b"), allow({proto::Permission::Read})),
      rule(any(), named("c"), allow({proto::Permission::Exec, proto::Permission::Shell})),
  };
  // The permissions number two on c, one on b and none on a and d. Ports do not add to that
  // number, so b stays behind c in spite of its port; they decide only between a and d, which are
  // equal without them.
  ports = {proto::PortRule{.id = 2, .spec = {any(), named("b"), {{22, 22}}}},
           proto::PortRule{.id = 3, .spec = {any(), named("d"), {{80, 80}}}}};
  const std::vector<AccessRow> rows = build_access_rows(inputs());
  const std::vector<std::size_t> all = {0, 1, 2, 3};
  // Both rules and ports are for everyone, so each person still has one row and rows[1] is Bob.
  // The members of a group are indexes into machines, so {2} stands for c.
  const auto groups = person_card_groups(inputs(), rows[1], all);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{2})) << "exec and shell";
  EXPECT_EQ(groups[1].members, (std::vector<std::size_t>{1})) << "read and port 22";
  EXPECT_EQ(groups[2].members, (std::vector<std::size_t>{3})) << "ports only";
  EXPECT_EQ(groups[3].members, (std::vector<std::size_t>{0})) << "nothing, last";
}

TEST_F(EffectiveAccessView, AMachinesCardShowsOnePersonsRowsOnlyWhereTheyDiffer) {
  // Ann's phone may use nas, her laptop nothing: two rows.
  access = {rule(named("phone"), named("nas"), allow({proto::Permission::Shell}))};
  const std::vector<AccessRow> rows = build_access_rows(inputs());
  // Row 0 is Ann's laptop, 1 her phone, 2 Bob and 3 the person without an owner. The index numbers
  // below refer to this order.
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::size_t> shown = {0, 1, 2, 3};
  {
    const auto groups = machine_card_groups(inputs(), rows, shown, machines[1]);
    // One group is for the shell on nas and one for no access, with the stronger group first.
    ASSERT_EQ(groups.size(), 2u);
    // The phone's row alone, marked; the laptop's row without access is left out.
    EXPECT_EQ(groups[0].members, (std::vector<MachineCardMember>{{1, true}}));
    // Bob and the person without an owner have no other row that could stand for them, so they are
    // listed here although they have no access.
    EXPECT_EQ(groups[1].members, (std::vector<MachineCardMember>{{2, false}, {3, false}}));
  }
  {
    // On Office nobody has access: only Ann's first row stands for her, unmarked.
    const auto groups = machine_card_groups(inputs(), rows, shown, machines[0]);
    // Without access for anyone all rows fall into the same group. Ann's two rows are alike on
    // this machine, so row 1 is dropped and row 0 needs no mark.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members,
              (std::vector<MachineCardMember>{{0, false}, {2, false}, {3, false}}));
  }
  // The device is part of the key, so Ann's two rows get separate cards.
  EXPECT_EQ(person_card_key(rows[0]), "ann@example.com/laptop");
  EXPECT_EQ(person_card_key(rows[3]), "Nobody/kiosk");
}

TEST(DeviceShortNames, ClientsOnlyAndTwinsToldApart) {
  const std::vector<proto::Device> devices = {
      device(1, "laptop", proto::DeviceKind::Client),
      device(2, "laptop", proto::DeviceKind::Client),
      device(3, "nas", proto::DeviceKind::Agent),
      device(4, "phone", proto::DeviceKind::Client),
  };
  // The machine nas is skipped, so four devices give three names and the phone stands at place 2,
  // not 3.
  const std::vector<std::string> names = device_short_names(devices);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(names[0], names[1]);
  // Two clients are called "laptop", so each gets an addition in brackets, and the additions
  // differ. The name "phone" occurs once and stays as it is.
  EXPECT_TRUE(names[0].starts_with("laptop ("));
  EXPECT_EQ(names[2], "phone");
}

} // namespace
} // namespace quorvel::desktop::effective_access_view_test
