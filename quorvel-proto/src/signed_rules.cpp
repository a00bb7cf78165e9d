#include "quorvel/proto/signed_rules.h"

namespace quorvel::proto {

template base::Result<void> encode_value(Writer&, const ClaimProof&);
template base::Result<void> decode_value(Reader&, ClaimProof&);

} // namespace quorvel::proto
