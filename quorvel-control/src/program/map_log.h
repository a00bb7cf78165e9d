#pragma once
// The log target of the connection map's side of the control plane.

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::control {

inline const base::log::Logger& map_logger() {
  static const base::log::Logger logger{"quorvel_control::map"};
  return logger;
}

} // namespace quorvel::control
