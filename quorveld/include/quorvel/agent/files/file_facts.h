#pragma once
// The two one-answer file requests that change nothing: the facts of one path (`Stat`, links
// followed) and the entries of one folder (`List`, each entry as it is itself). Both resolve
// the request's path text (file_paths.h), pass the serving check, and block; the agent runs
// them on its blocking work.
//
// A listing gives at most MAX_LISTED_ENTRIES entries, the first the system enumerates, and says
// when the folder holds more; it never reads further than one entry past the limit. Entries are
// ordered folders first, then everything else, each group by the bytes of the name.

#include "quorvel/agent/files/path_checks.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::size_t MAX_LISTED_ENTRIES = 20000;

// The context words of the two requests' failures: "{word} {path}: {error}".
inline constexpr std::string_view WORD_STAT = "stat";
inline constexpr std::string_view WORD_LISTING = "listing";

// Milliseconds since 1970 of `time`; none for a time before 1970.
std::optional<std::uint64_t> modified_ms_of(std::chrono::sys_time<std::chrono::milliseconds> time);

// Orders `entries` as a listing shows them (stable).
void sort_listing(std::vector<proto::DirEntry>& entries);

// Fails as `resolve_path_text` and `check_serving_path`, then with "stat {path}: {error}"
// (PLACE_REPLACED when the checked path has become a link) or PLACE_REFUSAL when what was
// opened turns out to be protected. The facts are those of what the canonical path reaches
// without a link, looked at once.
base::Result<proto::FileStat> stat_file(std::string_view path_text,
                                        const std::optional<std::filesystem::path>& home,
                                        const ProtectedFolders& protected_folders);
// The same, running `after_check` between the check of the path and its opening: where a
// test changes the path.
base::Result<proto::FileStat> stat_file(std::string_view path_text,
                                        const std::optional<std::filesystem::path>& home,
                                        const ProtectedFolders& protected_folders,
                                        const std::function<void()>& after_check);

// Fails as `resolve_path_text` and `check_serving_path`, then with "listing {path}: {error}"
// or PLACE_REFUSAL as `stat_file`. The folder is opened once, without a link on its path, and
// listed through that descriptor. `limit` is for tests.
base::Result<proto::DirListing> list_folder(std::string_view path_text,
                                            const std::optional<std::filesystem::path>& home,
                                            const ProtectedFolders& protected_folders,
                                            std::size_t limit = MAX_LISTED_ENTRIES);
// The same, running `after_check` as `stat_file` does.
base::Result<proto::DirListing> list_folder(std::string_view path_text,
                                            const std::optional<std::filesystem::path>& home,
                                            const ProtectedFolders& protected_folders,
                                            std::size_t limit,
                                            const std::function<void()>& after_check);

} // namespace quorvel::agent
