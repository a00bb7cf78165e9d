#pragma once
// Whether this computer's machine-wide root store already trusts the network's authorities.
//
// An authority is held exactly when a certificate with its SHA-1 thumbprint is in the store;
// a certificate that fails `check_network_authority` (without a domain list) is never held.
// A store that is missing or unreadable holds nothing: the answer is a yes or no, never an
// error.

#include "quorvel/sys/root_store.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vector>

namespace quorvel::proto {

// Blocks on reading the store: call it from a blocking task only, never on the window thread
// or an event loop.
bool authority_in_root_store(base::ByteView der,
                             const sys::RootStore& store = sys::RootStore::machine());

// Whether every certificate of `certs` is held, stopping at the first that is not; true for
// none. Runs as one task on `pool` and resumes on the caller's executor.
boost::asio::awaitable<bool>
all_authorities_in_root_store(boost::asio::thread_pool& pool, std::vector<base::Bytes> certs,
                              sys::RootStore store = sys::RootStore::machine());

} // namespace quorvel::proto
