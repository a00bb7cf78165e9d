#include "quorvel/base/blocking_call.h"

#include "quorvel/base/failure.h"

namespace quorvel::base {

Error detail::background_task_failed(std::exception_ptr escaped,
                                     const std::source_location& where) {
  if (!is_bug_found(escaped)) {
    run_failure_hook(failure_of_exception(escaped, where));
  }
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error(std::move(what), ErrorKind::Other).context("{}", BACKGROUND_TASK_FAILED);
}

} // namespace quorvel::base
