/*
 * Pins down the wording and the selections behind the people page without drawing anything. Small
 * builders make users and devices, the functions under test pick, count or phrase them, and the
 * tests compare the resulting strings or the names of what was picked. Device lists travel as
 * pointers into vectors owned by each test, so those vectors must be complete before pointers are
 * taken and must outlive them. Several checks chain functions the way a page would: search key
 * into matching, or client and machine selection into the access summary.
 */
#include "quorvel/desktop/people/people_texts.h"

#include "quorvel/mesh/node/device_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::people_texts_test {
namespace {

// For an Agent the `id` argument is ignored and a fresh key pair supplies the id, so agent ids
// differ from run to run and no test may compare them. For other kinds `id` becomes the first byte
// and the remaining bytes are zero, so two clients in one test need different numbers to be
// different devices.
proto::Device device(std::string name, std::uint8_t id, proto::DeviceKind kind,
                     std::optional<std::string> owner = std::nullopt) {
  proto::Device made;
  // Real keys: a machine is reached only by an id that is one.
  made.id = kind == proto::DeviceKind::Agent ? mesh::DeviceKey::generate()->id()
                                             : proto::EndpointId(proto::EndpointId::Array{id});
  // Copied here because the same string is moved into the hostname below; swapping the two would
  // leave the device without a dependable name.
  made.name = name;
  made.kind = kind;
  made.info.hostname = std::move(name);
  made.info.os = "linux";
  made.info.arch = "x86_64";
  made.user = std::move(owner);
  return made;
}

proto::Device client(std::string name, std::uint8_t id, std::optional<std::string> owner) {
  return device(std::move(name), id, proto::DeviceKind::Client, std::move(owner));
}

proto::User user(std::string email, std::string name = {}) {
  return proto::User{.email = std::move(email), .name = std::move(name)};
}

// The result borrows from `devices`: adding to that vector or destroying it afterwards leaves
// these pointers dangling.
std::vector<const proto::Device*> pointers(const std::vector<proto::Device>& devices) {
  std::vector<const proto::Device*> out;
  for (const proto::Device& each : devices) {
    out.push_back(&each);
  }
  return out;
}

std::vector<std::string> emails(const std::vector<PersonMatch>& matches) {
  std::vector<std::string> out;
  for (const PersonMatch& match : matches) {
    out.push_back(match.person->email);
  }
  return out;
}

// Reduces devices to their names in the order given, so the comparisons below check the order of a
// selection as well as its content.
std::vector<std::string> names(const std::vector<const proto::Device*>& devices) {
  std::vector<std::string> out;
  for (const proto::Device* each : devices) {
    out.push_back(each->name);
  }
  return out;
}

TEST(PeopleTexts, TheCountLineCountsPeopleAndTheirComputers) {
  struct Case {
    std::size_t people;
    std::size_t computers;
    std::string line;
  };
  // With no people the line is a heading, even when 3 computers are passed in. Otherwise each noun
  // takes its number separately: 2 and 1 give "2 people with 1 device", and zero takes the plural.
  const Case cases[] = {
      {0, 0, "Who can use this network"}, {0, 3, "Who can use this network"},
      {1, 2, "1 person with 2 devices"},  {3, 0, "3 people with 0 devices"},
      {2, 1, "2 people with 1 device"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(people_count_line(each.people, each.computers), each.line) << each.people;
  }
}

TEST(PeopleTexts, OnlyListedPeoplesDevicesCountAndOneComputersPartsCountOnce) {
  const std::vector<proto::User> people = {user("ann@example.com")};
  // Five devices come down to 2: "ann-laptop" and "ann-laptop-network" are one computer,
  // "ann-desk" is the second, Bob is not in `people`, and "loose" has no owner.
  const std::vector<proto::Device> devices = {
      client("ann-laptop", 1, "ann@example.com"),
      client("ann-laptop-network", 2, "ann@example.com"), client("ann-desk", 3, "ann@example.com"),
      client("bob-pc", 4, "bob@example.com"), client("loose", 5, std::nullopt)};
  EXPECT_EQ(people_computer_count(people, pointers(devices)), 2u);
  EXPECT_EQ(people_count_line(people.size(), people_computer_count(people, pointers(devices))),
            "1 person with 2 devices");
}

TEST(PeopleTexts, AnInvitesLifetimeIsInWholeDaysOrHours) {
  struct Case {
    std::uint64_t seconds;
    std::string text;
  };
  // Division rounds down and the unit changes at exactly one day: 172'799 / 86'400 is 1 day, while
  // 86'399 falls below a day and gives 86'399 / 3'600 = 23 hours. Anything under an hour therefore
  // reads "0 hours".
  const Case cases[] = {
      {604'800, "7 days"}, {86'400, "1 day"},    {172'799, "1 day"}, {172'800, "2 days"},
      {7'200, "2 hours"},  {3'600, "1 hour"},    {7'199, "1 hour"},  {1'800, "0 hours"},
      {0, "0 hours"},      {86'399, "23 hours"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(invite_lifetime_text(each.seconds), each.text) << each.seconds;
  }
}

TEST(PeopleTexts, TheInviteMessageNamesTheNetworkTheDownloadPageTheCodeAndItsLifetime) {
  // The whole message is compared, blank lines included, since people paste from it: the invite
  // stands alone between two empty lines. 86'400 seconds appear as "1 day", the same wording the
  // lifetime test expects.
  EXPECT_EQ(invite_message(std::string("Home lab"), "https://get.example/", "qvjABC", 86'400),
            "You are invited to Home lab on Quorvel.\n\n1. Install Quorvel: https://get.example/\n"
            "2. Open it, paste this invite and choose Join network:\n\nqvjABC\n\nThe invite works "
            "once, within 1 day. Do not share it.\n");
  // Without the network's name the product's word stands in both places.
  const std::string unnamed = invite_message(std::nullopt, "https://get.example/", "qvj", 3'600);
  EXPECT_TRUE(unnamed.starts_with("You are invited to Quorvel on Quorvel.\n")) << unnamed;
  EXPECT_NE(unnamed.find("within 1 hour."), std::string::npos);
  // A code with braces is the code, not a template.
  EXPECT_NE(invite_message(std::nullopt, "x", "{}{0}", 3'600).find("\n\n{}{0}\n\n"),
            std::string::npos);
}

TEST(PeopleTexts, TheInviteFormSaysWhyItCannotBeSent) {
  const std::vector<proto::User> people = {user("ann@example.com", "Ann")};
  struct Case {
    std::string typed;
    bool for_existing_person;
    std::optional<std::string_view> problem;
  };
  // For a new person the text is trimmed first, so spaces alone count as empty, and the comparison
  // with listed people ignores case. With `for_existing_person` set, the typed text is not judged
  // at all, which is why even "nonsense" gives no problem.
  const Case cases[] = {
      {"", false, ENTER_AN_EMAIL},
      {"   ", false, ENTER_AN_EMAIL},
      {"ann.example.com", false, NOT_A_COMPLETE_EMAIL},
      {"  ann@example.com ", false, PERSON_ALREADY_HERE},
      {"ANN@example.com", false, PERSON_ALREADY_HERE},
      {"bob@example.com", false, std::nullopt},
      // One more computer of a listed person: no address is asked for.
      {"", true, std::nullopt},
      {"nonsense", true, std::nullopt},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(invite_form_problem(each.typed, each.for_existing_person, people), each.problem)
        << "'" << each.typed << "'";
  }
}

TEST(PeopleTexts, TheSearchMatchesLowerCasedNamesButEmailsAndDeviceNamesAsTheyAre) {
  const std::vector<proto::User> people = {user("ann@example.com", "Ann Émile"),
                                           user("bob@example.com", "Bob"),
                                           user("Cat@Example.com", "")};
  const std::vector<proto::Device> devices = {client("BUILD-box", 1, "bob@example.com"),
                                              client("cat-laptop", 2, "Cat@Example.com")};
  struct Case {
    std::string search;
    std::vector<std::string> found;
  };
  // Each search goes through `people_search_key`, which trims and lower-cases it, before matching.
  // "-box" finds Bob because that part of "BUILD-box" has no capitals, and "laptop" finds the
  // nameless third person through the device alone. An empty key matches everyone, in the order of
  // `people`.
  const Case cases[] = {
      {"", {"ann@example.com", "bob@example.com", "Cat@Example.com"}},
      {"   ", {"ann@example.com", "bob@example.com", "Cat@Example.com"}},
      // Capitals find a name in any case and a lower-case e-mail.
      {"ANN", {"ann@example.com"}},
      {"ÉMILE", {"ann@example.com"}},
      {"  bob@ ", {"bob@example.com"}},
      // A device name keeps its case: "BUILD" is not found by the lower-cased key.
      {"BUILD", {}},
      {"build-box", {}},
      {"-box", {"bob@example.com"}},
      {"laptop", {"Cat@Example.com"}},
      // The e-mail as stored, not lower-cased.
      {"cat@example", {}},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(emails(match_people(people, pointers(devices), people_search_key(each.search))),
              each.found)
        << "'" << each.search << "'";
  }
  // The key is passed in already lower-cased, skipping `people_search_key`. The match also carries
  // the person's devices, here found by owner even though "BUILD-box" does not contain "bob".
  const std::vector<PersonMatch> bob = match_people(people, pointers(devices), "bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(names(bob.front().devices), std::vector<std::string>{"BUILD-box"});
}

TEST(PeopleTexts, DevicesOfNobodyAreThoseOfNoListedPersonAlsoWhenThePeopleAreFilteredAway) {
  const std::vector<proto::User> people = {user("ann@example.com")};
  const std::vector<proto::Device> devices = {
      client("ann-pc", 1, "ann@example.com"), client("gone-pc", 2, "gone@example.com"),
      client("keyed", 3, std::nullopt), device("server", 4, proto::DeviceKind::Agent)};
  // Agents are dropped at this step, so "server", which has no owner either, never shows up among
  // the devices of nobody.
  const std::vector<const proto::Device*> clients = client_devices_of(devices);
  EXPECT_EQ(names(devices_of_nobody(people, clients, "")),
            (std::vector<std::string>{"gone-pc", "keyed"}));
  // The search narrows these devices as well: "keyed" has nothing containing "gone" and drops out.
  // No listed person matches the same search, so the device can still be found when the list of
  // people is empty.
  EXPECT_EQ(names(devices_of_nobody(people, clients, "gone")), std::vector<std::string>{"gone-pc"});
  EXPECT_TRUE(match_people(people, clients, "gone").empty());
}

TEST(PeopleTexts, CardsStartOpenForFewPeopleOrASearchAndTurnedOnesGoTheOtherWay) {
  // The limit lies between 3 and 4 people, and a search opens the cards whatever the number, here
  // 40.
  EXPECT_TRUE(cards_open_by_default(3, ""));
  EXPECT_FALSE(cards_open_by_default(4, ""));
  EXPECT_TRUE(cards_open_by_default(40, "a"));
  // The set holds exceptions to the default rather than open cards. Ann is in it, so her card is
  // closed when the default is open and open when it is closed; Bob's follows the default. The
  // same set thus means the opposite once the default changes.
  const std::set<std::string> turned = {"ann@example.com"};
  EXPECT_FALSE(person_card_open(true, turned, "ann@example.com"));
  EXPECT_TRUE(person_card_open(true, turned, "bob@example.com"));
  EXPECT_TRUE(person_card_open(false, turned, "ann@example.com"));
  EXPECT_FALSE(person_card_open(false, turned, "bob@example.com"));
}

TEST(PeopleTexts, MachinesToUseAreThoseOnWhichAPersonsActiveDeviceHasARight) {
  // The positions matter: tags and status are set by index below, and this must happen before
  // pointers to the devices are collected.
  std::vector<proto::Device> devices = {
      client("ann-pc", 1, "ann@example.com"), client("bob-pc", 2, "bob@example.com"),
      device("web", 3, proto::DeviceKind::Agent), device("db", 4, proto::DeviceKind::Agent)};
  devices[2].tags = {"web"};
  devices[1].status = proto::DeviceStatus::Expired;
  proto::Permissions shell;
  shell.insert(proto::Permission::Shell);
  // Ann's rule reaches machines through the tag "web", which only `devices[2]` carries, so "db"
  // stays out of her list.
  const proto::Rule ann_on_web{
      1, {{proto::Selector::User{"ann@example.com"}}, {proto::Selector::Tag{"web"}}, shell}};
  // Bob's rule covers every target, so his expired device is the sole reason for his empty result.
  const proto::Rule bob_everywhere{
      2, {{proto::Selector::User{"bob@example.com"}}, {proto::Selector::Any{}}, shell}};
  const PeopleAccess access{{ann_on_web, bob_everywhere}, {}};
  const std::vector<proto::User> people = {user("ann@example.com"), user("bob@example.com"),
                                           user("cat@example.com")};
  const std::vector<const proto::Device*> clients = client_devices_of(devices);
  const std::vector<const proto::Device*> machines = usable_machines_of(devices);
  const AccessByPerson usable = summarize_access_by_person(access, people, clients, machines);
  // `at` throws for a missing key, so these lines also require an entry for each listed person,
  // including those who can use nothing.
  EXPECT_EQ(names(usable.at("ann@example.com")), std::vector<std::string>{"web"});
  // An expired device reaches nothing, and a person without a device nothing either.
  EXPECT_TRUE(usable.at("bob@example.com").empty());
  EXPECT_TRUE(usable.at("cat@example.com").empty());
}

TEST(PeopleTexts, OnlyMachinesThatCanBeReachedAreCounted) {
  std::vector<proto::Device> devices = {device("ok", 1, proto::DeviceKind::Agent),
                                        device("waiting", 2, proto::DeviceKind::Agent),
                                        client("pc", 3, "ann@example.com")};
  devices[1].status = proto::DeviceStatus::Pending;
  // An id that is no Ed25519 key is no machine to reach.
  proto::EndpointId::Array not_a_key{};
  not_a_key.fill(0xff);
  // The helper gives an Agent a valid key whatever number is passed, so the id has to be
  // overwritten afterwards to get a bad one. The device keeps its default status, which leaves the
  // id as the reason it is left out.
  proto::Device bad = device("bad-key", 0, proto::DeviceKind::Agent);
  bad.id = proto::EndpointId(not_a_key);
  devices.push_back(bad);
  EXPECT_EQ(names(usable_machines_of(devices)), std::vector<std::string>{"ok"});
  EXPECT_EQ(names(client_devices_of(devices)), std::vector<std::string>{"pc"});
}

TEST(PeopleTexts, TheAccessNoteNamesTheMachinesOrSaysAll) {
  const std::vector<proto::Device> machines = {device("web", 1, proto::DeviceKind::Agent),
                                               device("db", 2, proto::DeviceKind::Agent),
                                               device("nas", 3, proto::DeviceKind::Agent)};
  const std::vector<const proto::Device*> all = pointers(machines);
  struct Case {
    std::vector<const proto::Device*> usable;
    std::size_t machines;
    std::string note;
  };
  // The number of machines is passed separately from the usable ones, and "all" appears when the
  // two agree and exceed one: 3 of 3 is "all 3 machines", 2 of 3 lists both names.
  const Case cases[] = {
      {{}, 3, ""},
      {{all[0]}, 3, "Can use web"},
      {{all[0], all[2]}, 3, "Can use web and nas"},
      {all, 3, "Can use all 3 machines"},
      // The one machine of a network is named, not "all 1 machines".
      {{all[1]}, 1, "Can use db"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(access_note_text(each.usable, each.machines), each.note);
  }
}

TEST(PeopleTexts, TheSentLineNamesThePersonTheNetworkAndTheLifetime) {
  EXPECT_EQ(invite_sent_line("Ann", std::string("Lab"), 604'800),
            "Send it to Ann privately: whoever uses it first joins Lab as them. It works once, "
            "within 7 days.");
  // Without a network name this line says "the network", unlike the invite message, which falls
  // back to the product's word.
  EXPECT_EQ(invite_sent_line("ann@example.com", std::nullopt, 3'600),
            "Send it to ann@example.com privately: whoever uses it first joins the network as "
            "them. It works once, within 1 hour.");
}

} // namespace
} // namespace quorvel::desktop::people_texts_test
