#pragma once
// The authorities the server added, while it runs: shared by the run and every connection,
// changed only under its lock, one caller at a time.

#include "quorvel/net/network/authorities/added_authorities.h"

#include "quorvel/base/bytes.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::net {

struct AuthorityState {
  std::filesystem::path folder; // the server's state folder
  std::mutex mu;
  // Guarded by mu: the records of `authorities.json`, new ones at the end, and the
  // certificates (DER) each caller asked to be trusted, by caller number.
  std::vector<Added> added;
  std::map<std::uint64_t, std::vector<base::Bytes>> wanted;
};

// The state with the list of `state_dir`; a list that cannot be read is a warning and an empty
// list.
std::shared_ptr<AuthorityState> open_authority_state(const std::filesystem::path& state_dir);

} // namespace quorvel::net
