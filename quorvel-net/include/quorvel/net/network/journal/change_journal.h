#pragma once
// The journal of the helper's lasting changes, the file `network-changes.json` in its state
// folder. Every entry is written before the change it names is made, so that whatever a run
// leaves behind, the next start, `restore` or `uninstall` can undo. The file exists exactly
// when the list is not empty.
//
// One thread owns a journal at a time (the run at start, then the owner of the system's
// settings); nothing here locks.

#include "quorvel/net/network/journal/changes.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view JOURNAL_FILE = "network-changes.json";
// Written whole and flushed before it replaces the journal.
inline constexpr std::string_view JOURNAL_TEMPORARY_FILE = "network-changes.new";

struct ChangeJournal {
  std::filesystem::path path; // <state folder>/network-changes.json
  // In the order made; callers act on the first entry of a kind.
  std::vector<Change> changes;
};

// Creates the state folder (and its parents) and reads the journal in it: an empty list when
// there is no file, and when the file is damaged, which is logged as an error and left on
// disk until the next write. Fails with "creating <folder>" or "reading <file>" and the
// system's error.
base::Result<ChangeJournal> load_change_journal(const std::filesystem::path& state_folder);

// Writes the whole list: to the temporary file, flushed, then renamed over the journal; an
// empty list deletes the journal instead (a missing file is success). Fails with "writing
// <journal>" and the cause; the journal then keeps its earlier content.
base::Result<void> save_change_journal(const ChangeJournal& journal);

// Adds `change` unless an equal entry is there, and writes; with an equal entry present it
// only writes again when the file has gone. On a failed write the entry stays in the list.
base::Result<void> record_change(ChangeJournal& journal, Change change);

// Makes `change` the only entry of `kind` (at the end), or removes every entry of `kind`, and
// writes when the list changed or no longer agrees with whether the file exists.
base::Result<void> replace_change_of_kind(ChangeJournal& journal, ChangeKind kind,
                                          std::optional<Change> change);

// Removes every entry equal to `change`, and writes when one was removed.
base::Result<void> forget_change(ChangeJournal& journal, const Change& change);

// The entry's settings when it is a kill switch entry.
std::optional<KillSwitchSettings> kill_switch_settings_of(const Change& change);

} // namespace quorvel::net
