/*
 * Reads and writes the saved ports as TOML, one table named "port" for each. Reading is strict:
 * the first missing or malformed required field, or an optional one of the wrong type, fails the
 * whole list with a sentence that names the field. Writing leaves out optional fields that are
 * unset, and reading takes their absence as unset again.
 */
#include "quorvel/desktop/ports/ports_file.h"

#include "quorvel/desktop/state_files/settings_file.h"

#include "state_files/toml_file.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::desktop::ports {

namespace {

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

// Has three outcomes: an error for a value that is not a string, an empty optional for a missing
// key, and the text. Callers must test the result before they look into the optional.
base::Result<std::optional<std::string>> optional_string(const toml::table& table,
                                                         std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return std::optional<std::string>();
  }
  const auto* text = node->as_string();
  if (text == nullptr) {
    return invalid(fmt::format("the {} of a port is not a string", key));
  }
  return std::optional<std::string>(text->get());
}

base::Result<std::string> required_string(const toml::table& table, std::string_view key) {
  auto text = optional_string(table, key);
  if (!text) {
    return std::move(text.error());
  }
  if (!*text) {
    return invalid(fmt::format("a port has no {}", key));
  }
  // The first star opens the result and the second the optional; both were tested above.
  return std::move(**text);
}

base::Result<std::optional<std::uint16_t>> optional_number(const toml::table& table,
                                                           std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return std::optional<std::uint16_t>();
  }
  const auto* number = node->as_integer();
  if (number == nullptr) {
    return invalid(fmt::format("the {} of a port is not a number", key));
  }
  // Tested on TOML's 64-bit integer before the cast to 16 bits, which would wrap: 65616 would turn
  // into 80.
  if (number->get() < 0 || number->get() > 65535) {
    return invalid(fmt::format("the {} of a port is {}, not 0 to 65535", key, number->get()));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(number->get()));
}

// Fills the fields one by one and returns at the first error, so a half-filled port does not leave
// this function.
base::Result<SavedPort> saved_of(const toml::table& table) {
  SavedPort saved;
  auto machine = required_string(table, "machine");
  if (!machine) {
    return std::move(machine.error());
  }
  saved.machine = std::move(*machine);
  auto endpoint = required_string(table, "endpoint");
  if (!endpoint) {
    return std::move(endpoint.error());
  }
  saved.endpoint = std::move(*endpoint);
  auto host = optional_string(table, "host");
  if (!host) {
    return std::move(host.error());
  }
  saved.host = std::move(*host);
  auto port = optional_number(table, "port");
  if (!port) {
    return std::move(port.error());
  }
  if (!*port) {
    return invalid("a port has no port");
  }
  saved.port = **port;
  // Both fields are optional numbers with the same rules, so one loop fills them through pointers;
  // an absent key leaves the field unset.
  for (auto [key, field] : {std::pair{"local", &saved.local}, std::pair{"last", &saved.last}}) {
    auto number = optional_number(table, key);
    if (!number) {
      return std::move(number.error());
    }
    *field = *number;
  }
  // A missing switch is an error, unlike a missing local or last, so no port is opened or closed
  // on a guess.
  const toml::node* on = table.get("on");
  if (on == nullptr) {
    return invalid("a port has no on");
  }
  if (!on->is_boolean()) {
    return invalid("the on of a port is not true or false");
  }
  saved.on = on->as_boolean()->get();
  return saved;
}

// Shared by reading and writing, so both go by the same idea of a readable ports file.
base::Result<std::vector<SavedPort>> read_saved(const std::filesystem::path& path) {
  return read_settings_file<std::vector<SavedPort>>(path, parse_ports_toml);
}

} // namespace

base::Result<std::vector<SavedPort>> parse_ports_toml(std::string_view text) {
  return read_array_of_tables<SavedPort>(text, "port", saved_of);
}

std::string ports_toml(std::span<const SavedPort> ports) {
  return array_of_tables_text<SavedPort>("port", ports, [](const SavedPort& saved) {
    std::string lines = fmt::format("machine = {}\nendpoint = {}\n", toml_string(saved.machine),
                                    toml_string(saved.endpoint));
    if (saved.host) {
      lines += fmt::format("host = {}\n", toml_string(*saved.host));
    }
    lines += fmt::format("port = {}\n", saved.port);
    if (saved.local) {
      lines += fmt::format("local = {}\n", *saved.local);
    }
    if (saved.last) {
      lines += fmt::format("last = {}\n", *saved.last);
    }
    // fmt prints a bool as true or false, which is also how TOML spells it.
    return lines + fmt::format("on = {}\n", saved.on);
  });
}

// Keeps three cases apart: no file gives an empty list and no problem, an unreadable file an empty
// list with a sentence for the person, and a readable one its ports.
PortsRead read_ports_file(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / PORTS_FILE;
  std::error_code looked;
  // With an error code the lookup does not throw; a lookup that fails is treated like a missing
  // file.
  if (!std::filesystem::exists(path, looked) || looked) {
    return {};
  }
  base::Result<std::vector<SavedPort>> saved = read_saved(path);
  if (!saved) {
    return {{}, fmt::format(fmt::runtime(PORTS_UNREADABLE_FORMAT), saved.error().chain_text())};
  }
  return {std::move(*saved), std::nullopt};
}

base::Result<void> write_ports_file(const std::filesystem::path& folder,
                                    std::span<const SavedPort> saved) {
  // The predicate says whether the file at a path still parses as ports, and DAMAGED_PORTS_FILE is
  // the separate name handed over for a damaged one.
  return replace_settings_file(
      folder, PORTS_FILE, DAMAGED_PORTS_FILE, ports_toml(saved),
      [](const std::filesystem::path& path) { return read_saved(path).has_value(); });
}

} // namespace quorvel::desktop::ports
