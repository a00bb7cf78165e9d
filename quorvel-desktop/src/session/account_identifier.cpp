/*
 * Gives the current user's id, as the system reports it, in decimal text.
 */
#include "quorvel/desktop/session/account_identifier.h"

#include "quorvel/sys/process_id.h"

namespace quorvel::desktop {

std::string current_account_id() {
  return std::to_string(sys::current_user_id());
}

} // namespace quorvel::desktop
