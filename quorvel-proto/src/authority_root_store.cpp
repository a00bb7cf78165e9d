#include "quorvel/proto/authority_root_store.h"

#include "quorvel/proto/https_authority.h"

#include "x509_support.h"

#include "quorvel/base/runtime.h"

#include <algorithm>
#include <utility>

namespace quorvel::proto {

bool authority_in_root_store(base::ByteView der, const sys::RootStore& store) {
  if (!check_network_authority(der)) {
    return false;
  }
  auto wanted = detail::sha1(der);
  auto held = store.certificates();
  if (!wanted || !held) {
    return false;
  }
  return std::any_of(held->begin(), held->end(), [&](const base::Bytes& cert) {
    auto thumbprint = detail::sha1(cert);
    return thumbprint && *thumbprint == *wanted;
  });
}

boost::asio::awaitable<bool> all_authorities_in_root_store(boost::asio::thread_pool& pool,
                                                           std::vector<base::Bytes> certs,
                                                           sys::RootStore store) {
  // This frame owns the list and the store until the pool's answer is back, so the work
  // borrows them.
  const auto& list = certs;
  const auto& held_in = store;
  co_return co_await base::run_blocking(pool, [&list, &held_in] {
    return std::all_of(list.begin(), list.end(), [&](const base::Bytes& cert) {
      return authority_in_root_store(cert, held_in);
    });
  });
}

} // namespace quorvel::proto
