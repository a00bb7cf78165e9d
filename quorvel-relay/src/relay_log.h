#pragma once
// The relay program's own log target.

#include "quorvel/relay/relay_texts.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::relay {

inline const base::log::Logger& relay_logger() {
  static const base::log::Logger logger{std::string(RELAY_LOG_TARGET)};
  return logger;
}

} // namespace quorvel::relay
