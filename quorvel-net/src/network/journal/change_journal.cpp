/*
 * Keeps the list of system changes in memory and in a file. Loading reads the whole file into a
 * ChangeJournal; the editing functions change the list first and then save all of it again, so the
 * file is never patched in place. An empty list is stored as no file, and a missing file loads as
 * an empty list. Some edits change nothing in memory, and two of the functions then still look
 * whether the file's presence fits the list.
 */
#include "quorvel/net/network/journal/change_journal.h"

#include "quorvel/net/network/journal/journal_text.h"

#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/log.h"
#include "quorvel/base/system_error.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::net {
namespace {

const base::log::Logger& journal_log() {
  static const base::log::Logger logger{"quorvel_net::journal"};
  return logger;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::symlink_status(path, error);
  // A missing path sets the error as well, so no error means there is something there. Links are
  // not followed: one that points nowhere still counts as existing.
  return !error;
}

} // namespace

base::Result<ChangeJournal> load_change_journal(const std::filesystem::path& state_folder) {
  // Root's alone, as the journal names what the helper changed.
  if (auto created = sys::create_private_folder(state_folder); !created) {
    return std::move(created.error()).context("creating {}", state_folder.string());
  }
  ChangeJournal journal{state_folder / JOURNAL_FILE, {}};
  auto bytes = sys::read_file(journal.path);
  if (!bytes) {
    if (bytes.error().kind() == base::ErrorKind::NotFound) {
      // No file is the normal state of an empty journal, not a failure; other read errors are
      // returned.
      return journal;
    }
    return std::move(bytes.error());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto changes = parse_change_journal(text);
  if (!changes) {
    journal_log().error("{} is damaged ({}); looking for Quorvel's marks instead",
                        journal.path.string(), changes.error().message());
    // The list stays empty but the path is set, so the journal can still be used. The damaged file
    // is left where it is until a later save replaces or removes it.
    return journal;
  }
  journal.changes = std::move(*changes);
  return journal;
}

base::Result<void> save_change_journal(const ChangeJournal& journal) {
  if (journal.changes.empty()) {
    std::error_code removed;
    // Removing a file that is not there sets no error, so saving an empty journal twice succeeds.
    std::filesystem::remove(journal.path, removed);
    if (removed) {
      return base::error_from_code(removed);
    }
    return base::ok();
  }
  auto text = format_change_journal(journal.changes);
  if (!text) {
    return std::move(text.error());
  }
  // The text goes to a second file in the same folder and is then renamed over the journal. The
  // rename stays within one folder and replaces the old file in one step, so a stop halfway
  // through writing leaves the old journal whole.
  const std::filesystem::path temporary = journal.path.parent_path() / JOURNAL_TEMPORARY_FILE;
  const base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto written = sys::create_and_write_file(temporary, bytes, sys::FileSecrecy::Secret);
      !written) {
    return std::move(written.error()).context("writing {}", journal.path.string());
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, journal.path, renamed);
  if (renamed) {
    return base::error_from_code(renamed).context("writing {}", journal.path.string());
  }
  return base::ok();
}

base::Result<void> record_change(ChangeJournal& journal, Change change) {
  if (std::find(journal.changes.begin(), journal.changes.end(), change) != journal.changes.end()) {
    // An equal entry is not added again; it is written out again only if the file has gone
    // missing.
    if (file_exists(journal.path)) {
      return base::ok();
    }
    return save_change_journal(journal);
  }
  journal.changes.push_back(std::move(change));
  return save_change_journal(journal);
}

base::Result<void> replace_change_of_kind(ChangeJournal& journal, ChangeKind kind,
                                          std::optional<Change> change) {
  const std::vector<Change> before = journal.changes;
  // Entries of the kind go whatever their payload, and the new one is added at the end. With a
  // kill switch entry before a firewall entry, even equal settings swap the two, which counts as a
  // difference and is saved.
  std::erase_if(journal.changes, [&](const Change& entry) { return entry.kind() == kind; });
  if (change) {
    journal.changes.push_back(std::move(*change));
  }
  if (journal.changes != before) {
    return save_change_journal(journal);
  }
  // The list is unchanged, but an empty list with a file, or a filled list without one, means the
  // disk disagrees, and saving puts it right.
  if (journal.changes.empty() == file_exists(journal.path)) {
    return save_change_journal(journal);
  }
  return base::ok();
}

base::Result<void> forget_change(ChangeJournal& journal, const Change& change) {
  const std::size_t count = journal.changes.size();
  std::erase(journal.changes, change);
  if (journal.changes.size() == count) {
    return base::ok();
  }
  return save_change_journal(journal);
}

std::optional<KillSwitchSettings> kill_switch_settings_of(const Change& change) {
  if (const auto* kill_switch = std::get_if<Change::KillSwitch>(&change.value)) {
    return kill_switch->settings;
  }
  return std::nullopt;
}

} // namespace quorvel::net
