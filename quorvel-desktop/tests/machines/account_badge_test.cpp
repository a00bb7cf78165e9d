/*
 * Checks the small badge that tells which account commands run as on a machine, and which machines
 * the setting applies to. The badge is worked out from rows of account, origin, program and
 * problem: its text is short, and its longer text lists the rows line by line. Whether a machine
 * counts depends on its system and on the policy naming it.
 */
#include "quorvel/desktop/machines/account_badge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::account_badge_test {
namespace {

using proto::RunAsRow;

TEST(AccountBadge, TheFirstChosenAccountOrAProblemMakesTheBadge) {
  struct Case {
    std::string name;
    std::vector<RunAsRow> rows;
    std::optional<AccountBadge> badge;
  };
  const RunAsRow nothing{"the agent's own account", "nothing chosen", std::nullopt, std::nullopt};
  const RunAsRow svc{"svc (.\\qvtest)", "from all Windows machines", std::nullopt, std::nullopt};
  const RunAsRow backup{"backup", "from tag db", "pg_dump", std::nullopt};
  const RunAsRow waiting{"svc (.\\qvtest)", "from this machine", std::nullopt,
                         "waits for the newest password from an admin"};
  // The agent's own account makes no badge even when it was chosen by a tag, so the search goes on
  // to the next row. The badge shows the first word, "svc" of "svc (.\qvtest)". A row without a
  // program reads "everything", and a problem in a later row still outranks an account chosen
  // earlier.
  const std::vector<Case> cases = {
      {"nothing chosen", {nothing}, std::nullopt},
      {"the agent's own, chosen",
       {{"the agent's own account", "from tag db", std::nullopt, std::nullopt}},
       std::nullopt},
      {"an account of two words",
       {svc},
       AccountBadge{"as svc", kit::MUTED, "everything: svc (.\\qvtest) from all Windows machines"}},
      {"a program's account after nothing chosen",
       {nothing, backup},
       AccountBadge{"as backup", kit::MUTED,
                    "everything: the agent's own account nothing chosen\n"
                    "pg_dump: backup from tag db"}},
      {"a problem anywhere",
       {svc, waiting},
       AccountBadge{"account problem", kit::RED,
                    "everything: svc (.\\qvtest) from all Windows machines\n"
                    "everything: svc (.\\qvtest) from this machine - waits for the newest "
                    "password from an admin"}},
      {"no rows", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_badge_of(c.rows), c.badge);
  }
}

TEST(AccountBadge, OnlyMachinesTheSettingSpeaksOfGetOne) {
  proto::Device machine;
  machine.id = proto::EndpointId(proto::EndpointId::Array{7});
  const proto::RunAsPolicy empty;
  proto::RunAsPolicy naming;
  // Names this machine by its id, which makes the setting apply on a system it otherwise skips.
  naming.uses.push_back({proto::RunAsScope{proto::RunAsScope::Machine{machine.id}}, {}, "svc"});
  struct Case {
    std::string os;
    const proto::RunAsPolicy* policy;
    bool applies;
  };
  // The system is compared with its case, so "Windows" does not count as "windows".
  const std::vector<Case> cases = {
      {"windows", &empty, true}, {"linux", &empty, true},  {"Windows", &empty, false},
      {"macos", &empty, false},  {"macos", &naming, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    machine.info.os = c.os;
    EXPECT_EQ(run_as_applies_to(*c.policy, machine), c.applies);
  }
  EXPECT_EQ(machine_account_badge(nullptr, machine, std::nullopt, {}), std::nullopt);
}

} // namespace
} // namespace quorvel::desktop::account_badge_test
