#include "quorvel/agent/files/partial_files.h"

namespace quorvel::agent {

PartialFiles::BusyGuard::~BusyGuard() {
  if (files_ != nullptr) {
    std::lock_guard lock(files_->mu_);
    files_->busy_.erase(destination_);
  }
}

std::optional<sys::FileIdentity>
PartialFiles::find(const std::filesystem::path& destination) const {
  std::lock_guard lock(mu_);
  auto found = partials_.find(destination.string());
  if (found == partials_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void PartialFiles::remember(const std::filesystem::path& destination, sys::FileIdentity identity) {
  std::lock_guard lock(mu_);
  if (partials_.size() >= MAX_REMEMBERED_PARTIALS) {
    partials_.clear();
  }
  partials_[destination.string()] = identity;
}

void PartialFiles::forget(const std::filesystem::path& destination) {
  std::lock_guard lock(mu_);
  partials_.erase(destination.string());
}

std::optional<PartialFiles::BusyGuard>
PartialFiles::enter(const std::filesystem::path& destination) {
  std::lock_guard lock(mu_);
  if (!busy_.insert(destination.string()).second) {
    return std::nullopt;
  }
  return BusyGuard(this, destination.string());
}

} // namespace quorvel::agent
