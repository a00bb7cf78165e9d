#pragma once
// Sealing of the secrets that the store keeps for the control plane's own use (a sign-in
// provider's client secret, the mail server's password), so that a copy of `control.db` alone does
// not give them away.
//
// The machine's data protection does the sealing; the store only keeps what it gives, and hands
// the secret back in the clear to the one caller that needs it. Neither a secret nor its sealed
// form is ever logged or put into an error text.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::control {

class SecretSeal {
public:
  virtual ~SecretSeal() = default;

  // The sealed form of `secret`; only this machine's `open` gives it back.
  virtual base::Result<base::Bytes> seal(std::string_view secret) const = 0;
  // The secret of a sealed form that `seal` made on this machine.
  virtual base::Result<std::string> open(base::ByteView sealed) const = 0;
};

// What a stored secret holds in front of its sealed form, which follows as lower-case hex
// digits. A stored value without it was written in the clear by an older version.
inline constexpr std::string_view SEALED_SECRET_PREFIX = "sealed:";

// `secret` sealed by `seal`, in its stored form. Fails with the seal's error.
base::Result<std::string> seal_secret_text(std::string_view secret, const SecretSeal& seal);

// The secret of a stored value: opened by `seal` when it has the prefix, else the value as it
// is. Fails when the hex digits do not read or the seal cannot open them.
base::Result<std::string> open_secret_text(std::string_view stored, const SecretSeal& seal);

} // namespace quorvel::control
