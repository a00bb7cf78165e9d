#pragma once
// Where the computer sends the private network's names while the network is on: to the
// network's name server on the adapter. The rules outlive the adapter, so each way of setting
// them is journalled before it is made:
//
//   systemd-resolved runs   the adapter's link settings, journalled as a name rule; taken
//                           back by reverting the link
//   otherwise               the resolver file rewritten in place, journalled as the file's
//                           edit (what it held before, what was written); taken back by
//                           writing the earlier text again while the file still holds ours
//
// A copy of the file's earlier text in the state folder lets the undo find it by the file's
// mark when the journal is lost.

#include "quorvel/net/network/journal/change_journal.h"

#include "quorvel/sys/name_rules.h"
#include "quorvel/sys/system_commands.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::net {

// In the state folder: the resolver file's text from before the names went in.
inline constexpr std::string_view RESOLVER_COPY_FILE = "resolv.conf.before";

struct NameRulesPlace {
  sys::CommandRunner& runner;
  // systemd-resolved runs: the link's settings, else the resolver file.
  bool resolved = false;
  std::string link;
  std::filesystem::path resolver_file;
  std::filesystem::path saved_copy;
};

// The place as this computer has it: `link` the adapter's name, `state_folder` the server's.
NameRulesPlace standard_name_rules_place(sys::CommandRunner& runner, std::string link,
                                         const std::filesystem::path& state_folder);

// Replaces the names in force with `settings`; journalled first, and nothing is set when the
// journal cannot be written.
base::Result<void> set_name_rules(ChangeJournal& journal, const NameRulesPlace& place,
                                  const sys::NameRuleSettings& settings);

// Takes the names back as the journal records them (for the resolver file, by its mark when
// the journal has no record); the entry goes once they are gone.
base::Result<void> remove_name_rules(ChangeJournal& journal, const NameRulesPlace& place);

// Whether the names set with `settings` are still in force.
bool name_rules_present(const ChangeJournal& journal, const NameRulesPlace& place,
                        const sys::NameRuleSettings& settings);

} // namespace quorvel::net
