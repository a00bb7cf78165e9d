#pragma once
// Refusals of the signed-rules model: one lower-case text for people, returned as the
// error's message (`base::refusal`) with the kind that says whose input it refuses.

#include "quorvel/base/error.h"

#include <string_view>
#include <utility>

namespace quorvel::mesh::detail {

// A refusal of signed rules that were received or drafted.
template <class... Args> base::Error refusal(std::string_view text, Args&&... args) {
  return base::refusal(base::ErrorKind::InvalidData, text, std::forward<Args>(args)...);
}

// A refusal of a text that a person typed.
template <class... Args> base::Error typed_refusal(std::string_view text, Args&&... args) {
  return base::refusal(base::ErrorKind::InvalidInput, text, std::forward<Args>(args)...);
}

} // namespace quorvel::mesh::detail
