#include "quorvel/proto/signed_rules_messages.h"

namespace quorvel::proto {

std::string name_unreadable_trust_request(base::ByteView body) {
  return name_unreadable_request(body, RequestEnvelope::None, TRUST_REQUEST_KINDS);
}

} // namespace quorvel::proto
