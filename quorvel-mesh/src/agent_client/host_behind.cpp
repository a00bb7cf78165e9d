#include "quorvel/mesh/agent_client/host_behind.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/ip_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvel::mesh {

namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

base::Error refused(std::string_view format, std::string_view text) {
  return base::Error(fmt::format(fmt::runtime(format), text), base::ErrorKind::InvalidInput);
}

} // namespace

base::Result<std::string> parse_host_behind(std::string_view text) {
  std::string_view bare = trim_blanks(text);
  while (bare.starts_with('[')) {
    bare.remove_prefix(1);
  }
  while (bare.ends_with(']')) {
    bare.remove_suffix(1);
  }
  // A zone is no part of a host behind a machine, and `parse` refuses one.
  if (base::Result<base::IpAddress> address = base::IpAddress::parse(bare)) {
    return address->to_string();
  }
  base::Result<std::string> name = proto::normalize_dns_name(bare);
  if (!name) {
    return refused(NEITHER_NAME_NOR_ADDRESS, bare);
  }
  const std::size_t dot = name->rfind('.');
  const std::string_view last =
      dot == std::string::npos ? std::string_view(*name) : std::string_view(*name).substr(dot + 1);
  if (std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) {
    return refused(NEITHER_NAME_NOR_ADDRESS, bare);
  }
  if (*name == proto::PRIVATE_TLD || name->ends_with(fmt::format(".{}", proto::PRIVATE_TLD))) {
    return refused(HOST_IS_A_NETWORK_DEVICE, *name);
  }
  return std::move(*name);
}

} // namespace quorvel::mesh
