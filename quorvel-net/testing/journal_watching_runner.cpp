/*
 * Fills ran and journal_there before the scripted failure is returned, so failing commands are
 * noted too and indexes match.
 */
#include "quorvel/net/testing/journal_watching_runner.h"

namespace quorvel::net::testing {

base::Result<std::string> JournalWatchingRunner::run(const sys::SystemCommand& command) {
  ran.push_back(sys::command_line_text(command));
  journal_there.push_back(std::filesystem::exists(journal));
  if (fails) {
    return base::Error(*fails);
  }
  return std::string();
}

} // namespace quorvel::net::testing
