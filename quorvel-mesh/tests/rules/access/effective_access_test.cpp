/*
 * Checks which ports and permissions the rules give one device on another, using the small network
 * from the fixture. Members are first turned into device entries at a fixed time, which settles
 * whether a key has expired, and the entries then go to the functions under test with the
 * document's rules. access_between is the base case; the other tests ask whether any client can
 * use a machine, look at two devices in either order, and put the access in words. Several tests
 * add broad rules first, so that an empty result comes from the kind or state of a device and not
 * from a lack of rules.
 */
#include "quorvel/mesh/rules/access/effective_access.h"

#include "access_fixture.h"

#include "quorvel/mesh/rules/member_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace testing;

// An unknown id fails the test through ADD_FAILURE, which doesn't stop it, so an empty entry is
// returned to carry on with.
proto::Device member_entry(const Document& document, const EndpointId& id) {
  for (const Member& member : document.devices) {
    if (member.id == id) {
      // The tablet was last renewed two days before T0 and the network allows 24 hours, so its
      // entry comes out expired at RULES_NOW.
      return make_device_entry(document, member, RULES_NOW);
    }
  }
  ADD_FAILURE() << "no such member";
  return {};
}

TEST(AccessBetween, OnlyAClientThatHasNotExpiredReachesAMachine) {
  Document document = access_network();
  // Now each pair of devices matches a rule, and the tablet is also named in a port rule for
  // "cam". The empty rows below are therefore refusals in spite of matching rules.
  document.access.push_back({9, {any_side(), any_side(), proto::ALL_PERMISSIONS}});
  document.ports.push_back({10, {device_side("tablet"), device_side("cam"), {{443, 443}}}});
  struct Case {
    const char* name;
    EndpointId device;
    EndpointId machine;
    EffectiveAccess want;
  };
  const Case cases[] = {
      {"everyone to everyone gives every permission",
       ADMIN_LAPTOP,
       CAM_MACHINE,
       {{}, proto::ALL_PERMISSIONS}},
      {"ports and permissions add up",
       PERSON_PHONE,
       NAS_MACHINE,
       {{{22, 22}}, proto::ALL_PERMISSIONS}},
      {"a machine reaches no machine", NAS_MACHINE, CAM_MACHINE, {}},
      {"a client reaches no client", ADMIN_LAPTOP, PERSON_PHONE, {}},
      {"a machine reaches no client", NAS_MACHINE, PERSON_PHONE, {}},
      {"an expired client reaches nothing, even by name", EXPIRED_TABLET, CAM_MACHINE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access_between(document.access, document.ports, member_entry(document, c.device),
                             member_entry(document, c.machine)),
              c.want);
  }
}

TEST(AccessBetween, AClientWaitingForApprovalReachesNothing) {
  Document document = access_network();
  document.access.push_back({9, {any_side(), any_side(), proto::ALL_PERMISSIONS}});
  proto::Device phone = member_entry(document, PERSON_PHONE);
  // Only the status changes. The phone still matches the rules for its role and the one for
  // everyone, so the empty result comes from the pending state alone.
  phone.status = proto::DeviceStatus::Pending;
  EXPECT_EQ(
      access_between(document.access, document.ports, phone, member_entry(document, NAS_MACHINE)),
      EffectiveAccess{});
}

TEST(AnyoneCanUseMachine, NeedsOneActiveClientWithAPermissionOrAPort) {
  Document document = access_network();
  // A port alone is enough: the phone has no permission on "cam".
  document.ports.push_back({10, {device_side("phone"), device_side("cam"), {{443, 443}}}});
  // Gives the expired tablet a rule of its own on "cam", so its row is false because of the
  // expiry.
  document.ports.push_back({11, {device_side("tablet"), device_side("cam"), {{80, 80}}}});
  const proto::Device laptop = member_entry(document, ADMIN_LAPTOP);
  const proto::Device phone = member_entry(document, PERSON_PHONE);
  const proto::Device tablet = member_entry(document, EXPIRED_TABLET);
  const proto::Device nas = member_entry(document, NAS_MACHINE);
  proto::Device pending_phone = phone;
  pending_phone.status = proto::DeviceStatus::Pending;
  struct Case {
    const char* name;
    std::vector<proto::Device> devices;
    EndpointId machine;
    bool want;
  };
  // In the row with three devices the tablet is expired and the laptop, an admin, matches no rule,
  // so the search has to go on to the phone. The "nas" row shows that a machine doesn't count,
  // although it carries the Member role which the rules select.
  const Case cases[] = {
      {"no devices", {}, NAS_MACHINE, false},
      {"expired devices, even when rules name them", {tablet}, CAM_MACHINE, false},
      {"a device waiting for approval", {pending_phone}, NAS_MACHINE, false},
      {"a later device that can", {tablet, laptop, phone}, NAS_MACHINE, true},
      {"a port and no permission", {phone}, CAM_MACHINE, true},
      {"rules for others only", {laptop}, NAS_MACHINE, false},
      {"a machine is nobody's device", {nas}, NAS_MACHINE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anyone_can_use_machine(c.devices, document.access, document.ports,
                                     member_entry(document, c.machine)),
              c.want);
  }
}

TEST(AccessBetween, MergesThePortsOfEveryMatchingRule) {
  Document document = access_network();
  const proto::Device phone = member_entry(document, PERSON_PHONE);
  const proto::Device nas = member_entry(document, NAS_MACHINE);
  struct Case {
    const char* name;
    std::vector<proto::PortRanges> rules;
    proto::PortRanges want;
  };
  // Ranges include both ends, so 20-21 and 22-25 have no port between them and become 20-25.
  // Overlapping ones merge as well, and ranges with a gap stay apart in rising order.
  const Case cases[] = {
      {"a port inside a range", {{{22, 22}}, {{20, 25}}}, {{20, 25}}},
      {"touching ranges", {{{20, 21}}, {{22, 25}}}, {{20, 25}}},
      {"apart ranges sorted", {{{8000, 8100}}, {{443, 443}}}, {{443, 443}, {8000, 8100}}},
      {"no rule", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the network's own rules and those of the row before, or the port 22 that the phone
    // has on "nas" would show up in each result.
    document.ports.clear();
    for (const proto::PortRanges& ports : c.rules) {
      document.ports.push_back({1, {device_side("phone"), device_side("nas"), ports}});
    }
    EXPECT_EQ(access_between(document.access, document.ports, phone, nas).ports, c.want);
  }
}

TEST(EffectivePortsBetweenDevices, GivesTheClientsPortsOnTheMachineInEitherOrder) {
  const Document document = access_network();
  const proto::Device phone = member_entry(document, PERSON_PHONE);
  const proto::Device nas = member_entry(document, NAS_MACHINE);
  const proto::PortRanges ssh{{22, 22}};
  EXPECT_EQ(effective_ports_between_devices(document, phone, nas), ssh);
  // The machine comes first here, yet the answer is still the phone's access on it: the order of
  // the arguments doesn't choose the client.
  EXPECT_EQ(effective_ports_between_devices(document, nas, phone), ssh);
  EXPECT_TRUE(
      effective_ports_between_devices(document, nas, member_entry(document, CAM_MACHINE)).empty());
  // Two clients have no ports between them, just as two machines have none.
  EXPECT_TRUE(effective_ports_between_devices(document, phone, member_entry(document, ADMIN_LAPTOP))
                  .empty());
  // The tablet's rule names it, but its key has run out.
  EXPECT_TRUE(effective_ports_between_devices(document, nas, member_entry(document, EXPIRED_TABLET))
                  .empty());
}

TEST(DescribeEffectivePortsBetween, WritesTheFirstDevicesAccessOnTheSecond) {
  const Document document = access_network();
  std::vector<proto::Device> devices;
  for (const Member& member : document.devices) {
    devices.push_back(make_device_entry(document, member, RULES_NOW));
  }
  // No member has this id, so it stands for a device the list doesn't know.
  const proto::EndpointId stranger = id_of(0xee);
  struct Case {
    std::string name;
    proto::EndpointId a;
    proto::EndpointId b;
    std::string ports;
  };
  // Here the order does count: the first device is the one that reaches out. Known devices without
  // a port give "none", while an unknown one gives an empty text, so the two can be told apart.
  const std::vector<Case> cases = {
      {"a client on a machine", PERSON_PHONE, NAS_MACHINE, "22"},
      {"never swapped", NAS_MACHINE, PERSON_PHONE, "none"},
      {"two machines", NAS_MACHINE, CAM_MACHINE, "none"},
      {"an expired client", EXPIRED_TABLET, NAS_MACHINE, "none"},
      {"an unknown first device", stranger, NAS_MACHINE, ""},
      {"an unknown second device", PERSON_PHONE, stranger, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessInWords got =
        describe_effective_ports_between(devices, document.access, document.ports, c.a, c.b);
    EXPECT_EQ(got.ports, c.ports);
    // Looks both ids up by hand; a pointer stays null when the id is unknown. They point into
    // `devices`, which doesn't change while they are in use.
    const proto::Device* a = nullptr;
    const proto::Device* b = nullptr;
    for (const proto::Device& device : devices) {
      a = device.id == c.a ? &device : a;
      b = device.id == c.b ? &device : b;
    }
    // The permissions must equal what access_between gives for the same pair, and must be empty
    // when either device is unknown. The null check comes first because both pointers are
    // dereferenced.
    const proto::Permissions want =
        a && b ? access_between(document.access, document.ports, *a, *b).allow
               : proto::Permissions{};
    EXPECT_EQ(got.allow, want);
  }
}

} // namespace
} // namespace quorvel::mesh
