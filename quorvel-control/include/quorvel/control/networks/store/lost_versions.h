#pragma once
// The versions of a network's signed rules that devices offered and the control plane could
// not keep (they came without the people directory, or from a device that may not vouch for
// versions signed outside the chain of signers). Other devices may know them already, so a
// later version that would go past them without carrying them is refused until a bundle with
// the people directory is kept.
//
//     key    network id, and whether the versions were signed outside the chain (Foreign)
//     value  the newest number offered and its header hash; a later offer replaces it
//
// Nothing of it is saved: after a restart it starts empty. It is touched only from jobs on the
// store's strand, which orders every use, so it has no lock of its own.

#include "quorvel/proto/signed_rules.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::control {

enum class LostKind {
  // Versions signed along the chain of signers.
  Chain,
  // Versions signed outside it, offered by a device that could not vouch for them.
  Foreign,
};

struct LostVersion {
  std::uint64_t number = 0;
  proto::Bytes32 hash{};

  friend bool operator==(const LostVersion&, const LostVersion&) = default;
};

class LostVersions {
public:
  std::optional<LostVersion> find(std::string_view network, LostKind kind) const {
    const auto found = entries_.find(std::pair{std::string(network), kind});
    if (found == entries_.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  // Sets the entry, replacing what was there.
  void remember(std::string_view network, LostKind kind, LostVersion version) {
    entries_.insert_or_assign(std::pair{std::string(network), kind}, version);
  }
  // Removes both entries of the network.
  void forget(std::string_view network) {
    entries_.erase(std::pair{std::string(network), LostKind::Chain});
    entries_.erase(std::pair{std::string(network), LostKind::Foreign});
  }

private:
  std::map<std::pair<std::string, LostKind>, LostVersion> entries_;
};

} // namespace quorvel::control
