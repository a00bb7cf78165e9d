#include "quorvel/sys/resolver_config.h"

#include "quorvel/base/system_error.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace quorvel::sys {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The text of `path`, or none when there is no such file.
base::Result<std::optional<std::string>> read_if_there(const std::filesystem::path& path) {
  std::error_code code;
  if (!std::filesystem::exists(path, code)) {
    return std::optional<std::string>();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::error_from_errno(errno).context("reading {}", path.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  return std::optional<std::string>(text.str());
}

bool is_resolved_stub(const base::IpAddress& address) {
  const base::Ipv4Address* v4 = address.v4();
  return v4 && v4->octets[0] == 127 && v4->octets[1] == 0 && v4->octets[2] == 0 &&
         (v4->octets[3] == 53 || v4->octets[3] == 54);
}

} // namespace

std::filesystem::path resolver_config_file() {
  return "/etc/resolv.conf";
}

ResolverFiles ResolverFiles::standard() {
  return {resolver_config_file(), "/run/systemd/resolve/resolv.conf"};
}

std::vector<base::IpAddress> name_servers_in(std::string_view text) {
  std::vector<base::IpAddress> servers;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    constexpr std::string_view KEY = "nameserver";
    if (!line.starts_with(KEY) || line.size() == KEY.size() || !is_blank(line[KEY.size()])) {
      continue;
    }
    line.remove_prefix(KEY.size());
    while (!line.empty() && is_blank(line.front())) {
      line.remove_prefix(1);
    }
    std::string_view value = line.substr(0, std::min(line.find_first_of(" \t\r#;"), line.size()));
    value = value.substr(0, std::min(value.find('%'), value.size()));
    if (auto address = base::IpAddress::parse(value)) {
      servers.push_back(*address);
    }
  }
  return servers;
}

base::Result<std::vector<base::IpAddress>> read_dns_servers(const ResolverFiles& files) {
  std::vector<base::IpAddress> servers;
  auto config = read_if_there(files.config);
  if (!config) {
    return std::move(config.error());
  }
  auto resolved = read_if_there(files.resolved_servers);
  if (!resolved) {
    return std::move(resolved.error());
  }
  for (const auto& text : {*config, *resolved}) {
    if (text) {
      for (const base::IpAddress& server : name_servers_in(*text)) {
        if (!(*resolved && is_resolved_stub(server))) {
          servers.push_back(server);
        }
      }
    }
  }
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  return servers;
}

std::vector<base::IpAddress> machine_name_servers(const ResolverFiles& files) {
  auto config = read_if_there(files.config);
  if (!config || !*config) {
    return {};
  }
  std::vector<base::IpAddress> servers = name_servers_in(**config);
  if (std::ranges::none_of(servers, is_resolved_stub)) {
    return servers;
  }
  auto resolved = read_if_there(files.resolved_servers);
  if (!resolved || !*resolved) {
    return servers;
  }
  return name_servers_in(**resolved);
}

} // namespace quorvel::sys
