#include "quorvel/net/network/names/name_rules.h"

#include "quorvel/sys/resolver_config.h"
#include "quorvel/sys/state_file.h"

#include <algorithm>

namespace quorvel::net {
namespace {

bool edits_file(const Change& change, const std::filesystem::path& file) {
  const auto* edit = std::get_if<Change::File>(&change.value);
  return edit && std::filesystem::path(edit->path) == file;
}

const Change::File* file_edit_of(const ChangeJournal& journal, const std::filesystem::path& file) {
  auto entry = std::find_if(journal.changes.begin(), journal.changes.end(),
                            [&](const Change& change) { return edits_file(change, file); });
  return entry == journal.changes.end() ? nullptr : &std::get<Change::File>(entry->value);
}

base::Result<void> set_in_file(ChangeJournal& journal, const NameRulesPlace& place,
                               const sys::NameRuleSettings& settings) {
  base::Result<sys::FileEdit> edit =
      sys::plan_resolver_config(place.resolver_file, place.saved_copy, settings);
  if (!edit) {
    return std::move(edit.error());
  }
  // The entry of an earlier setting names the same earlier text; the new one replaces it.
  std::erase_if(journal.changes,
                [&](const Change& change) { return edits_file(change, place.resolver_file); });
  journal.changes.push_back(
      Change{Change::File{place.resolver_file.string(), edit->before, edit->after}});
  if (auto saved = save_change_journal(journal); !saved) {
    return saved;
  }
  return sys::apply_file_edit(*edit, place.saved_copy);
}

base::Result<void> remove_from_file(ChangeJournal& journal, const NameRulesPlace& place) {
  const Change::File* recorded = file_edit_of(journal, place.resolver_file);
  if (!recorded) {
    if (auto undone = sys::undo_marked_resolver_config(place.resolver_file, place.saved_copy);
        !undone) {
      return std::move(undone.error());
    }
    return base::ok();
  }
  const Change::File entry = *recorded;
  // A file that somebody else wrote since is theirs now and stays as it is.
  if (auto undone = sys::undo_file_edit({entry.path, entry.before.value_or(""), entry.after});
      !undone) {
    return std::move(undone.error());
  }
  return forget_change(journal, Change{entry});
}

bool present_in_file(const ChangeJournal& journal, const NameRulesPlace& place) {
  const Change::File* recorded = file_edit_of(journal, place.resolver_file);
  if (!recorded) {
    return false;
  }
  base::Result<base::Bytes> now = sys::read_file(place.resolver_file);
  return now && std::string(now->begin(), now->end()) == recorded->after;
}

} // namespace

NameRulesPlace standard_name_rules_place(sys::CommandRunner& runner, std::string link,
                                         const std::filesystem::path& state_folder) {
  return {runner, sys::systemd_resolved_runs(), std::move(link),
          sys::ResolverFiles::standard().config, state_folder / RESOLVER_COPY_FILE};
}

base::Result<void> set_name_rules(ChangeJournal& journal, const NameRulesPlace& place,
                                  const sys::NameRuleSettings& settings) {
  if (!place.resolved) {
    return set_in_file(journal, place, settings);
  }
  if (auto recorded = record_change(journal, Change{Change::NameRule{}}); !recorded) {
    return recorded;
  }
  return sys::ResolvedLink(place.runner, place.link).set(settings);
}

base::Result<void> remove_name_rules(ChangeJournal& journal, const NameRulesPlace& place) {
  if (!place.resolved) {
    return remove_from_file(journal, place);
  }
  if (auto reverted = sys::ResolvedLink(place.runner, place.link).revert(); !reverted) {
    return reverted;
  }
  return forget_change(journal, Change{Change::NameRule{}});
}

bool name_rules_present(const ChangeJournal& journal, const NameRulesPlace& place,
                        const sys::NameRuleSettings& settings) {
  if (!place.resolved) {
    return present_in_file(journal, place);
  }
  base::Result<bool> present = sys::ResolvedLink(place.runner, place.link).present(settings);
  return present && *present;
}

} // namespace quorvel::net
