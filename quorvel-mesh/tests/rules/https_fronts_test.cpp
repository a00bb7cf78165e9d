/*
 * Checks how fronts are read and refused at three levels: a target text, one front with its name
 * and Host header, and the whole list a network serves. The target and front tables both end in
 * expect, which takes either a target or the exact text of a refusal. The list table goes through
 * check_https_fronts and compares texts too, so rewording a refusal means changing it here.
 * Several cases hold more than one mistake on purpose, because the order in which mistakes are
 * reported is part of what is checked.
 */
#include "quorvel/mesh/rules/https_fronts.h"

#include "quorvel/proto/address.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::id_of;

FrontTarget port(std::uint16_t number) {
  return {FrontTarget::PortOnly{number}};
}

// The parse result is unwrapped without a check, so ip has to be a plain address: IPv6 is written
// without the brackets that the parsed text needs, as in fd00::5 for "[fd00::5]:80".
FrontTarget address(std::string_view ip, std::uint16_t number) {
  return {FrontTarget::SocketAddress{{proto::IpAddress::parse(ip).value(), number}}};
}

FrontTarget host(std::string_view name, std::uint16_t number) {
  return {FrontTarget::HostAndPort{std::string(name), number}};
}

// A target, or the refusal's text.
using Want = std::variant<FrontTarget, std::string>;

// A failing ASSERT leaves only this function, so the loop that called it goes on with its next
// case. A refusal has to match in text and be of kind InvalidInput.
void expect(const base::Result<FrontTarget>& got, const Want& want) {
  if (const auto* target = std::get_if<FrontTarget>(&want)) {
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a target.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *target);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), std::get<std::string>(want));
  EXPECT_EQ(got.error().kind(), base::ErrorKind::InvalidInput);
}

// Starts with a space because it is put straight after the refused input: "70000" + neither reads
// "70000 is neither a port nor ...".
const std::string neither = " is neither a port nor an address with a port, such as 3100 or "
                            "nas.lan:80";

TEST(FrontTarget, ReadsPortsAddressesAndNamesWithPorts) {
  struct Case {
    std::string to;
    Want want;
  };
  const std::vector<Case> cases = {
      {"3100", port(3100)},
      {" +443 ", port(443)},
      {"65535", port(65535)},
      {"0", "port 0 is no port"},
      {"70000", "70000" + neither},
      {"+", "+" + neither},
      {"-5", "-5" + neither},
      {"10.79.110.10:3100", address("10.79.110.10", 3100)},
      {"http://10.79.110.10:3100/", address("10.79.110.10", 3100)},
      {"http://10.0.0.5:80//", address("10.0.0.5", 80)},
      {"[fd00::5]:80", address("fd00::5", 80)},
      {"10.0.0.5:0", "port 0 is no port"},
      {"0.0.0.0:80", "0.0.0.0 is no address to pass requests to"},
      {"239.1.2.3:80", "239.1.2.3 is no address to pass requests to"},
      {"[::]:80", ":: is no address to pass requests to"},
      {"[ff02::1]:80", "ff02::1 is no address to pass requests to"},
      {"10.0.0.5", "10.0.0.5 needs a port, such as 10.0.0.5:80"},
      {"fd00::5", "fd00::5 needs a port, such as fd00::5:80"},
      {"[fd00::5]", "[fd00::5] needs a port, such as [fd00::5]:80"},
      {"nas.lan:80", host("nas.lan", 80)},
      {"http://nas.lan:8080/", host("nas.lan", 8080)},
      {"nas.lan:x", "x is not a port"},
      {"nas.lan:65536", "65536 is not a port"},
      {"10.0.0.5:99999", "99999 is not a port"},
      {"nas.lan:0", "port 0 is no port"},
      {"NAS.lan:80", "NAS.lan is not a name"},
      {"nas.lan", "nas.lan" + neither},
      {"https://nas.lan", "//nas.lan is not a port"},
      {std::string(253, '1'), std::string(253, '1') + neither},
      {std::string(254, '1'), "the address is too long"},
      {"http://" + std::string(253, '1') + "/", std::string(253, '1') + neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    expect(parse_front_target(c.to), c.want);
  }
}

TEST(FrontTarget, FrontsCheckTheirNameThenTheirHostThenWhereTheyGo) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 61 make 189 + 3 + 61 = 253 characters, the
  // longest name that passes. One more letter makes 254 while each label stays within 63, so only
  // the total can be what refuses it.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    proto::Front front;
    Want want;
  };
  // In a front, {} leaves the name or host unset, which passes, while "" sets it to an empty text,
  // which is refused; that is why two of the refusals begin with a space. The last three cases
  // carry several mistakes at once, and the one reported fixes the order: name, then host, then
  // target.
  const std::vector<Case> cases = {
      {"no name, no host", {{}, "3100", {}}, port(3100)},
      {"a name and a host", {"wiki.office", "3100", "intranet:8080"}, port(3100)},
      {"a label of 63", {label63, "1", {}}, port(1)},
      {"a label of 64", {label63 + "a", "1", {}}, label63 + "a is not a name"},
      {"a name of 253", {name253, "1", {}}, port(1)},
      {"a name of 254", {name253 + "b", "1", {}}, name253 + "b is not a name"},
      {"a capital letter", {"Wiki", "1", {}}, "Wiki is not a name"},
      {"an underscore", {"wi_ki", "1", {}}, "wi_ki is not a name"},
      {"two dots in a row", {"wiki..office", "1", {}}, "wiki..office is not a name"},
      {"an empty name", {"", "1", {}}, " is not a name"},
      {"a host with a space", {{}, "1", "in tra"}, "in tra cannot be a Host header"},
      {"an empty host", {{}, "1", ""}, " cannot be a Host header"},
      {"a host of 254",
       {{}, "1", std::string(254, 'h')},
       std::string(254, 'h') + " cannot be a Host header"},
      {"the name first", {"Wiki", "0", "in tra"}, "Wiki is not a name"},
      {"the host before the target", {{}, "0", "in tra"}, "in tra cannot be a Host header"},
      {"then the target", {"wiki", "0", "intranet"}, "port 0 is no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect(check_front(c.front), c.want);
  }
}

// A name of nullopt stands for the machine's own name. The Host header is left unset, so the list
// cases differ only in machine, name and target.
MachineFront front_of(std::uint8_t machine, std::optional<std::string> name,
                      std::string to = "3100") {
  return {id_of(machine), {std::move(name), std::move(to), {}}};
}

TEST(FrontTarget, IsDescribedByWhetherANameAndAHostAreSet) {
  struct Case {
    proto::Front front;
    std::string want;
  };
  // What counts is whether a value is set, not whether it is empty: an empty name and host still
  // print their places, as " -> 3100 (Host: )".
  const Case cases[] = {
      {{std::nullopt, "3100", std::nullopt}, "its own name -> 3100"},
      {{"app.office.quorvel", "10.0.0.5:80", "app"},
       "app.office.quorvel -> 10.0.0.5:80 (Host: app)"},
      {{"", "3100", ""}, " -> 3100 (Host: )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_served_front(c.front), c.want);
  }
}

TEST(HttpsFronts, RefusesTheFirstEntryThatCannotBeServed) {
  // 256 entries over 16 machines, each with its own names.
  std::vector<MachineFront> full;
  // 16 machines with 16 fronts each make 256, so this list sits exactly on both limits and has to
  // pass.
  for (std::uint8_t machine = 1; machine <= 16; ++machine) {
    for (int i = 0; i < 16; ++i) {
      full.push_back(front_of(machine, "app-" + std::to_string(i)));
    }
  }
  std::vector<MachineFront> one_too_many = full;
  // The bad entry goes first and on a machine of its own, so no machine has more than 16. If
  // entries were checked before the total, the answer would be "Bad is not a name".
  one_too_many.insert(one_too_many.begin(), front_of(17, "Bad"));
  std::vector<MachineFront> seventeen_on_one;
  // An entry of another machine comes first, so the list has 18 entries while machine 1 has 17:
  // the count has to be kept for each machine.
  seventeen_on_one.push_back(front_of(2, {}));
  for (int i = 0; i < 17; ++i) {
    seventeen_on_one.push_back(front_of(1, "app-" + std::to_string(i)));
  }
  // The count of the machine is the answer at its first entry, before the entry by name.
  seventeen_on_one.back().front.to = "nas.lan:80";

  struct Case {
    std::string name;
    std::vector<MachineFront> fronts;
    // Empty: the list passes.
    std::string want;
  };
  // Names have to be unique within one machine only. A second "wiki" on machine 1 is refused even
  // though it goes to port 3200, while machines 1 and 2 may both serve "wiki" and their own names.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"256 over 16 machines", full, ""},
      {"257, before any entry is looked at", one_too_many,
       "a network serves at most 256 things over HTTPS"},
      {"an entry that does not pass", {front_of(1, "ok"), front_of(1, "Bad")}, "Bad is not a name"},
      {"a name that the machine resolves",
       {front_of(1, {}, "nas.lan:80")},
       std::string(FRONT_NAME_FOR_ADMINISTRATOR)},
      {"its own name twice",
       {front_of(1, {}), front_of(1, {}, "3200")},
       "its own name is served twice on one machine"},
      {"a name twice",
       {front_of(1, "wiki"), front_of(1, {}), front_of(1, "wiki", "3200")},
       "wiki is served twice on one machine"},
      {"the same fronts on two machines",
       {front_of(1, {}), front_of(2, {}), front_of(1, "wiki"), front_of(2, "wiki")},
       ""},
      {"17 on one machine", seventeen_on_one, "a machine serves at most 16 things over HTTPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_https_fronts(c.fronts);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      testing::expect_refusal(checked, c.want);
    }
  }
}

} // namespace
} // namespace quorvel::mesh
