#pragma once
// Which received packets ask for nothing but an acknowledgement.
//
// A peer that only acknowledges, as a watcher of a stream does, makes every few of its
// acknowledgements ack-eliciting by adding a PING to them (the QUIC library does this after
// three packets in a row that elicit nothing, so that its own acknowledgements get
// acknowledged in turn). The library has no callback for a PING, so the connection looks at the
// decrypted frames themselves: such a packet has nothing but that PING beside ACK and PADDING
// frames, and its acknowledgement may wait for a packet of ours to ride on.

#include "quorvel/base/bytes.h"

namespace quorvel::transport::detail {

// Whether a decrypted packet payload holds a PING and otherwise only ACK and PADDING frames.
// False for anything it cannot read to the end.
bool is_bare_ping(base::ByteView frames);

} // namespace quorvel::transport::detail
