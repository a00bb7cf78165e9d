#pragma once
// Refusals of the signed-rules model: one lower-case text for people, returned as the
// error's message.

#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::mesh::detail {

// `text` with its "{}" places filled from `args`, as an error of `kind`.
template <class... Args>
base::Error refusal_of_kind(base::ErrorKind kind, std::string_view text, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return base::Error(std::string(text), kind);
  } else {
    return base::Error(fmt::format(fmt::runtime(text), std::forward<Args>(args)...), kind);
  }
}

// A refusal of signed rules that were received or drafted.
template <class... Args> base::Error refusal(std::string_view text, Args&&... args) {
  return refusal_of_kind(base::ErrorKind::InvalidData, text, std::forward<Args>(args)...);
}

// A refusal of a text that a person typed.
template <class... Args> base::Error typed_refusal(std::string_view text, Args&&... args) {
  return refusal_of_kind(base::ErrorKind::InvalidInput, text, std::forward<Args>(args)...);
}

} // namespace quorvel::mesh::detail
