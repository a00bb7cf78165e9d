/*
 * Runs the command that shows or renames a network's domain, and checks the text it prints, the
 * stored DNS settings and the audit records. The fixture's run() gives the command a context on
 * the fixture's database, and dns() reads the settings of the office network back, so tests can
 * compare the state before and after. Without a new domain the command reports the current one;
 * with one it renames. Refused renames must leave both the settings and the audit table as they
 * were.
 */
#include "quorvel/control/main/network_domain_command.h"

#include "../signed_rules_fixture.h"

#include "quorvel/control/networks/store/network_changes.h"

#include "quorvel/proto/dns_settings.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::OFFICE;

// The ull suffix makes the whole product 64 bits wide; 2,592,000,000 does not fit a signed 32-bit
// int.
constexpr std::uint64_t THIRTY_DAYS_MS = 30ull * 24 * 3600 * 1000;

class NetworkDomainTest : public testing::SignedRulesTest {
protected:
  // What the command printed on standard output, or "Error: " and its error.
  std::string run(std::string network, std::optional<std::string> to = std::nullopt) {
    // A new key for each run will do, as nothing these tests compare depends on it.
    const ControlContext context{folder_.path(), mesh::DeviceKey::generate().value(), path_};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto ran = run_network_domain_command(context, NetworkDomain{std::move(network), to});
    std::string out = ::testing::internal::GetCapturedStdout();
    // Holds for refused commands as well: their error comes back in the result and becomes text on
    // the next lines.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    return ran ? out : "Error: " + ran.error().chain_text();
  }

  StoredDnsSettings dns() { return get_dns_settings(store_, OFFICE).value(); }
};

proto::DnsRecord record_to_machine(std::string name, std::string machine) {
  return {std::move(name), {proto::DnsTarget::Machine{std::move(machine)}}};
}

TEST_F(NetworkDomainTest, ShowsTheDomainOfTheSettingsElseOfTheName) {
  EXPECT_EQ(run("office"), "office.quorvel\n");
  EXPECT_EQ(run("nowhere"), "Error: network \"nowhere\" not found");

  proto::DnsSettings settings;
  settings.domain = "lab";
  ASSERT_TRUE(set_dns_settings(store_, OFFICE, settings));
  // Spaces around the network's name are ignored, and the stored label "lab" is printed with the
  // ".quorvel" ending added.
  EXPECT_EQ(run(" office "), "lab.quorvel\n");

  // The program hands the command to it, on the store of its state folder.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(control_main(Cli{folder_.path(), NetworkDomain{"office", std::nullopt}}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "lab.quorvel\n");
}

TEST_F(NetworkDomainTest, RenamesMovesTheNamesAndKeepsTheOldDomainFor30Days) {
  add_device(testing::device_id(1), OFFICE, "nas");
  proto::DnsSettings settings;
  // One record lies under the network's domain and one outside it; only the first may follow the
  // rename.
  settings.records = {record_to_machine("wiki.office.quorvel", "nas"),
                      record_to_machine("files.example", "nas")};
  settings.search = {"office.quorvel"};
  ASSERT_TRUE(set_dns_settings(store_, OFFICE, settings));
  const std::uint64_t revision = dns().revision;

  // The command reads the clock itself, so the times taken before and after it bound the moment it
  // used, and until_ms must lie 30 days after that span.
  const std::uint64_t before = base::unix_time_ms();
  EXPECT_EQ(run("office", " Lab.quorvel "),
            "office is lab.quorvel now; office.quorvel keeps working for 30 days\n" +
                std::string("a running server tells devices with its next change of the network, "
                            "or at once after a restart") +
                "\n");
  const std::uint64_t after = base::unix_time_ms();

  const StoredDnsSettings renamed = dns();
  // The domain, the records, the search list and the earlier domain change together in a single
  // step of the revision.
  EXPECT_EQ(renamed.revision, revision + 1);
  EXPECT_EQ(renamed.settings.domain, "lab");
  // The records come back in order of name, so files.example now stands before the renamed one
  // although it was stored second.
  EXPECT_EQ(renamed.settings.records,
            (std::vector<proto::DnsRecord>{record_to_machine("files.example", "nas"),
                                           record_to_machine("wiki.lab.quorvel", "nas")}));
  EXPECT_EQ(renamed.settings.search, std::vector<std::string>{"lab.quorvel"});
  ASSERT_EQ(renamed.settings.old_domains.size(), 1u);
  EXPECT_EQ(renamed.settings.old_domains[0].label, "office");
  EXPECT_GE(renamed.settings.old_domains[0].until_ms, before + THIRTY_DAYS_MS);
  EXPECT_LE(renamed.settings.old_domains[0].until_ms, after + THIRTY_DAYS_MS);
  // A moved name leaves a pair of records, one for the new name added and one for the old name
  // removed. The untouched files.example leaves none, and neither does the direct set_dns_settings
  // call above.
  EXPECT_EQ(testing::control_records(db_),
            (std::vector<std::string>{
                "added search domain lab.quorvel (with quorvel-control)",
                "removed search domain office.quorvel (with quorvel-control)",
                "added DNS record wiki.lab.quorvel -> nas (with quorvel-control)",
                "removed DNS record wiki.office.quorvel -> nas (with quorvel-control)",
                "renamed the network's domain to lab.quorvel (with quorvel-control)",
                "added earlier domain that keeps working office.quorvel (with quorvel-control)",
            }));
  EXPECT_EQ(run("office"), "lab.quorvel\n");

  // Back again within the 30 days: only the label just left keeps working.
  EXPECT_EQ(run("office", "office"),
            "office is office.quorvel now; lab.quorvel keeps working for 30 days\n" +
                std::string("a running server tells devices with its next change of the network, "
                            "or at once after a restart") +
                "\n");
  const StoredDnsSettings back = dns();
  // "office" is in use again, so it has left the list of earlier domains, and "lab" is the only
  // entry.
  ASSERT_EQ(back.settings.old_domains.size(), 1u);
  EXPECT_EQ(back.settings.old_domains[0].label, "lab");
}

TEST_F(NetworkDomainTest, TheDomainItHasAndRefusedLabelsWriteNothing) {
  struct Case {
    std::string to;
    std::string prints;
  };
  // The first two name the domain the network already has: case, surrounding spaces and the
  // ".quorvel" ending do not count, so " OFFICE.quorvel" equals "office". The other two are
  // refused as labels.
  const Case cases[] = {
      {"office", "office already has this domain\n"},
      {" OFFICE.quorvel", "office already has this domain\n"},
      {"a b", "Error: a b cannot be the network's domain: use one word of letters, digits and "
              "dashes, like office"},
      {"quorvel", "Error: the network's domain cannot be quorvel itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(run("office", c.to), c.prints);
  }
  EXPECT_EQ(dns(), StoredDnsSettings{});
  EXPECT_EQ(count_rows("audit"), 0);

  // A rename to a domain whose settings do not pass their checks is refused the same way.
  proto::DnsSettings settings;
  settings.records = {record_to_machine("wiki.office.quorvel", "nas")};
  ASSERT_TRUE(set_dns_settings(store_, OFFICE, settings));
  // Edits the stored text directly, turning "wiki.office.quorvel" into "wiki", a name without a
  // dot. The settings are now bad before the rename starts, so the error names this record and not
  // the new label "lab".
  exec("UPDATE networks SET dns = replace(dns, 'wiki.office.quorvel', 'wiki') WHERE id = '" +
       std::string(OFFICE) + "'");
  // Read after the edit, so the comparison below shows that the refused rename left even these
  // settings alone.
  const StoredDnsSettings broken = dns();
  EXPECT_EQ(run("office", "lab"),
            "Error: wiki must be a whole name with a dot, like wiki.home.quorvel");
  EXPECT_EQ(dns(), broken);
  EXPECT_EQ(count_rows("audit"), 0);
}

TEST_F(NetworkDomainTest, SignedRulesAreRenamedByTheAdminsOnly) {
  ASSERT_TRUE(store_version(office_document(), testing::T0));
  const StoredDnsSettings stored = dns();
  // Counted after the signed version is stored, so that records written by that step do not
  // matter; only a change made by the refused rename would show.
  const std::int64_t records = count_rows("audit");
  EXPECT_EQ(run("office", "lab"), "Error: the rules of office are signed, so only its admins "
                                  "rename it: in the app, or with `qv dns domain rename`");
  EXPECT_EQ(dns(), stored);
  EXPECT_EQ(count_rows("audit"), records);
  // Showing the domain still works for a network with signed rules; it is the rename that is
  // refused.
  EXPECT_EQ(run("office"), "office.quorvel\n");
}

} // namespace
} // namespace quorvel::control
