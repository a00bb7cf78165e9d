#pragma once
// What the agent remembers of unfinished uploads: which partial file it made for each
// destination (by the file's identity, so that a file another program put under that name is
// never continued), and which destinations an upload is writing right now. Kept in memory only:
// after a restart no partial file is continued. Safe from any thread; each call takes the lock
// for one lookup, insertion or removal.

#include "quorvel/sys/folder_handle.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::agent {

// The registry is emptied when it holds this many destinations before an insertion.
inline constexpr std::size_t MAX_REMEMBERED_PARTIALS = 1024;

class PartialFiles {
public:
  // Marks a destination as being written, until it goes.
  class BusyGuard {
  public:
    BusyGuard(BusyGuard&& other) noexcept
        : files_(std::exchange(other.files_, nullptr)),
          destination_(std::move(other.destination_)) {}
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    ~BusyGuard();

  private:
    friend class PartialFiles;
    BusyGuard(PartialFiles* files, std::string destination)
        : files_(files), destination_(std::move(destination)) {}
    PartialFiles* files_;
    std::string destination_;
  };

  PartialFiles() = default;
  PartialFiles(const PartialFiles&) = delete;
  PartialFiles& operator=(const PartialFiles&) = delete;

  // The identity of the partial file made for `destination`, if one was remembered.
  std::optional<sys::FileIdentity> find(const std::filesystem::path& destination) const;
  void remember(const std::filesystem::path& destination, sys::FileIdentity identity);
  void forget(const std::filesystem::path& destination);

  // Marks `destination` busy; none when an upload to it is already under way.
  std::optional<BusyGuard> enter(const std::filesystem::path& destination);

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, sys::FileIdentity> partials_;
  std::set<std::string> busy_;
};

} // namespace quorvel::agent
