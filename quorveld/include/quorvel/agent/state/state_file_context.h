#pragma once
// The context that every read and write of one of the agent's state files adds to a failure:
// the activity and the full path, so that a report names the file that could not be used.

#include "quorvel/base/error.h"

#include <filesystem>
#include <utility>

namespace quorvel::agent {

// Each passes success through and adds "reading <path>", "parsing <path>", "writing <path>"
// or "creating <path>" to a failure, keeping the failure as its cause.
template <class T>
base::Result<T> with_reading_context(base::Result<T> result, const std::filesystem::path& path) {
  return std::move(result).context("reading {}", path.string());
}
template <class T>
base::Result<T> with_parsing_context(base::Result<T> result, const std::filesystem::path& path) {
  return std::move(result).context("parsing {}", path.string());
}
template <class T>
base::Result<T> with_writing_context(base::Result<T> result, const std::filesystem::path& path) {
  return std::move(result).context("writing {}", path.string());
}
template <class T>
base::Result<T> with_creating_context(base::Result<T> result, const std::filesystem::path& path) {
  return std::move(result).context("creating {}", path.string());
}

// Creates `folder` and its missing parents, in context "creating <folder>".
base::Result<void> create_state_folder(const std::filesystem::path& folder);

} // namespace quorvel::agent
