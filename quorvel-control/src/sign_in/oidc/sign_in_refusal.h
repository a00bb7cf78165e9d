#pragma once
// How a sign-in with an identity provider fails when an answer or a token does not do.

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::control {

// The sign-in cannot go on: `text` says why.
inline base::Error sign_in_refusal(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidData);
}

} // namespace quorvel::control
