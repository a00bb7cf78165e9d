// Reads arbitrary bytes as what the agent program printed and as text pasted into the ticket
// field. Nothing crashes; a picked ticket lies in the text, starts with "qvj" and holds only
// the ticket's characters; a reason is one line.

#include "quorvel/desktop/agent/agent_output.h"
#include "quorvel/desktop/agent_page/agent_dialogs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_service_status(text);
  if (agent_failure_reason(text).find('\n') != std::string::npos) {
    std::abort();
  }
  if (const std::optional<std::string> ticket = pick_ticket(text)) {
    const bool ticket_characters =
        ticket->find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
        std::string::npos;
    if (!ticket->starts_with("qvj") || ticket->size() <= 3 || !ticket_characters ||
        text.find(*ticket) == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
