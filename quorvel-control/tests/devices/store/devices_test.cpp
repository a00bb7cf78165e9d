/*
 * These tests write device rows into a test network store with plain SQL and fixture helpers, then
 * check what the store's read functions make of them. Times are passed in as milliseconds, mostly
 * 2000, so expiry and status follow from the numbers in the test and not from a real clock. The
 * cases cover derived fields, odd stored values, list order and tags, age limits, and lookup by
 * name or id. Two tests at plain functions, for default names and for port reach, need no store at
 * all.
 */
#include "quorvel/control/devices/store/devices.h"

#include "../../network_fixture.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::NetworkStoreTest;
using testing::OFFICE;

class DevicesTest : public NetworkStoreTest {
protected:
  // Reads one device through get_device, so the checks see the derived fields and not the raw
  // columns. A read error or an unknown id is reported as a failed expectation and gives a default
  // Device, which lets the calling test go on without dereferencing an empty result.
  proto::Device device(const proto::EndpointId& id, std::uint64_t now_ms = 2000) {
    base::Result<std::optional<DeviceRow>> row = get_device(store_, id, now_ms);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row.has_value() && row->has_value() ? (*row)->device : proto::Device{};
  }
};

// Each case changes one fresh row and names the kind, role, expiry and status that must come out.
// Kind and role texts match in exact case: 'Agent' reads as Client and 'Admin' as Member. An
// expiry exists for clients alone and counts from the renewal if there is one, otherwise from the
// creation.
TEST_F(DevicesTest, RowsBecomeDevicesWithTheirDerivedFields) {
  // Person 1 is an admin, so a device with user_id = 1 reads as Admin unless it is limited,
  // although its own role column says something else.
  exec(std::string("INSERT INTO users (id, network, email, name, role, created_ms) VALUES "
                   "(1, '") +
       OFFICE + "', 'ada@example.com', 'Ada', 'admin', 1)");
  // With 3600 seconds, a client created at 1000 expires at 1000 + 3600 * 1000 = 3601000. The
  // machine case runs at 1 << 30, far past that, and still has no expiry.
  exec(std::string("UPDATE networks SET max_device_age_secs = 3600 WHERE id = '") + OFFICE + "'");
  struct Case {
    const char* name;
    std::string kind;
    std::string assignments;
    std::uint64_t now_ms;
    proto::DeviceKind want_kind;
    proto::MemberRole want_role;
    std::optional<std::uint64_t> want_expiry;
    proto::DeviceStatus want_status;
  };
  // The largest value a signed 64-bit column can hold. A creation time 5 below it plus the age
  // limit would overflow, so the expiry must stop at this value. At the other end, -9000000 +
  // 3600000 is negative and must read as 0, not wrap to a huge unsigned time.
  const std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"machine with capital letters reads as a person's device", "Agent", "role = 'Admin'", 2000,
       proto::DeviceKind::Client, proto::MemberRole::Member, 1000 + 3600 * 1000,
       proto::DeviceStatus::Active},
      {"machine has no age", "agent", "created_ms = 1000", 1u << 30, proto::DeviceKind::Agent,
       proto::MemberRole::Member, std::nullopt, proto::DeviceStatus::Active},
      {"person's role counts", "client", "user_id = 1", 2000, proto::DeviceKind::Client,
       proto::MemberRole::Admin, 1000 + 3600 * 1000, proto::DeviceStatus::Active},
      {"limited device keeps its own role", "client", "user_id = 1, limited = 1", 2000,
       proto::DeviceKind::Client, proto::MemberRole::Member, 1000 + 3600 * 1000,
       proto::DeviceStatus::Active},
      {"expired from the very millisecond", "client", "created_ms = 1000", 1000 + 3600 * 1000,
       proto::DeviceKind::Client, proto::MemberRole::Member, 1000 + 3600 * 1000,
       proto::DeviceStatus::Expired},
      {"age counted from the renewal", "client", "renewed_ms = 5000", 1000 + 3600 * 1000,
       proto::DeviceKind::Client, proto::MemberRole::Member, 5000 + 3600 * 1000,
       proto::DeviceStatus::Active},
      {"waiting even when also past its age", "client", "approved = 0", 1u << 30,
       proto::DeviceKind::Client, proto::MemberRole::Member, 1000 + 3600 * 1000,
       proto::DeviceStatus::Pending},
      {"expiry before 1970 reads as 0", "client", "created_ms = -9000000", 2000,
       proto::DeviceKind::Client, proto::MemberRole::Member, 0, proto::DeviceStatus::Expired},
      {"expiry saturates", "client", "created_ms = " + std::to_string(I64_MAX - 5), 2000,
       proto::DeviceKind::Client, proto::MemberRole::Member, static_cast<std::uint64_t>(I64_MAX),
       proto::DeviceStatus::Active},
  };
  // A new id and name for each case keeps the rows of earlier cases, which stay in the table, from
  // clashing with it.
  std::uint8_t fill = 1;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const proto::EndpointId id = device_id(fill);
    // The id was made from fill before this line raises it, so the id and the name carry the same
    // number. The creation time is set to 1000 first and the case's assignments second, so a case
    // can override it.
    add_device(id, OFFICE, "device-" + std::to_string(fill++), test.kind);
    set(id, "created_ms = 1000");
    set(id, test.assignments);
    const proto::Device read = device(id, test.now_ms);
    EXPECT_EQ(read.kind, test.want_kind);
    EXPECT_EQ(read.role, test.want_role);
    EXPECT_EQ(read.expires_ms, test.want_expiry);
    // At the exact expiry millisecond the device is already Expired, so the comparison includes
    // the limit. Pending wins over Expired: an unapproved device past its age still counts as
    // waiting.
    EXPECT_EQ(read.status, test.want_status);
  }
}

TEST_F(DevicesTest, OddStoredValuesReadWithoutFailing) {
  // The id here has two bytes instead of 32 and the last-seen time is negative. Neither may make
  // the list fail, because one bad row would then hide the whole network's devices.
  exec(std::string("INSERT INTO devices (id, network, name, kind, role, hostname, os, arch, "
                   "version, created_ms, last_seen_ms) VALUES (X'0102', '") +
       OFFICE + "', 'short', 'agent', 'member', 'h', 'linux', 'x86_64', 'v', 1, -5)");
  base::Result<std::vector<proto::Device>> devices = list_devices(store_, OFFICE, 2000);
  ASSERT_TRUE(devices.has_value()) << devices.error().chain_text();
  ASSERT_EQ(devices->size(), 1u);
  // An id of the wrong length reads as the default id, and the row stays in the list.
  EXPECT_EQ(devices->front().id, proto::EndpointId{});
  // A negative last-seen time reads as no time, unlike a negative expiry, which reads as 0.
  EXPECT_EQ(devices->front().last_seen_ms, std::nullopt);

  // A text where the record needs one fails the whole list.
  exec("UPDATE devices SET hostname = X'00'");
  base::Result<std::vector<proto::Device>> broken = list_devices(store_, OFFICE, 2000);
  ASSERT_FALSE(broken.has_value());
  // The failure carries a store error whose text begins with the database prefix, so a caller can
  // tell it from a device that was not found.
  EXPECT_TRUE(testing::store_error_of(broken.error()).to_string().starts_with("database: "))
      << broken.error().chain_text();
}

TEST_F(DevicesTest, ListsComeInTheirOrderWithTags) {
  add_device(device_id(1), OFFICE, "zeta", "client");
  add_device(device_id(2), OFFICE, "beta", "agent");
  add_device(device_id(3), OFFICE, "alpha", "client");
  add_device(device_id(4), HOME, "other", "agent");
  // One prepared statement serves every insert. It has to be reset after each exec before new
  // values can be bound.
  SQLite::Statement tag(db_, "INSERT INTO device_tags VALUES (?1, ?2)");
  // The tags of a network's devices are read together: each device gets its own, and those
  // of another network's device stay out.
  const std::vector<std::pair<int, const char*>> tags = {
      {2, "web"}, {2, "db"}, {3, "ssh"}, {4, "web"}, {4, "home"}};
  for (const auto& [device, name] : tags) {
    // bind copies the 32 bytes, so it does not matter that the id made here is gone when exec
    // runs.
    tag.bind(1, device_id(device).bytes().data(), 32);
    tag.bind(2, name);
    tag.exec();
    tag.reset();
  }
  set(device_id(3), "approved = 0, created_ms = 9");
  set(device_id(1), "again_ms = 7, created_ms = 3, host = 12");

  // The unapproved device "alpha" belongs in this list too; approval affects its status, not its
  // presence.
  base::Result<std::vector<proto::Device>> devices = list_devices(store_, OFFICE, 2000);
  ASSERT_TRUE(devices.has_value()) << devices.error().chain_text();
  std::vector<std::string> names;
  for (const proto::Device& device : *devices) {
    names.push_back(device.name);
  }
  // Machines ("agent") before people's devices ("client"), then by name.
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "alpha", "zeta"}));
  // The tags come back sorted, "db" before "web", although they were inserted the other way round.
  EXPECT_EQ(devices->at(0).tags, (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(devices->at(1).tags, (std::vector<std::string>{"ssh"}));
  EXPECT_EQ(devices->at(2).tags, std::vector<std::string>());
  EXPECT_EQ(count_device_tags(store_, device_id(2)).value(), 2);
  // The row variant must agree with the single read: both are compared tag by tag below, so the
  // joint read of tags cannot drift from get_device.
  base::Result<std::vector<DeviceRow>> rows = get_network_device_rows(store_, OFFICE, 2000);
  ASSERT_TRUE(rows.has_value()) << rows.error().chain_text();
  ASSERT_EQ(rows->size(), 3u);
  for (const DeviceRow& row : *rows) {
    EXPECT_EQ(row.device.tags, device(row.device.id).tags) << row.device.name;
  }
  // Device 4 also has a "web" tag, as device 2 does, but in the other network. Its own two tags
  // must be complete here and absent from the office list above.
  EXPECT_EQ(device(device_id(4)).tags, (std::vector<std::string>{"home", "web"}));

  // An unapproved device and an approved one that asks again both count as waiting rows. The
  // asking one, "zeta", is listed even though the office has no age limit and the device has not
  // expired.
  base::Result<std::vector<WaitingDeviceRow>> waiting =
      list_waiting_device_rows(store_, OFFICE, 2000);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().chain_text();
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ(waiting->at(0).device.name, "zeta");
  EXPECT_EQ(waiting->at(0).host, 12);
  EXPECT_EQ(waiting->at(0).again_ms, 7);
  EXPECT_EQ(waiting->at(1).device.name, "alpha");
  EXPECT_EQ(waiting->at(1).device.status, proto::DeviceStatus::Pending);
  EXPECT_EQ(waiting->at(1).host, std::nullopt);

  base::Result<std::optional<DeviceRow>> row = get_device(store_, device_id(4), 2000);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->network, HOME);
  EXPECT_EQ((*row)->network_name, "home");
  // An unknown id is a successful read that holds nothing, not an error.
  EXPECT_EQ(get_device(store_, device_id(9), 2000).value(), std::nullopt);
}

// Device 1 starts its age at 1000, device 2 at its renewal time of -4, and device 3 is a machine
// that must not count.
TEST_F(DevicesTest, DeviceAgeQueries) {
  add_device(device_id(1), OFFICE, "a", "client");
  add_device(device_id(2), OFFICE, "b", "client");
  add_device(device_id(3), OFFICE, "m", "agent");
  set(device_id(1), "created_ms = 1000");
  set(device_id(2), "created_ms = 1000, renewed_ms = -4");
  set(device_id(3), "created_ms = 0");
  EXPECT_EQ(get_device_age_start_ms(store_, device_id(1)).value(), 1000);
  // The renewal time is used even when negative, and the reported start is raised to 0; it does
  // not fall back to the creation time of 1000.
  EXPECT_EQ(get_device_age_start_ms(store_, device_id(2)).value(), 0);
  // Here an unknown device is an error, unlike in get_device.
  EXPECT_FALSE(get_device_age_start_ms(store_, device_id(9)).has_value());

  EXPECT_EQ(next_device_expiry_ms(store_, OFFICE, 0).value(), std::nullopt) << "no age limit";
  exec(std::string("UPDATE networks SET max_device_age_secs = 10 WHERE id = '") + OFFICE + "'");
  EXPECT_EQ(get_max_device_age_secs(store_, OFFICE).value(), 10);
  // The expiry is counted from the stored -4, not from the reported 0: -4 + 10 * 1000 = 9996.
  EXPECT_EQ(next_device_expiry_ms(store_, OFFICE, 0).value(), 9996);
  // The answer lies strictly after the given time, so asking at 9996 moves on to 1000 + 10000 =
  // 11000. The machine created at 0 would have given 10000 if machines counted.
  EXPECT_EQ(next_device_expiry_ms(store_, OFFICE, 9996).value(), 11000);
  EXPECT_EQ(next_device_expiry_ms(store_, OFFICE, 11000).value(), std::nullopt);
}

// Names match in exact case after surrounding white space is trimmed, while a hex id matches in
// either case but must have all 64 digits.
TEST_F(DevicesTest, DevicesAreFoundByNameOrWholeHexId) {
  add_device(device_id(0xab), OFFICE, "laptop", "client");
  // This machine's name is the hex id of the laptop, so that text fits two devices and the list
  // order has to decide.
  add_device(device_id(0xcd), OFFICE, device_id(0xab).to_string(), "agent");
  add_device(device_id(0xef), OFFICE, "Printer", "agent");
  const std::string printer_hex = device_id(0xef).to_string();
  std::string upper_hex = printer_hex;
  for (char& c : upper_hex) {
    // toupper is defined for values of unsigned char, so the char is converted before the call.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"  laptop\n", "laptop"},
      {"LAPTOP", std::nullopt},
      {upper_hex.substr(0, 63) + "0", std::nullopt},
      {upper_hex.substr(0, 63), std::nullopt},
      {printer_hex, "Printer"},
      {upper_hex, "Printer"},
      // A machine named like another device's id comes first in the list (machines first).
      {device_id(0xab).to_string(), device_id(0xab).to_string()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    base::Result<proto::Device> found = find_network_device(store_, OFFICE, test.text, 2000);
    if (test.want) {
      ASSERT_TRUE(found.has_value()) << found.error().chain_text();
      EXPECT_EQ(found->name, *test.want);
    } else {
      ASSERT_FALSE(found.has_value());
      // The error quotes the trimmed text, so the expected one is trimmed in the same way.
      EXPECT_EQ(testing::store_error_of(found.error()),
                StoreError::not_found("device " + std::string(proto::trim_white_space(test.text))));
    }
  }
}

// The name is lower-cased, runs of other characters become one hyphen, and hyphens at the ends are
// dropped; if nothing is left, it is "device". An ending such as .local goes only when a single
// label stands before it, so "a.b.local" keeps it. The cut to 48 characters comes last, which is
// why 47 letters and "-yz" end in a hyphen. The Kelvin literal is split because the "e" would
// otherwise be read as part of the hex escape.
TEST(DeviceNames, DefaultNameFromTheHostName) {
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"My-Laptop.local", "my-laptop"},
      {"WORK.LOCALDOMAIN", "work"},
      {"a.b.local", "a-b-local"},
      {"pc1.office.lan", "pc1-office-lan"},
      {".local", "device"},
      {"", "device"},
      {"___", "device"},
      {"\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1", "device"},
      {"\xc3\x84rger", "rger"},
      {"--a__b--", "a-b"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {std::string(47, 'x') + "-yz", std::string(47, 'x') + "-"},
      // The Kelvin sign lower-cases to the letter k.
      {"\xe2\x84\xaa"
       "ey",
       "key"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.host);
    EXPECT_EQ(default_device_name(test.host), test.want);
  }
}

// A wanted name is returned unchanged if free; otherwise numbers from 2 upwards are tried.
TEST_F(DevicesTest, FreeNameSkipsDevicesAndRuleSides) {
  EXPECT_EQ(free_device_name(store_, OFFICE, "laptop").value(), "laptop");
  add_device(device_id(1), OFFICE, "laptop", "client");
  add_device(device_id(2), OFFICE, "laptop-2", "client");
  add_device(device_id(3), HOME, "laptop-3", "client");
  // "laptop" and "laptop-2" are taken in the office. "laptop-3" exists in the other network alone,
  // so it is free here.
  EXPECT_EQ(free_device_name(store_, OFFICE, "laptop").value(), "laptop-3");
  // No device is called "build", but a rule names it. Giving that name to a new device would place
  // it under a rule written for something else.
  exec(std::string("INSERT INTO rules (network, from_sel, to_sel, allow) VALUES ('") + OFFICE +
       "', '*', 'build', 1)");
  EXPECT_EQ(free_device_name(store_, OFFICE, "build").value(), "build-2");
  EXPECT_EQ(free_device_name(store_, HOME, "build").value(), "build");
}

// Reach is worked out from whichever side is asked, pairing a person's device with a machine and
// joining the port ranges of the rules that fit both.
TEST(DevicePortReach, PairsActivePeoplesDevicesWithMachines) {
  auto device = [](std::uint8_t fill, std::string name, proto::DeviceKind kind,
                   proto::DeviceStatus status = proto::DeviceStatus::Active) {
    proto::Device d;
    d.id = device_id(fill);
    d.name = std::move(name);
    d.kind = kind;
    d.status = status;
    return d;
  };
  const std::vector<proto::Device> devices = {
      device(1, "laptop", proto::DeviceKind::Client),
      device(2, "build", proto::DeviceKind::Agent),
      device(3, "printer", proto::DeviceKind::Agent),
      device(4, "phone", proto::DeviceKind::Client, proto::DeviceStatus::Pending),
      device(5, "tablet", proto::DeviceKind::Client),
  };
  const proto::Selector any{proto::Selector::Any{}};
  // Rule 2 has overlapping ranges, 80 to 90 and 85 to 100, which must merge into 80 to 100. Rule 3
  // covers port 0 alone and must add nothing to the printer's reach.
  const std::vector<proto::PortRule> rules = {
      {1, {any, proto::Selector{proto::Selector::Device{"build"}}, {{22, 22}}}},
      {2, {proto::Selector{proto::Selector::Device{"laptop"}}, any, {{80, 90}, {85, 100}}}},
      {3, {any, proto::Selector{proto::Selector::Device{"printer"}}, {{0, 0}}}},
  };
  using Reach = std::vector<std::pair<proto::PortRanges, proto::EndpointId>>;
  // The laptop reaches "build" by rules 1 and 2, and the printer by rule 2 alone. The other
  // people's devices do not appear, although rule 2 allows any target.
  EXPECT_EQ(device_port_reach(devices[0], devices, rules),
            (Reach{{{{22, 22}, {80, 100}}, device_id(2)}, {{{80, 100}}, device_id(3)}}));
  // From the machine's side: the active people's devices, not the waiting one, not machines.
  EXPECT_EQ(device_port_reach(devices[1], devices, rules),
            (Reach{{{{22, 22}, {80, 100}}, device_id(1)}, {{{22, 22}}, device_id(5)}}));
  // A waiting device reaches nothing, even though rule 1 allows any source.
  EXPECT_EQ(device_port_reach(devices[3], devices, rules), Reach{});
}

} // namespace
} // namespace quorvel::control
