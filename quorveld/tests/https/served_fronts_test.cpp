/*
 * Checks how the machine's own fronts and those chosen by admins merge into one list of served
 * entries and one of routes. Entries keep the input order, local ones first, and each carries a
 * problem or none; the ones without a problem become routes. compute() builds the choices from the
 * fixture's names, rules and offers, and problems() reduces the result to the texts that the tests
 * compare.
 */
#include "quorvel/agent/https/served_fronts.h"

#include "fronts.h"

#include "quorvel/proto/network_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

const proto::EndpointId MACHINE{proto::EndpointId::Array{1}};
const proto::EndpointId OTHER_DEVICE{proto::EndpointId::Array{2}};

using testing::front;

proto::Subnet network(std::string_view text) {
  return proto::parse_network_text(text).value();
}

class ServedFrontsTest : public ::testing::Test {
protected:
  ServedFrontsTest() {
    rules_.subnets.approved = {{1, OTHER_DEVICE, network("10.9.0.0/16")},
                               {2, MACHINE, network("10.1.0.0/16")},
                               {3, MACHINE, network("10.2.0.0/16")}};
  }

  // Reads names_, rules_ and offers_ at the time of the call, so a test changes them first. Admins
  // may choose unless a test says otherwise.
  ServedFronts compute(const std::vector<proto::Front>& local,
                       const std::vector<proto::Front>& by_admins, bool admins = true) {
    FrontChoices choices;
    choices.local = local;
    choices.by_admins = by_admins;
    choices.admins_may_choose = admins;
    choices.names = names_;
    choices.rules = &rules_;
    choices.machine = MACHINE;
    choices.offers = offers_;
    return compute_served_fronts(choices);
  }

  // One item for each entry, in order, with std::nullopt for an entry that is served; a position
  // here is also the index into `served`.
  std::vector<std::optional<std::string>> problems(const ServedFronts& served) {
    std::vector<std::optional<std::string>> found;
    for (const proto::Served& entry : served.served) {
      found.push_back(entry.problem);
    }
    return found;
  }

  mesh::Document rules_;
  std::vector<std::string> names_{"nas.office.quorvel", "app.office.quorvel"};
  // 10.9.0.0/16 is offered but approved for another machine; 10.2.0.0/16 approved, not offered.
  std::vector<proto::Subnet> offers_{network("10.1.0.0/16"), network("10.9.0.0/16")};
};

// Four local fronts, then three from admins. The local app on port 0 is refused and so does not
// claim its name, which leaves it to the one on 3300. The admins' nameless front and their app
// then find their names taken, while nas is still free. Entries 0, 3 and 6 become the routes.
TEST_F(ServedFrontsTest, LocalFrontsWinNamesAndARefusedFrontBlocksNoName) {
  const ServedFronts served =
      compute({front(std::nullopt, "3100"), front("App.office.quorvel", "3200"),
               front("app.office.quorvel", "0"), front("app.office.quorvel", "3300")},
              {front(std::nullopt, "8080"), front("app.office.quorvel", "8080"),
               front("nas.office.quorvel", "127.0.0.1:8080")});
  const std::string taken("the machine's administrator serves something else under this name");
  EXPECT_EQ(problems(served), (std::vector<std::optional<std::string>>{
                                  std::nullopt, "App.office.quorvel is not a name",
                                  "port 0 is no port", std::nullopt, taken, taken, std::nullopt}));
  ASSERT_EQ(served.routes.size(), 3U);
  EXPECT_EQ(served.routes[0].target, (mesh::FrontTarget{mesh::FrontTarget::PortOnly{3100}}));
  EXPECT_EQ(served.routes[1].front.to, "3300");
  EXPECT_EQ(served.routes[2].front.name, "nas.office.quorvel");
  EXPECT_TRUE(served.served[6].by_admins);
  EXPECT_FALSE(served.served[3].by_admins);
}

TEST_F(ServedFrontsTest, AdminsWaitForTheAdministratorAndMayChooseOnlyPortsAndApprovedOffers) {
  // One front, three outcomes: without the administrator's consent it waits, whatever its target;
  // with consent a host name is still not open to admins; chosen locally, the same target is
  // served.
  const std::vector<proto::Front> fronts = {front(std::nullopt, "nas.lan:80")};
  EXPECT_EQ(problems(compute({}, fronts, false)),
            (std::vector<std::optional<std::string>>{
                "waits for the machine's administrator: `quorveld https admins on`"}));
  EXPECT_EQ(problems(compute({}, fronts)),
            (std::vector<std::optional<std::string>>{
                "admins may choose a port on the machine, or an address in a network behind it "
                "that it offers and an admin approved"}));
  EXPECT_EQ(problems(compute(fronts, {})), (std::vector<std::optional<std::string>>{std::nullopt}));

  const struct {
    const char* to;
    bool allowed;
  } cases[] = {
      {"8080", true},
      {"127.3.0.1:8080", true},
      {"[::1]:8080", true},
      {"10.1.200.7:80", true},
      {"10.2.0.5:80", false},
      {"10.9.0.5:80", false},
      {"192.168.1.1:80", false},
      {"nas.lan:80", false},
  };
  for (const auto& c : cases) {
    const mesh::FrontTarget target = mesh::parse_front_target(c.to).value();
    EXPECT_EQ(admins_target_allowed(target, rules_, MACHINE, offers_), c.allowed) << c.to;
  }
}

// With no names left, a named front is refused, while the nameless one needs no name and still
// gets its route.
TEST_F(ServedFrontsTest, ANameThatIsNotTheMachinesIsNamedTwiceInItsProblem) {
  names_.clear();
  const ServedFronts served =
      compute({front("wiki.office.quorvel", "3100"), front(std::nullopt, "3200")}, {});
  EXPECT_EQ(problems(served), (std::vector<std::optional<std::string>>{
                                  "wiki.office.quorvel is not a name of this machine; a record "
                                  "such as `wiki.office.quorvel -> <this machine>` makes it one",
                                  std::nullopt}));
  EXPECT_EQ(served.routes.size(), 1U);
}

} // namespace
} // namespace quorvel::agent
