#pragma once
// Process-wide set-up of OpenSSL, made once by every program at start.

#include "quorvel/base/error.h"

namespace quorvel::crypto {

// Loads OpenSSL's "default" provider and ours beside it, which adds the X25519MLKEM768 group
// (hybrid_group.h) to every TLS context made afterwards in this process: ours, libcurl's and
// Asio's alike. OpenSSL reads the groups a context knows when the context is made, so call
// this before any TLS context exists.
//
// Safe to call again and from several threads; every call returns the first call's result.
// Fails with kind Other when OpenSSL refuses to register or load a provider.
base::Result<void> init_crypto();

} // namespace quorvel::crypto
