#include "quorvel/mesh/website/console_address.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace quorvel::mesh {
namespace {

constexpr std::string_view SECURE_SCHEME = "https://";
constexpr std::string_view PLAIN_SCHEME = "http://";
constexpr std::string_view LOCAL_HOST = "127.0.0.1";
constexpr std::size_t MAX_HOST_CHARS = 253;
constexpr std::size_t MAX_LABEL_CHARS = 63;
constexpr unsigned MAX_PORT = 65535;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_port(std::string_view text) {
  // Five digits at most keep the value below 100000, so it cannot overflow; 65535 passes and 65536
  // does not. The ban on a leading zero refuses both "0" and "080".
  if (text.empty() || text.size() > 5 || text.front() == '0' ||
      !std::ranges::all_of(text, is_digit)) {
    return false;
  }
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= MAX_PORT;
}

bool is_label(std::string_view label) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-';
  };
  return !label.empty() && label.size() <= MAX_LABEL_CHARS && label.front() != '-' &&
         label.back() != '-' && std::ranges::all_of(label, allowed);
}

bool is_host(std::string_view host) {
  if (host.size() > MAX_HOST_CHARS) {
    return false;
  }
  while (true) {
    std::size_t dot = host.find('.');
    // At the last label `dot` is npos and substr takes the rest. A trailing dot leaves an empty
    // label, so "a.b." is refused.
    if (!is_label(host.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    host.remove_prefix(dot + 1);
  }
}

} // namespace

base::Result<std::string> parse_console_address(std::string_view text) {
  auto refuse = [text](std::string_view reason) {
    return base::refusal(base::ErrorKind::InvalidInput, NOT_A_WEBSITE_ADDRESS,
                         base::quoted_text(text), reason);
  };
  std::string_view trimmed = proto::trim_white_space(text);
  while (trimmed.ends_with('/')) {
    trimmed.remove_suffix(1);
  }
  std::string address = base::ascii_lower(trimmed);

  // The views below point into `address`, so it must stay unchanged until the checks are over.
  std::string_view authority = address;
  const bool secure = authority.starts_with(SECURE_SCHEME);
  if (secure) {
    authority.remove_prefix(SECURE_SCHEME.size());
  } else if (authority.starts_with(PLAIN_SCHEME)) {
    authority.remove_prefix(PLAIN_SCHEME.size());
  } else {
    return refuse(WEBSITE_NEEDS_HTTPS);
  }
  std::string_view host = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!is_port(authority.substr(colon + 1))) {
      return refuse(WEBSITE_PORT_NOT_A_NUMBER);
    }
  }
  if (!is_host(host)) {
    return refuse(WEBSITE_HOST_NOT_A_NAME);
  }
  if (!secure && host != LOCAL_HOST) {
    return refuse(WEBSITE_PLAIN_ONLY_LOCAL);
  }
  return address;
}

} // namespace quorvel::mesh
