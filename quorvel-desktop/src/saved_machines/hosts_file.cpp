#include "quorvel/desktop/saved_machines/hosts_file.h"

#include "quorvel/desktop/settings_files/settings_file.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>
#include <system_error>

namespace quorvel::desktop {

namespace {

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

std::string toml_string(const std::string& text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(text),
                              toml::format_flags::allow_unicode_strings};
  return out.str();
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

std::filesystem::path hosts_path(const std::filesystem::path& state_folder) {
  return state_folder / HOSTS_FILE;
}

} // namespace

base::Result<std::vector<Host>> parse_hosts_toml(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return invalid(fmt::format("{} (line {}, column {})", error.description(),
                               error.source().begin.line, error.source().begin.column));
  }
  std::vector<Host> hosts;
  const toml::node* list = document.get("host");
  if (list == nullptr) {
    return hosts;
  }
  const toml::array* array = list->as_array();
  if (array == nullptr) {
    return invalid("host is not an array of tables");
  }
  for (const toml::node& element : *array) {
    const toml::table* table = element.as_table();
    if (table == nullptr) {
      return invalid("host is not an array of tables");
    }
    auto name = string_field(*table, "name");
    if (!name) {
      return std::move(name.error());
    }
    auto endpoint = string_field(*table, "endpoint");
    if (!endpoint) {
      return std::move(endpoint.error());
    }
    hosts.push_back({std::move(*name), std::move(*endpoint)});
  }
  return hosts;
}

std::string hosts_toml(std::span<const Host> hosts) {
  if (hosts.empty()) {
    return "host = []\n";
  }
  std::string text;
  for (const Host& host : hosts) {
    text += fmt::format("[[host]]\nname = {}\nendpoint = {}\n\n", toml_string(host.name),
                        toml_string(host.endpoint));
  }
  return text;
}

base::Result<std::vector<Host>> read_hosts_file(const std::filesystem::path& state_folder) {
  const std::filesystem::path path = hosts_path(state_folder);
  std::error_code looked;
  if (!std::filesystem::exists(path, looked) || looked) {
    return std::vector<Host>{};
  }
  auto bytes = sys::read_file(path);
  if (!bytes) {
    return std::move(bytes.error()).context("reading {}", path.string());
  }
  const std::string_view text = base::as_text(*bytes);
  if (!base::is_valid_utf8(text)) {
    return invalid("the file is not UTF-8 text").context("reading {}", path.string());
  }
  auto hosts = parse_hosts_toml(text);
  if (!hosts) {
    return std::move(hosts.error()).context("parsing {}", path.string());
  }
  return hosts;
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
