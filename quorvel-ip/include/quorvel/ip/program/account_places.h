#pragma once
// How many connections each account holds at once on a pipe of the network service or of the
// network helper. Without a bound per account, one account of `--allow` could hold every
// connection the server takes and lock root and the network service out: each account holds at
// most ACCOUNT_CONNECTIONS, and the accounts that have no places kept for them together no more
// than the places they share.

#include "quorvel/ip/program/account_ids.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel::ip {

inline constexpr std::size_t ACCOUNT_CONNECTIONS = 8;

// One connection's place; destroying it gives the place back.
class AccountPlace {
public:
  AccountPlace() = default;
  AccountPlace(AccountPlace&& other) noexcept;
  AccountPlace& operator=(AccountPlace&& other) noexcept;
  ~AccountPlace();

private:
  friend class AccountPlaces;
  struct Counts;
  AccountPlace(std::shared_ptr<Counts> counts, AccountId account, bool kept)
      : counts_(std::move(counts)), account_(account), kept_(kept) {}
  void give_back();

  std::shared_ptr<Counts> counts_;
  AccountId account_ = 0;
  bool kept_ = false;
};

class AccountPlaces {
public:
  // `shared`: the places of all the accounts that have none kept for them, together.
  explicit AccountPlaces(std::size_t shared);

  // A place for a connection of `account`; `kept` for root and the network service's account,
  // whose places the others never take. None when the account holds ACCOUNT_CONNECTIONS
  // already, or the shared places are all taken.
  std::optional<AccountPlace> take(AccountId account, bool kept);

private:
  std::shared_ptr<AccountPlace::Counts> counts_;
};

struct AccountPlace::Counts {
  std::mutex mu;
  // Guarded by mu.
  std::map<AccountId, std::size_t> held;
  std::size_t shared_held = 0;
  std::size_t shared = 0;
};

} // namespace quorvel::ip
