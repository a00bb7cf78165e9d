#include "quorvel/proto/signed_rules_messages.h"

namespace quorvel::proto {

std::string name_unreadable_trust_request(base::ByteView body) {
  return name_unreadable_request(body, RequestEnvelope::None, TRUST_REQUEST_KINDS);
}

template base::Result<void> encode_value(Writer&, const TrustRequest&);
template base::Result<void> decode_value(Reader&, TrustRequest&);
template base::Result<void> encode_value(Writer&, const TrustReply&);
template base::Result<void> decode_value(Reader&, TrustReply&);

} // namespace quorvel::proto
