/*
 * Takes the service ticket's text from an environment variable or else from the built-in constant,
 * and accepts it only if its key is the email sign-in one. Blank text gives an empty optional, not
 * an error.
 */
#include "quorvel/desktop/session/service_ticket.h"

#include "quorvel/desktop/session/join_tasks.h"

#include "quorvel/mesh/joining/join_network.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace quorvel::desktop {

base::Result<std::optional<proto::JoinTicket>> read_service_ticket() {
  std::string_view text = BUILT_IN_SERVICE_TICKET;
  const std::string variable(SERVICE_TICKET_VARIABLE);
  // A variable set to blanks still replaces the built-in text, giving no ticket, while one that is
  // not valid UTF-8 is ignored.
  if (const char* set = std::getenv(variable.c_str()); set != nullptr && base::is_valid_utf8(set)) {
    text = set;
  }
  text = base::trim_white_space(text);
  if (text.empty()) {
    return std::optional<proto::JoinTicket>();
  }
  base::Result<proto::JoinTicket> ticket = mesh::parse_join_key_text(text, std::nullopt);
  if (!ticket) {
    return std::move(ticket.error()).context("{}", SERVICE_TICKET_TEXT);
  }
  if (base::trim_white_space(ticket->key) != EMAIL_SIGN_IN_KEY) {
    return base::Error(fmt::format(fmt::runtime(NOT_AN_EMAIL_TICKET_FORMAT), variable),
                       base::ErrorKind::InvalidInput);
  }
  ticket->key = std::string(EMAIL_SIGN_IN_KEY);
  return std::optional<proto::JoinTicket>(std::move(*ticket));
}

} // namespace quorvel::desktop
