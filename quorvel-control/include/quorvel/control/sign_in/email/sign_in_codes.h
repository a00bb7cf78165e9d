#pragma once
// The e-mailed sign-in codes that wait to be typed: at most one per asking device, kept only in
// memory (a restart forgets them) and only as the BLAKE3 hash of their digits.
//
//     issued -> typed right (the address) | typed wrong (tries left: WrongCode; the fifth:
//       spent) | typed at or after its time (spent) | replaced by the device's next code |
//       forgotten (its mail could not be sent) | dropped at an issue after its time
//
// Times are instants of the replaceable clock. The table's mutex is held only for the map
// operations of one call.

#include "quorvel/control/store/random_hex.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::control {

// The digits of a code; it is shown as four digits, a blank and four digits.
inline constexpr std::size_t SIGN_IN_CODE_DIGITS = 8;
// How long a code works, and how many wrong guesses it takes.
inline constexpr std::chrono::seconds SIGN_IN_CODE_WORKS_FOR{600};
inline constexpr std::uint8_t SIGN_IN_CODE_TRIES = 5;

// The answers to a typed code that is not the right one: WrongCode while tries are left,
// InvalidKey once the code is gone.
inline constexpr std::string_view NOT_THE_CODE =
    "that is not the code in the email; check it and try again";
inline constexpr std::string_view CODE_NO_LONGER_WORKS =
    "this code no longer works; ask for a new one";

class EmailCodes {
public:
  EmailCodes() = default;
  EmailCodes(const EmailCodes&) = delete;
  EmailCodes& operator=(const EmailCodes&) = delete;

  // A new code of `device` for `email`, in place of its earlier one; codes whose time is up
  // go first. The shown code ("0123 4567"). Fails as `fill_random` ("no randomness: ...").
  base::Result<std::string> issue(const crypto::EndpointId& device, std::string email,
                                  base::Clock::time_point now,
                                  const RandomSource& random = system_random());

  // The address the code of `device` was issued for, when `typed` holds its digits (every
  // other character of `typed` is left out). Refusals are `proto::ControlError`s: WrongCode
  // NOT_THE_CODE, or InvalidKey CODE_NO_LONGER_WORKS for no code, a code whose time is up and
  // the last wrong guess.
  base::Result<std::string> check(const crypto::EndpointId& device, std::string_view typed,
                                  base::Clock::time_point now);

  // Drops the code of `device`, if it has one.
  void forget(const crypto::EndpointId& device);

  std::size_t pending() const;

private:
  struct Pending {
    std::string email;
    std::array<std::uint8_t, 32> hash{};
    base::Clock::time_point until{};
    std::uint8_t tries = SIGN_IN_CODE_TRIES;
  };

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<crypto::EndpointId, Pending> codes_;
};

inline base::Result<std::string>
issue_email_sign_in_code(EmailCodes& codes, const crypto::EndpointId& device, std::string email,
                         base::Clock::time_point now,
                         const RandomSource& random = system_random()) {
  return codes.issue(device, std::move(email), now, random);
}
inline base::Result<std::string> check_email_sign_in_code(EmailCodes& codes,
                                                          const crypto::EndpointId& device,
                                                          std::string_view typed,
                                                          base::Clock::time_point now) {
  return codes.check(device, typed, now);
}
inline void forget_pending_sign_in(EmailCodes& codes, const crypto::EndpointId& device) {
  codes.forget(device);
}

} // namespace quorvel::control
