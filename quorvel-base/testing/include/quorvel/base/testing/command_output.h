#pragma once
// Runs a helper program of the test machine (a reference tool to compare with).

#include "quorvel/base/bytes.h"

#include <optional>
#include <string>

namespace quorvel::base::testing {

// The standard output of the shell command `command`; nullopt when it cannot run or exits
// with a status other than 0.
std::optional<Bytes> command_output(const std::string& command);

} // namespace quorvel::base::testing
