#pragma once
// The logger of the signed-rules client, which its files share.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::mesh::detail {

inline const base::log::Logger& client_logger() {
  static const base::log::Logger logger{std::string(TRUST_CLIENT_LOG_TARGET)};
  return logger;
}

} // namespace quorvel::mesh::detail
