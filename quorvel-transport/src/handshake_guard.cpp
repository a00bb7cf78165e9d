/*
 * Counts half-open handshakes, in all and per source address, and from these counts answers,
 * retries or drops a new Initial. on_initial only reads them; each started needs one ended with
 * the same address and proven flag, or its place stays taken.
 */
#include "handshake_guard.h"

#include <cassert>

namespace quorvel::transport::detail {

HandshakeGuard::Decision HandshakeGuard::on_initial(const sys::IpAddress& from, bool proven) const {
  Held held;
  if (auto found = by_address_.find(from); found != by_address_.end()) {
    held = found->second;
  }
  // With a backlog of 100 and room left for the address, a proven client is answered while
  // half_open_ is at most 199, an unproven one at most 99.
  if (proven) {
    return half_open_ < limit_ && held.proven < PROVEN_PER_ADDRESS ? Decision::Answer
                                                                   : Decision::Drop;
  }
  return half_open_ < retry_above_ && held.unproven < UNPROVEN_PER_ADDRESS ? Decision::Answer
                                                                           : Decision::Retry;
}

void HandshakeGuard::started(const sys::IpAddress& from, bool proven) {
  Held& held = by_address_[from];
  ++(proven ? held.proven : held.unproven);
  ++half_open_;
}

void HandshakeGuard::ended(const sys::IpAddress& from, bool proven) {
  auto found = by_address_.find(from);
  std::size_t* count = nullptr;
  if (found != by_address_.end()) {
    count = proven ? &found->second.proven : &found->second.unproven;
  }
  assert(count != nullptr && *count > 0 && half_open_ > 0 &&
         "a handshake ended that never started");
  if (count == nullptr || *count == 0 || half_open_ == 0) {
    return;
  }
  --*count;
  --half_open_;
  if (found->second.proven == 0 && found->second.unproven == 0) {
    by_address_.erase(found);
  }
}

} // namespace quorvel::transport::detail
