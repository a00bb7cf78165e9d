#pragma once
// A result as its value or its error's text on one line, for tables of cases that write a
// refusal as the text people see; an error's typed reason as a value to compare.

#include "quorvel/base/error.h"

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

namespace quorvel::base::testing {

template <class T> std::expected<T, std::string> outcome_of(const Result<T>& result) {
  if (!result) {
    return std::unexpected(result.error().chain_text());
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *result;
  }
}

// The reason `error` carries when it is an `R`; nothing when it carries none or another type.
template <ErrorReason R> std::optional<R> reason_of(const Error& error) {
  const R* reason = error.reason<R>();
  return reason != nullptr ? std::optional<R>(*reason) : std::nullopt;
}

} // namespace quorvel::base::testing
