/*
 * Gives activity notes their wording and control requests their kind names, and holds the explicit
 * instantiations of encode_value and decode_value for a request and its envelope.
 */
#include "quorvel/proto/control_request.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

namespace quorvel::proto {

std::string activity_note_text(const ActivityNote& note, std::string_view device_name) {
  return std::visit(base::Overloaded{
                        [](const ActivityNote::OpenedConsole& opened) -> std::string {
                          return opened.looking_only ? "opened the web console, for looking only"
                                                     : "opened the web console";
                        },
                        [device_name](const ActivityNote::AskedUpdate&) {
                          return fmt::format("asked {} to update Quorvel", device_name);
                        },
                    },
                    note.value);
}

// The index of the alternative held picks the name, so CONTROL_REQUEST_KINDS must keep the order
// of the request's variant.
std::string_view control_request_kind(const ControlRequest& request) {
  return CONTROL_REQUEST_KINDS[request.value.index()];
}

// Works on the raw body instead of a decoded request, and hands over the same table of names that
// control_request_kind uses.
std::string name_unreadable_control_request(base::ByteView body) {
  return name_unreadable_request(body, RequestEnvelope::Versioned, CONTROL_REQUEST_KINDS);
}

template base::Result<void> encode_value(Writer&, const ControlRequest&);
template base::Result<void> decode_value(Reader&, ControlRequest&);
template base::Result<void> encode_value(Writer&, const ControlRequestEnvelope&);
template base::Result<void> decode_value(Reader&, ControlRequestEnvelope&);

} // namespace quorvel::proto
