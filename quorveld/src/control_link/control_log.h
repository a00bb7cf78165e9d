#pragma once
// The log of the control-plane link and of what it applies (target quorveld::control).

#include "quorvel/base/log.h"

namespace quorvel::agent::detail {

inline const base::log::Logger& control_logger() {
  static const base::log::Logger logger{"quorveld::control"};
  return logger;
}

} // namespace quorvel::agent::detail
