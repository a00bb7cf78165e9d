/*
 * Makes and checks the one-time codes that are mailed to a device. `issue` keeps at most one entry
 * per device, with the address, a hash of the digits, an end time and the tries left; `check`
 * consumes it. The mutex guards this map, and the caller passes the time in.
 */
#include "quorvel/control/sign_in/email/sign_in_codes.h"

#include "refusals/refusal.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace quorvel::control {
namespace {

std::array<std::uint8_t, 32> hash_of(std::string_view digits) {
  return crypto::blake3(base::as_bytes(digits));
}

} // namespace

base::Result<std::string> EmailCodes::issue(const crypto::EndpointId& device, std::string email,
                                            base::Clock::time_point now,
                                            const RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  // Drawn before the map is touched, so a failure leaves an earlier code of the device in place.
  if (auto filled = fill_random(bytes, random); !filled) {
    return filled.error();
  }
  std::uint64_t number = 0;
  std::memcpy(&number, bytes.data(), bytes.size());
  // Keeps leading zeros: 1234567 becomes "01234567" and is returned as "0123 4567".
  const std::string digits = fmt::format("{:08}", number % 100'000'000);
  {
    std::lock_guard lock(mu_);
    std::erase_if(codes_, [now](const auto& entry) { return entry.second.until <= now; });
    // Replaces the device's earlier code and gives the new one its full count of tries.
    codes_[device] = Pending{std::move(email), hash_of(digits), now + SIGN_IN_CODE_WORKS_FOR,
                             SIGN_IN_CODE_TRIES};
  }
  return digits.substr(0, 4) + " " + digits.substr(4);
}

base::Result<std::string> EmailCodes::check(const crypto::EndpointId& device,
                                            std::string_view typed, base::Clock::time_point now) {
  std::string digits;
  // Drops whatever is not a digit, so "0123 4567" and "0123-4567" give the digits that were
  // hashed.
  for (char c : typed) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  std::lock_guard lock(mu_);
  auto found = codes_.find(device);
  if (found == codes_.end()) {
    return refusal(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS);
  }
  Pending& pending = found->second;
  if (now >= pending.until) {
    codes_.erase(found);
    return refusal(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS);
  }
  if (hash_of(digits) == pending.hash) {
    // Moved out first: `pending` refers into the entry that the erase destroys.
    std::string email = std::move(pending.email);
    codes_.erase(found);
    return email;
  }
  // The last wrong try removes the entry, so even the right digits fail afterwards.
  if (--pending.tries == 0) {
    codes_.erase(found);
    return refusal(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS);
  }
  return refusal(proto::ControlErrorCode::WrongCode, NOT_THE_CODE);
}

void EmailCodes::forget(const crypto::EndpointId& device) {
  std::lock_guard lock(mu_);
  codes_.erase(device);
}

std::size_t EmailCodes::pending() const {
  std::lock_guard lock(mu_);
  // Counts expired codes too, until `issue` or a `check` for their device removes them.
  return codes_.size();
}

} // namespace quorvel::control
