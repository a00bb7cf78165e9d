/*
 * Passes a bare request body, with no envelope, to one shared naming routine together with the
 * network's or subnet's own kinds.
 */
#include "quorvel/proto/network_messages.h"

namespace quorvel::proto {

std::string name_unreadable_network_request(base::ByteView body) {
  return name_unreadable_request(body, RequestEnvelope::None, NETWORK_REQUEST_KINDS);
}

std::string name_unreadable_subnet_request(base::ByteView body) {
  return name_unreadable_request(body, RequestEnvelope::None, SUBNET_REQUEST_KINDS);
}

} // namespace quorvel::proto
