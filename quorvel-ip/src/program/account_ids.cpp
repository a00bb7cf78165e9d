/*
 * Parses an account number strictly: digits only, with no sign, space or trailing text.
 */
#include "quorvel/ip/program/account_ids.h"

#include <algorithm>
#include <charconv>

namespace quorvel::ip {

std::optional<AccountId> parse_account_id(std::string_view text) {
  AccountId id = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Overflow is refused here, and so is the value that -1 converts to.
  if (error != std::errc() || end != text.data() + text.size() || id == AccountId(-1)) {
    return std::nullopt;
  }
  return id;
}

} // namespace quorvel::ip
