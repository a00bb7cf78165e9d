#pragma once
// The loggers of the trust code, one per log target, which the files of each part share.

#include "quorvel/mesh/rules_keeper.h"
#include "quorvel/mesh/trust/client/rules_sync.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::mesh::detail {

inline const base::log::Logger& client_logger() {
  static const base::log::Logger logger{std::string(TRUST_CLIENT_LOG_TARGET)};
  return logger;
}

inline const base::log::Logger& keeper_logger() {
  static const base::log::Logger logger{std::string(KEEPER_LOG_TARGET)};
  return logger;
}

} // namespace quorvel::mesh::detail
