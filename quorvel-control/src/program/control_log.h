#pragma once
// The control plane program's own log target.

#include "quorvel/control/program/control_texts.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::control {

inline const base::log::Logger& control_logger() {
  static const base::log::Logger logger{std::string(CONTROL_LOG_TARGET)};
  return logger;
}

} // namespace quorvel::control
