#include "quorvel/agent/commands/public_key_line.h"

#include <algorithm>

namespace quorvel::agent {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_trimmed_space(char c) {
  return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_type_char(char c) {
  return is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == '@';
}

bool is_base64_char(char c) {
  return is_ascii_letter_or_digit(c) || c == '+' || c == '/' || c == '=';
}

base::Error not_a_key(std::string_view why) {
  return base::Error(std::string(why), base::ErrorKind::InvalidData);
}

} // namespace

base::Result<std::string> parse_public_key_line(std::string_view text) {
  while (!text.empty() && is_trimmed_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_trimmed_space(text.back())) {
    text.remove_suffix(1);
  }
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return not_a_key("a public key is one line");
  }
  const std::size_t type_end = std::min(text.find_first_of(" \t"), text.size());
  const std::string_view type = text.substr(0, type_end);
  if (type.empty() || type.front() < 'a' || type.front() > 'z' ||
      !std::ranges::all_of(type, is_type_char)) {
    return not_a_key("the key type is not valid");
  }
  std::string_view rest = text.substr(type_end);
  while (!rest.empty() && is_blank(rest.front())) {
    rest.remove_prefix(1);
  }
  const std::string_view key = rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size()));
  if (key.size() < PUBLIC_KEY_MIN_LENGTH || !std::ranges::all_of(key, is_base64_char)) {
    return not_a_key("the key is not valid base64");
  }
  std::string line = std::string(type) + " " + std::string(key);
  if (line.size() > PUBLIC_KEY_LINE_LIMIT) {
    return not_a_key("the key is too long");
  }
  return line;
}

} // namespace quorvel::agent
