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

// What the control plane's endpoint did with devices' handshakes, logged at debug level as it
// stops: quiet by default, for whoever tunes the backlog under a storm of devices.
inline const base::log::Logger& handshakes_logger() {
  static const base::log::Logger logger{std::string(CONTROL_LOG_TARGET) + "::handshakes"};
  return logger;
}

} // namespace quorvel::control
