#pragma once
// The log of the network session, its run loop and its join tasks.

#include "quorvel/desktop/session/control_plane_watch.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::desktop::detail {

inline const base::log::Logger& fleet_logger() {
  static const base::log::Logger logger{std::string(FLEET_LOG_TARGET)};
  return logger;
}

} // namespace quorvel::desktop::detail
