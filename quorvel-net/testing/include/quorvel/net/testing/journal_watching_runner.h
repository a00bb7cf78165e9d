#pragma once
// A command runner that notes, for every command, whether the journal file was there when the
// command ran, to show that a change was journalled before it was made. Commands fail with the
// text a test gives, or succeed with no output.

#include "quorvel/sys/system_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net::testing {

struct JournalWatchingRunner final : sys::CommandRunner {
  explicit JournalWatchingRunner(std::filesystem::path journal) : journal(std::move(journal)) {}

  base::Result<std::string> run(const sys::SystemCommand& command) override;

  std::filesystem::path journal;
  std::optional<std::string> fails;
  std::vector<std::string> ran;
  std::vector<bool> journal_there;
};

} // namespace quorvel::net::testing
