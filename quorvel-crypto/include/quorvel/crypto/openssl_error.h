#pragma once
// The one place where OpenSSL's per-thread error queue becomes a `base::Error`.
//
// OpenSSL queues the deepest failure first and each caller's complaint after it, which is the
// order of an error chain read from its root: the oldest entry becomes the root cause and
// every later entry an outer layer. Each entry reads "<library>: <reason>", with OpenSSL's
// detail text in parentheses when it has one.

#include "quorvel/base/error.h"

namespace quorvel::crypto {

// Drains this thread's OpenSSL error queue into an Error of `kind`, so a later call does not
// see stale entries. An empty queue gives the single message "OpenSSL gave no detail".
base::Error openssl_error(base::ErrorKind kind = base::ErrorKind::Other);

} // namespace quorvel::crypto
