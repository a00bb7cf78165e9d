#include "quorvel/agent/files/file_facts.h"

#include "quorvel/agent/files/file_paths.h"
#include "quorvel/agent/files/place_error.h"
#include "quorvel/agent/printing/printed_texts.h"

#include "quorvel/sys/folder_handle.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

proto::FileKind kind_of(sys::EntryType type) {
  switch (type) {
  case sys::EntryType::File:
    return proto::FileKind::File;
  case sys::EntryType::Folder:
    return proto::FileKind::Dir;
  case sys::EntryType::Link:
    return proto::FileKind::Symlink;
  case sys::EntryType::Special:
    return proto::FileKind::Other;
  }
  return proto::FileKind::Other;
}

} // namespace

std::optional<std::uint64_t> modified_ms_of(std::chrono::sys_time<std::chrono::milliseconds> time) {
  const auto since = time.time_since_epoch().count();
  if (since < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(since);
}

void sort_listing(std::vector<proto::DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const proto::DirEntry& a, const proto::DirEntry& b) {
                     const bool a_folder = a.kind == proto::FileKind::Dir;
                     const bool b_folder = b.kind == proto::FileKind::Dir;
                     if (a_folder != b_folder) {
                       return a_folder;
                     }
                     // std::string compares as unsigned bytes through char_traits<char>.
                     return a.name < b.name;
                   });
}

base::Result<proto::FileStat> stat_file(std::string_view path_text,
                                        const std::optional<fs::path>& home,
                                        const ProtectedFolders& protected_folders) {
  return stat_file(path_text, home, protected_folders, {});
}

base::Result<proto::FileStat> stat_file(std::string_view path_text,
                                        const std::optional<fs::path>& home,
                                        const ProtectedFolders& protected_folders,
                                        const std::function<void()>& after_check) {
  auto resolved = resolve_path_text(path_text, home);
  if (!resolved) {
    return resolved.error();
  }
  auto canonical = check_serving_path(*resolved, protected_folders);
  if (!canonical) {
    return canonical.error();
  }
  if (after_check) {
    after_check();
  }
  // The canonical path holds no link; one found now was put there since the check.
  const bool is_root = !canonical->has_filename();
  auto folder = sys::FolderHandle::open(is_root ? *canonical : canonical->parent_path());
  if (!folder) {
    return wrapped_place_error(WORD_STAT, *resolved, folder.error());
  }
  const std::string name = canonical->filename().string();
  auto info = is_root ? folder->info() : folder->entry_info(name);
  if (!info) {
    return wrapped_place_error(WORD_STAT, *resolved, info.error());
  }
  if (info->type == sys::EntryType::Link) {
    return place_error(proto::AgentErrorCode::Io,
                       fmt::format("{} {}: {}", WORD_STAT, resolved->string(), PLACE_REPLACED));
  }
  // A folder is judged by itself, anything else by the folder that holds it.
  std::optional<sys::FolderHandle> inner;
  if (info->type == sys::EntryType::Folder && !is_root) {
    auto opened = folder->open_folder(name);
    if (!opened) {
      return wrapped_place_error(WORD_STAT, *resolved, opened.error());
    }
    inner = std::move(*opened);
    info = inner->info();
    if (!info) {
      return wrapped_place_error(WORD_STAT, *resolved, info.error());
    }
  }
  const sys::FolderHandle& judged = inner ? *inner : *folder;
  const fs::path judged_path = inner || is_root ? *canonical : canonical->parent_path();
  if (auto refused = refuse_protected_folder(judged, judged_path,
                                             look_up_protected_folders(protected_folders));
      !refused) {
    return refused.error();
  }
  return proto::FileStat{replace_invalid_utf8(resolved->string()), kind_of(info->type), info->size,
                         modified_ms_of(info->modified), std::nullopt};
}

base::Result<proto::DirListing> list_folder(std::string_view path_text,
                                            const std::optional<fs::path>& home,
                                            const ProtectedFolders& protected_folders,
                                            std::size_t limit) {
  return list_folder(path_text, home, protected_folders, limit, {});
}

base::Result<proto::DirListing> list_folder(std::string_view path_text,
                                            const std::optional<fs::path>& home,
                                            const ProtectedFolders& protected_folders,
                                            std::size_t limit,
                                            const std::function<void()>& after_check) {
  auto resolved = resolve_path_text(path_text, home);
  if (!resolved) {
    return resolved.error();
  }
  auto canonical = check_serving_path(*resolved, protected_folders);
  if (!canonical) {
    return canonical.error();
  }
  if (after_check) {
    after_check();
  }
  auto folder = sys::FolderHandle::open(*canonical);
  if (!folder) {
    return wrapped_place_error(WORD_LISTING, *resolved, folder.error());
  }
  if (auto refused = refuse_protected_folder(*folder, *canonical,
                                             look_up_protected_folders(protected_folders));
      !refused) {
    return refused.error();
  }
  auto read = folder->read_entries(limit);
  if (!read) {
    return wrapped_place_error(WORD_LISTING, *resolved, read.error());
  }
  proto::DirListing listing{replace_invalid_utf8(resolved->string()), {}, read->more};
  listing.entries.reserve(read->entries.size());
  for (sys::FolderEntry& entry : read->entries) {
    listing.entries.push_back(proto::DirEntry{replace_invalid_utf8(std::move(entry.name)),
                                              kind_of(entry.info.type), entry.info.size,
                                              modified_ms_of(entry.info.modified)});
  }
  sort_listing(listing.entries);
  return listing;
}

} // namespace quorvel::agent
