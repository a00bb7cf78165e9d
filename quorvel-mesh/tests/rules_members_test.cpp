/*
 * Checks the questions asked of a rules document and its directory: what a device's entry looks
 * like, whether rules name a device, who a person is, which run-as entries go with a machine, and
 * whether the signers sit on one computer. The tests start from a small valid document or a
 * hand-made value and change one part. No keys or files are involved, and the time is passed in as
 * a number.
 */
#include "quorvel/mesh/rules_members.h"

#include "quorvel/mesh/check_code.h"

#include "rules_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::Place;
using proto::Selector;
using testing::id_of;
using testing::small_network;

// The end is the renewal time plus the limit in milliseconds: 1000 + 60 * 1000 = 61000. The device
// is expired at that very millisecond and still active at 60999.
TEST(DeviceEntry, ExpiresPeoplesDevicesAfterTheNetworksAgeLimit) {
  Document document = small_network();
  document.settings.max_device_age_secs = 60;
  Member laptop = document.devices[0];
  laptop.renewed_ms = 1000;
  const proto::Device at_end = make_device_entry(document, laptop, 61000);
  EXPECT_EQ(at_end.expires_ms, 61000u);
  EXPECT_EQ(at_end.status, proto::DeviceStatus::Expired);
  EXPECT_EQ(make_device_entry(document, laptop, 60999).status, proto::DeviceStatus::Active);
  // Sums saturate rather than wrap round to an early end.
  document.settings.max_device_age_secs = std::numeric_limits<std::uint64_t>::max() / 10;
  // A tenth of the largest value, turned from seconds into milliseconds, would be about a hundred
  // times that value. The result must stick at the maximum.
  EXPECT_EQ(make_device_entry(document, laptop, 0).expires_ms,
            std::numeric_limits<std::uint64_t>::max());
  // Machines never expire.
  const proto::Device nas = make_device_entry(document, document.devices[1], 61000);
  // The age limit is still set here, and the machine gets no end all the same, because it has no
  // owner.
  EXPECT_EQ(nas.expires_ms, std::nullopt);
  EXPECT_EQ(nas.kind, proto::DeviceKind::Agent);
  EXPECT_EQ(nas.status, proto::DeviceStatus::Active);
  EXPECT_EQ(nas.tags, std::vector<std::string>{"store"});
  EXPECT_EQ(nas.user, std::nullopt);
}

// The laptop's own record says Admin throughout; only the owner's role in the list of people
// changes the outcome.
TEST(DeviceEntry, TakesTheRoleFromTheOwner) {
  Document document = small_network();
  const proto::Device admin = make_device_entry(document, document.devices[0], 0);
  EXPECT_EQ(admin.role, MemberRole::Admin);
  // The document knows people by number, so the user is given as # and that number, not as an
  // address.
  EXPECT_EQ(admin.user, "#1");
  EXPECT_EQ(admin.kind, proto::DeviceKind::Client);
  EXPECT_EQ(admin.expires_ms, std::nullopt);
  document.people[0].role = MemberRole::Member;
  EXPECT_EQ(make_device_entry(document, document.devices[0], 0).role, MemberRole::Member);
  Member nobodys = document.devices[0];
  // No person has the number 7. An owner who cannot be found gives the lesser role, even though
  // the device's record says Admin.
  nobodys.owner = 7;
  EXPECT_EQ(make_device_entry(document, nobodys, 0).role, MemberRole::Member);
}

// Each kind of rule keeps its sides in its own fields, so a kind that the search forgot would make
// a named device look unused. A new kind of rule needs a case here.
TEST(RulesNameDevice, LooksAtEverySideThatNamesADevice) {
  const Selector nas{Selector::Device{"nas"}};
  const Selector any{Selector::Any{}};
  struct Case {
    std::string name;
    std::function<void(Document&)> add;
    bool names;
  };
  // The last two cases must not match: a tag may share a device's name without meaning it, and
  // names are compared whole, so nas2 is not nas.
  const std::vector<Case> cases = {
      {"nothing", [](Document&) {}, false},
      {"an access rule's from", [&](Document& d) { d.access = {{1, {nas, any, {1}}}}; }, true},
      {"a port rule's to", [&](Document& d) { d.ports = {{1, {any, nas, {{1, 1}}}}}; }, true},
      {"a rule between machines", [&](Document& d) { d.machines = {{1, {any, nas, {}}}}; }, true},
      {"a subnet rule's from", [&](Document& d) { d.subnets.rules = {{1, {nas, {}, {}}}}; }, true},
      {"an exit rule's via", [&](Document& d) { d.exits.rules = {{1, {any, nas}}}; }, true},
      {"a tag of that name",
       [&](Document& d) { d.access = {{1, {{Selector::Tag{"nas"}}, any, {1}}}}; }, false},
      {"another name",
       [&](Document& d) { d.access = {{1, {{Selector::Device{"nas2"}}, any, {1}}}}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case, so a rule from one case cannot answer for the next.
    Document document = small_network();
    c.add(document);
    EXPECT_EQ(rules_name_device(document, "nas"), c.names);
  }
}

// People are looked up by address, but rules carry their number, as in #4.
TEST(People, AreFoundByTheirAddressAndNamedByNumberInRules) {
  const Directory directory{{}, {{3, "ann@example.org", "Ann", 0}, {4, "bo@example.org", "Bo", 0}}};
  // Spaces around the address and the case of its letters are ignored.
  const auto found = find_person_by_email(directory.people, "  ANN@Example.org ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->number, 3u);
  EXPECT_FALSE(find_person_by_email(directory.people, "cy@example.org"));

  auto signed_side = resolve_principal(directory, {Selector::User{"Bo@example.org"}});
  ASSERT_TRUE(signed_side);
  EXPECT_EQ(*signed_side, (Selector{Selector::User{"#4"}}));
  // The refusal repeats the address as it was typed, not in a lowered form.
  testing::expect_refusal(resolve_principal(directory, {Selector::User{"Cy@example.org"}}),
                          "Cy@example.org is not in this network");
  // A device side stays as it is, whether or not a device has that name.
  auto device = resolve_principal(directory, {Selector::Device{"ghost"}});
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (Selector{Selector::Device{"ghost"}}));
}

// Only entries scoped to one of the given machines go. Those for all machines or for a tag stay,
// as they may still apply elsewhere.
TEST(RunAsEntries, OfMachinesThatGoAreDroppedInOrder) {
  const auto use = [](proto::RunAsScope scope, std::string program) {
    return proto::RunAsUse{std::move(scope), {std::move(program)}, std::nullopt};
  };
  std::vector<proto::RunAsUse> uses = {
      use({proto::RunAsScope::Machine{id_of(1)}}, "a"), use({proto::RunAsScope::All{}}, "b"),
      use({proto::RunAsScope::Machine{id_of(2)}}, "c"), use({proto::RunAsScope::Tag{"x"}}, "d"),
      use({proto::RunAsScope::Machine{id_of(3)}}, "e")};
  // Machines 1 and 3 own the entries a and e, so b, c and d are left in their old order.
  const std::vector<EndpointId> gone = {id_of(1), id_of(3)};
  drop_run_as_entries_of_machines(uses, gone);
  std::vector<std::string> left;
  for (const auto& u : uses) {
    left.push_back(u.programs[0]);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"b", "c", "d"}));
}

// True means that all signers share one computer and no recovery key is set, so losing that
// computer would leave nobody to sign.
TEST(OneComputer, CountsTheComputersOfTheSigners) {
  const auto device = [](std::uint8_t id, std::string host) {
    proto::Device d;
    d.id = id_of(id);
    d.info.hostname = std::move(host);
    return d;
  };
  const auto known_of = [](std::vector<EndpointId> signers, std::optional<EndpointId> recovery) {
    // A single header is enough, since the signers and the recovery key are read from it. It is
    // neither signed nor checked.
    Known known;
    known.headers.push_back({{1, {}, {}, std::move(signers), recovery, 0}, {}, {}});
    return known;
  };
  struct Case {
    std::string name;
    Known known;
    std::vector<proto::Device> devices;
    bool hangs;
  };
  // The hosts x and x-cli count as one computer. A signer without a listed device counts under its
  // check code, so x and that code make two. In the last case the listed host has the same text as
  // the code, and the two fall together into one.
  const std::vector<Case> cases = {
      {"the app and the command line of one computer",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, "x"), device(2, "x-cli")},
       true},
      {"with a recovery key",
       known_of({id_of(1), id_of(2)}, id_of(9)),
       {device(1, "x"), device(2, "x-cli")},
       false},
      {"two computers",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, "x"), device(2, "y")},
       false},
      {"one signer", known_of({id_of(1)}, std::nullopt), {device(1, "x")}, true},
      // Not listed: a computer of its own, under its check code.
      {"a signer the app does not list",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, "x")},
       false},
      {"a host named as another signer's check code",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, format_check_code(id_of(2).bytes))},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules_hang_on_one_computer(c.known, c.devices), c.hangs);
  }
}

} // namespace
} // namespace quorvel::mesh
