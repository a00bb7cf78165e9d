#pragma once
// Reading the status waitpid() gives, shared by the files of this component that wait for
// children.

#include "quorvel/sys/child_process.h"

#include <sys/wait.h>

#include <optional>

namespace quorvel::sys::detail {

// How the child of a waitpid() status `raw` ended; empty for a child that only stopped.
inline ExitStatus exit_status_of(int raw) {
  if (WIFEXITED(raw)) {
    return ExitStatus{.code = WEXITSTATUS(raw), .signal = std::nullopt};
  }
  if (WIFSIGNALED(raw)) {
    return ExitStatus{.code = std::nullopt, .signal = WTERMSIG(raw)};
  }
  return ExitStatus{};
}

} // namespace quorvel::sys::detail
