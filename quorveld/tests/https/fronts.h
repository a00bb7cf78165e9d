#pragma once
// A front as the signed rules list it: the name served, where it forwards to and the host
// named with the target.

#include "quorvel/proto/https_messages.h"

#include <optional>
#include <string>
#include <utility>

namespace quorvel::agent::testing {

inline proto::Front front(std::optional<std::string> name, std::string to,
                          std::optional<std::string> host = std::nullopt) {
  return {std::move(name), std::move(to), std::move(host)};
}

} // namespace quorvel::agent::testing
