/*
 * Brings typed DNS names, hosts and block list addresses to one normal form, so that later code
 * can compare them as plain text. normalize_dns_name is the base: the host and list address
 * parsers call it and add rules of their own. is_name_under and is_private_name compare bytes as
 * they stand, so their arguments should already be normalised.
 */
#include "quorvel/proto/dns_names.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/private_tld.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::proto {
namespace {

constexpr std::string_view HTTPS_SCHEME = "https://";
constexpr std::string_view DEFAULT_HTTPS_PORT = "443";

// Has no upper case because normalize_dns_name lowers the text before it checks labels.
bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_valid_label(std::string_view label) {
  return !label.empty() && label.size() <= MAX_DNS_LABEL_LEN && label.front() != '-' &&
         label.back() != '-' && std::all_of(label.begin(), label.end(), is_label_byte);
}

// A space would end the address wherever it is written out; "#" and "@" may stand in a path.
bool is_list_path_byte(char c) {
  return c > ' ' && c <= '~' && c != '"' && c != '<' && c != '>' && c != '\\';
}

} // namespace

base::Result<std::string> normalize_dns_name(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string_view name = trimmed;
  while (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  std::string lower = base::ascii_lower(name);
  // Found before the label check, which would refuse such bytes too but with the less exact
  // message.
  if (std::any_of(lower.begin(), lower.end(), [](char c) { return (c & 0x80) != 0; })) {
    return base::Error(fmt::format(fmt::runtime(NAME_NOT_ASCII), lower),
                       base::ErrorKind::InvalidInput);
  }
  auto not_a_name = [&] {
    return base::Error(fmt::format(fmt::runtime(NOT_A_DOMAIN_NAME), trimmed),
                       base::ErrorKind::InvalidInput);
  };
  if (lower.empty() || lower.size() > MAX_DNS_NAME_LEN) {
    return not_a_name();
  }
  std::string_view rest = lower;
  while (true) {
    const std::size_t dot = rest.find('.');
    // Without a dot, `dot` is npos and substr gives the whole last label. In "a..b" the second
    // label is empty, so the name is refused.
    if (!is_valid_label(rest.substr(0, dot))) {
      return not_a_name();
    }
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  // The text of an IPv4 address passes as four labels of digits, so it has to be ruled out here.
  if (IpAddress::parse(lower)) {
    return not_a_name();
  }
  return lower;
}

base::Result<std::string> parse_host_behind(std::string_view text) {
  std::string_view host = trim_white_space(text);
  while (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
  }
  while (!host.empty() && host.back() == ']') {
    host.remove_suffix(1);
  }
  // Tried before the name, since normalize_dns_name refuses addresses. The result is the address's
  // own text form, without the brackets.
  if (base::Result<IpAddress> address = IpAddress::parse(host)) {
    return address->to_string();
  }
  auto neither = [&] {
    return base::Error(fmt::format(fmt::runtime(NEITHER_NAME_NOR_ADDRESS), host),
                       base::ErrorKind::InvalidInput);
  };
  base::Result<std::string> name = normalize_dns_name(host);
  if (!name) {
    return neither();
  }
  const std::size_t dot = name->rfind('.');
  const std::string_view last =
      dot == std::string::npos ? std::string_view(*name) : std::string_view(*name).substr(dot + 1);
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return neither();
  }
  if (is_private_name(*name)) {
    return base::Error(fmt::format(fmt::runtime(HOST_IS_NETWORK_DEVICE), *name),
                       base::ErrorKind::InvalidInput);
  }
  return name;
}

std::string dns_name_with_private_suffix(std::string_view name, std::string_view label) {
  if (name.find('.') != std::string_view::npos) {
    return std::string(name);
  }
  return fmt::format("{}.{}.{}", name, label, PRIVATE_TLD);
}

base::Result<std::string> normalize_list_address(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  auto refused = [&] {
    return base::Error(fmt::format(fmt::runtime(NOT_A_BLOCK_LIST_ADDRESS), trimmed),
                       base::ErrorKind::InvalidInput);
  };
  // The scheme is compared by case, so it must be typed in lower case.
  if (!trimmed.starts_with(HTTPS_SCHEME) || trimmed.size() > MAX_WEB_ADDRESS_LEN) {
    return refused();
  }
  std::string_view rest = trimmed.substr(HTTPS_SCHEME.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? DEFAULT_HTTPS_PORT : authority.substr(colon + 1);

  auto normal_host = normalize_dns_name(host);
  // A host of one label is refused, and so is an address, by normalize_dns_name.
  if (!normal_host || normal_host->find('.') == std::string::npos) {
    return refused();
  }
  unsigned port_number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // The whole port text must be a number from 1 to 65535; "80x" stops at the "x" and is refused,
  // as is a colon with nothing after it.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || port_number < 1 ||
      port_number > 65535) {
    return refused();
  }
  if (!std::all_of(path.begin(), path.end(), is_list_path_byte)) {
    return refused();
  }
  std::string out(HTTPS_SCHEME);
  out += *normal_host;
  // The default port is left out and the slash after the host is always written, so an address
  // with ":443" or without a path gets the same text as its plain form.
  if (port != DEFAULT_HTTPS_PORT) {
    out += ':';
    out += port;
  }
  out += '/';
  out += path;
  return out;
}

bool is_name_under(std::string_view name, std::string_view parent) {
  if (name == parent) {
    return true;
  }
  // The dot check keeps whole labels apart. With the parent "example.com" (11 bytes), index 1 of
  // the 13 byte name is "." in "a.example.com" but "y" in "myexample.com", which is not under it.
  return name.size() > parent.size() && name.ends_with(parent) &&
         name[name.size() - parent.size() - 1] == '.';
}

bool is_private_name(std::string_view name) {
  return is_name_under(name, PRIVATE_TLD);
}

} // namespace quorvel::proto
