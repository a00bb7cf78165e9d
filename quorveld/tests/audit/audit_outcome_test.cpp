/*
 * Checks how an agent's answer becomes the outcome recorded for it: a table pairs each answer with
 * the outcome wanted, and one loop compares them.
 */
#include "quorvel/agent/audit/audit_outcome.h"

#include "../file_failure.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::agent {
namespace {

using proto::AgentReply;
using proto::Outcome;
using testing::ok_outcome;

TEST(AuditOutcomeOfAnswer, RecordsWhatTheAnswerSays) {
  proto::ExecResult timed_out;
  timed_out.timed_out = true;
  timed_out.exit_code = 0;
  timed_out.duration_ms = 30000;
  proto::ExecResult exited;
  exited.exit_code = -1;
  proto::DirListing listing;
  listing.entries.resize(3);
  struct Case {
    std::string_view name;
    AgentReply answer;
    Outcome want;
  };
  // An exit code counts as a result and not as a failure, so even -1 is ok. With neither a
  // time-out nor an exit code, the process is taken as killed by a signal. One log that could not
  // be emptied makes the whole outcome a failure, which still counts those that were.
  const Case cases[] = {
      {"time-out wins over an exit code",
       {timed_out},
       {Outcome::Failed{"timed out after 30000 ms"}}},
      {"exit code", {exited}, ok_outcome("exit -1")},
      {"signal", {proto::ExecResult{}}, ok_outcome("killed by a signal")},
      {"listing", {listing}, ok_outcome("3 entries")},
      {"forbidden",
       {proto::ErrorBody{proto::AgentErrorCode::Forbidden, "no"}},
       {Outcome::Failed{"no"}}},
      {"not found",
       {proto::ErrorBody{proto::AgentErrorCode::NotFound, "gone"}},
       {Outcome::Refused{"gone"}}},
      {"logs cleared", {AgentReply::LogsCleared{{"a", "b"}, {}}}, ok_outcome("2 logs emptied")},
      {"logs partly cleared",
       {AgentReply::LogsCleared{{"a"}, {"b: busy", "c: gone"}}},
       {Outcome::Failed{"1 logs emptied; not b: busy; c: gone"}}},
      {"anything else", {AgentReply::RunStarted{}}, ok_outcome()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audit_outcome_of_answer(c.answer), c.want);
  }
}

} // namespace
} // namespace quorvel::agent
