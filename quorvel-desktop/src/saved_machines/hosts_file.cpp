#include "quorvel/desktop/saved_machines/hosts_file.h"

#include "quorvel/desktop/state_files/settings_file.h"

#include "state_files/toml_file.h"

#include "quorvel/mesh/node/device_key.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::desktop {

namespace {

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

base::Result<std::string> string_field(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return invalid(fmt::format("a host has no {}", key));
  }
  const auto* text = node->as_string();
  if (text == nullptr) {
    return invalid(fmt::format("the {} of a host is not a string", key));
  }
  return text->get();
}

base::Result<Host> host_of(const toml::table& table) {
  auto name = string_field(table, "name");
  if (!name) {
    return std::move(name.error());
  }
  auto endpoint = string_field(table, "endpoint");
  if (!endpoint) {
    return std::move(endpoint.error());
  }
  return Host{std::move(*name), std::move(*endpoint)};
}

std::filesystem::path hosts_path(const std::filesystem::path& state_folder) {
  return state_folder / HOSTS_FILE;
}

} // namespace

base::Result<std::vector<Host>> parse_hosts_toml(std::string_view text) {
  return read_array_of_tables<Host>(text, "host", host_of);
}

std::string hosts_toml(std::span<const Host> hosts) {
  return array_of_tables_text<Host>("host", hosts, [](const Host& host) {
    return fmt::format("name = {}\nendpoint = {}\n", toml_string(host.name),
                       toml_string(host.endpoint));
  });
}

base::Result<std::vector<Host>> read_hosts_file(const std::filesystem::path& state_folder) {
  const std::filesystem::path path = hosts_path(state_folder);
  std::error_code looked;
  if (!std::filesystem::exists(path, looked) || looked) {
    return std::vector<Host>{};
  }
  return read_settings_file<std::vector<Host>>(path, parse_hosts_toml);
}

base::Result<void> write_hosts_file(const std::filesystem::path& state_folder,
                                    std::span<const Host> hosts) {
  return replace_settings_file(state_folder, HOSTS_FILE, DAMAGED_HOSTS_FILE, hosts_toml(hosts),
                               [&state_folder](const std::filesystem::path&) {
                                 return read_hosts_file(state_folder).has_value();
                               });
}

std::vector<std::pair<crypto::EndpointId, std::string>>
collect_valid_endpoint_ids(std::span<const Host> hosts) {
  std::vector<std::pair<crypto::EndpointId, std::string>> valid;
  for (const Host& host : hosts) {
    if (base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(host.endpoint); id) {
      valid.emplace_back(*id, host.name);
    }
  }
  return valid;
}

} // namespace quorvel::desktop
