#pragma once
// The network's authorities that callers of the network pipe want this computer to trust:
// one list per connection, and the machine's store kept in line with all of them together.
//
//   a caller's list (at most MAX_CALLER_AUTHORITIES, each checked as a network's authority,
//   so only for names below the private top-level label) -> the wanted set -> the records
//   `authorities.json` planned and saved -> what nobody wants any more removed -> what is new
//   written as "quorvel-<thumbprint>.crt" and the store compiled -> the records saved again
//
// An authority that the computer trusted already is never added, so never removed either.
// Every change runs under the state's one lock, store updates included. Blocks.

#include "quorvel/net/network/authorities/authority_removal.h"
#include "quorvel/net/network/authorities/authority_state.h"

#include "quorvel/sys/root_store.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::size_t MAX_CALLER_AUTHORITIES = 16;
inline constexpr std::string_view TOO_MANY_AUTHORITIES = "too many authorities";
inline constexpr std::string_view TRUSTED_ALREADY =
    "this computer trusted one of the network's authorities already; it stays as it was";
inline constexpr std::string_view AUTHORITIES_CHANGED =
    "the network's authorities changed on this computer";
inline constexpr std::string_view AUTHORITIES_NOT_REMOVED =
    "could not remove the network's authorities: {}";

// Whether the store trusts a certificate whose SHA-1 is `thumbprint` (40 hexadecimal digits,
// either case).
bool thumbprint_in_root_store(const sys::RootStore& store, std::string_view thumbprint);

class NetworkAuthorities {
public:
  NetworkAuthorities(std::shared_ptr<AuthorityState> state, const AuthorityStore& store)
      : state_(std::move(state)), store_(store) {}

  // Replaces the caller's list and brings the store in line. Fails with TOO_MANY_AUTHORITIES
  // or a certificate's refusal (nothing changes then), or with what the sync failed with (the
  // new list stays in force).
  base::Result<void> set_caller_authorities(std::uint64_t caller,
                                            const std::vector<base::Bytes>& certificates);

  // Forgets the caller's list, if it had one, and brings the store in line; a failure is
  // logged.
  void drop_caller_authorities(std::uint64_t caller);

private:
  // With the lock held.
  base::Result<void> sync_root_store();

  std::shared_ptr<AuthorityState> state_;
  const AuthorityStore& store_;
};

} // namespace quorvel::net
