#include "relay/relay_tasks.h"

namespace quorvel::transport::detail {

void log_escaped(std::string_view task, std::exception_ptr exception,
                 const std::source_location& where) {
  // Logs the failure as a bug; the error itself has no one to go to.
  (void)base::detail::escaped_exception(task, exception, where);
}

} // namespace quorvel::transport::detail
