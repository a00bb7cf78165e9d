#pragma once
// The logger of the rules keeper, which its files share.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::mesh::detail {

inline const base::log::Logger& keeper_logger() {
  static const base::log::Logger logger{std::string(KEEPER_LOG_TARGET)};
  return logger;
}

} // namespace quorvel::mesh::detail
