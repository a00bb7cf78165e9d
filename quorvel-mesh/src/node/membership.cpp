/*
 * Turns a membership record into TOML text and back, and keeps that text as one file in a state
 * folder. Saving writes a temporary sibling and renames it over the real file, so a write that
 * fails halfway leaves the earlier file in place. Loading tells three outcomes apart: no file
 * gives an empty optional, an unreadable or malformed one gives an error, and a good one gives the
 * record. Changing the relays is a load, a comparison and a save, and it carries the other fields
 * over as they were loaded.
 */
#include "quorvel/mesh/node/membership.h"

#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>
#include <system_error>

namespace quorvel::mesh {
namespace {

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

// Basic strings, escaping only what TOML requires: one spelling for every text.
template <class Node> std::string toml_text(const Node& node) {
  std::ostringstream out;
  // Flags given here replace the formatter's defaults. Literal strings are not among them, so a
  // text with a backslash is escaped within double quotes, while characters outside ASCII stay as
  // they are.
  out << toml::toml_formatter{node, toml::format_flags::allow_unicode_strings};
  return out.str();
}

std::string toml_strings(const std::vector<std::string>& texts) {
  toml::array array;
  for (const std::string& text : texts) {
    array.push_back(text);
  }
  return toml_text(array);
}

// A missing key and a value of another type give different messages. An empty string passes: only
// presence and type are checked here.
base::Result<std::string> required_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return invalid(fmt::format("missing key {}", key));
  }
  const auto* text = node->as_string();
  if (text == nullptr) {
    return invalid(fmt::format("{} is not a string", key));
  }
  return text->get();
}

// An absent array is an empty one; `name` is the key as the file spells its path.
base::Result<std::vector<std::string>> strings_of(const toml::node* node, std::string_view name) {
  std::vector<std::string> texts;
  if (node == nullptr) {
    return texts;
  }
  const toml::array* array = node->as_array();
  if (array == nullptr) {
    return invalid(fmt::format("{} is not an array of strings", name));
  }
  // TOML lets one array mix types, so each element is checked; a single number among the strings
  // refuses the whole array.
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) {
      return invalid(fmt::format("{} is not an array of strings", name));
    }
    texts.push_back(text->get());
  }
  return texts;
}

base::Result<std::vector<std::string>>
required_strings(const toml::table& table, std::string_view key, std::string_view name) {
  // Presence has to be checked first, because `strings_of` takes a null node for an empty list and
  // would let a missing key pass. `key` does the lookup and `name` goes into the message, as with
  // "direct" and "control_addrs.direct".
  if (!table.contains(key)) {
    return invalid(fmt::format("missing key {}", name));
  }
  return strings_of(table.get(key), name);
}

base::Result<proto::DeviceAddrs> control_addrs_of(const toml::node* node) {
  proto::DeviceAddrs addrs;
  // Without the table both lists are empty. Once the table is there both keys are required: `{
  // relays = [] }` fails with "missing key control_addrs.direct".
  if (node == nullptr) {
    return addrs;
  }
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    return invalid("control_addrs is not a table");
  }
  auto relays = required_strings(*table, "relays", "control_addrs.relays");
  if (!relays) {
    return std::move(relays.error());
  }
  auto direct = required_strings(*table, "direct", "control_addrs.direct");
  if (!direct) {
    return std::move(direct.error());
  }
  addrs.relays = std::move(*relays);
  addrs.direct = std::move(*direct);
  return addrs;
}

std::filesystem::path membership_path(const std::filesystem::path& state_folder) {
  return state_folder / MEMBERSHIP_FILE;
}

} // namespace

std::string membership_toml(const Membership& membership) {
  // Written line by line: a TOML table keeps its keys sorted, and the file's order is fixed.
  std::string text;
  auto line = [&text](std::string_view key, const std::string& value) {
    text += fmt::format("{} = {}\n", key, value);
  };
  line("control", toml_text(toml::value<std::string>(membership.control)));
  line("network", toml_text(toml::value<std::string>(membership.network)));
  line("name", toml_text(toml::value<std::string>(membership.name)));
  line("relays", toml_strings(membership.relays));
  // Written as an inline table to stay on one line; the doubled braces are fmt's way to print
  // single ones. A record with one relay "a" and no direct address gives `control_addrs = { relays
  // = ["a"], direct = [] }`.
  line("control_addrs",
       fmt::format("{{ relays = {}, direct = {} }}", toml_strings(membership.control_addrs.relays),
                   toml_strings(membership.control_addrs.direct)));
  // This key and `own_routes` are written only when they say something. The parser reads their
  // absence as an empty list and as false, so nothing is lost on the way back.
  if (!membership.fallback.empty()) {
    line("fallback", toml_strings(membership.fallback));
  }
  if (membership.own_routes) {
    line("own_routes", "true");
  }
  return text;
}

// Checks the keys one after another and reports the first failure only. Keys it does not know are
// ignored, and since `membership_toml` writes just the known ones, they are gone after the next
// save.
base::Result<Membership> parse_membership_toml(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The TOML reader reports bad syntax by throwing; it is turned into an error value here, so
    // callers handle one kind of failure.
    return invalid(fmt::format("{} (line {}, column {})", error.description(),
                               error.source().begin.line, error.source().begin.column));
  }
  Membership membership;
  auto control = required_string(document, "control");
  if (!control) {
    return std::move(control.error());
  }
  auto network = required_string(document, "network");
  if (!network) {
    return std::move(network.error());
  }
  auto name = required_string(document, "name");
  if (!name) {
    return std::move(name.error());
  }
  auto relays = strings_of(document.get("relays"), "relays");
  if (!relays) {
    return std::move(relays.error());
  }
  auto control_addrs = control_addrs_of(document.get("control_addrs"));
  if (!control_addrs) {
    return std::move(control_addrs.error());
  }
  auto fallback = strings_of(document.get("fallback"), "fallback");
  if (!fallback) {
    return std::move(fallback.error());
  }
  bool own_routes = false;
  if (const toml::node* node = document.get("own_routes")) {
    const auto* value = node->as_boolean();
    // Only a TOML boolean will do: `own_routes = "true"` is refused rather than read as true.
    if (value == nullptr) {
      return invalid("own_routes is not a boolean");
    }
    own_routes = value->get();
  }
  membership.control = std::move(*control);
  membership.network = std::move(*network);
  membership.name = std::move(*name);
  membership.relays = std::move(*relays);
  membership.control_addrs = std::move(*control_addrs);
  membership.fallback = std::move(*fallback);
  membership.own_routes = own_routes;
  return membership;
}

base::Result<std::optional<Membership>>
load_control_toml(const std::filesystem::path& state_folder) {
  const std::filesystem::path path = membership_path(state_folder);
  // Whatever keeps the file from being looked at means that this device is no member.
  std::error_code looked;
  if (!std::filesystem::exists(path, looked) || looked) {
    return std::optional<Membership>();
  }
  auto bytes = sys::read_file(path);
  if (!bytes) {
    return std::move(bytes.error());
  }
  auto membership = parse_membership_toml(base::as_text(*bytes));
  if (!membership) {
    // The parser knows lines and columns but not the file, so the path is added here.
    return std::move(membership.error()).context("parsing {}", path.string());
  }
  return std::optional<Membership>(std::move(*membership));
}

base::Result<void> save_control_toml(const Membership& membership,
                                     const std::filesystem::path& state_folder) {
  const std::filesystem::path path = membership_path(state_folder);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::error_code removed;
  // Clears what a save that broke off may have left. A temporary that does not exist is no error
  // for `remove`, so the usual case passes.
  std::filesystem::remove(temporary, removed);
  if (removed) {
    return base::error_from_code(removed);
  }
  const std::string text = membership_toml(membership);
  // The folder is the owner's alone, as the file is: both name the network and its relays.
  if (auto created = sys::create_private_folder(state_folder); !created) {
    return std::move(created.error()).context("creating {}", state_folder.string());
  }
  // Readable by the owner only: relay entries may carry access keys.
  if (auto written =
          sys::create_and_write_file(temporary, base::as_bytes(text), sys::FileSecrecy::Secret);
      !written) {
    return written;
  }
  std::error_code renamed;
  // Replaces an earlier file at `path`. The temporary lies in the same folder, which keeps the
  // rename within one file system.
  std::filesystem::rename(temporary, path, renamed);
  if (renamed) {
    return base::error_from_code(renamed);
  }
  return {};
}

// Succeeds when there is no file as well, since `remove` sets no error for a missing path; calling
// it twice is fine.
base::Result<void> remove_membership_file(const std::filesystem::path& state_folder) {
  std::error_code removed;
  std::filesystem::remove(membership_path(state_folder), removed);
  if (removed) {
    return base::error_from_code(removed);
  }
  return {};
}

// Gives true only when the file was rewritten. False covers two cases, no membership on this
// device and lists that are already the stored ones.
base::Result<bool> save_membership_relays(const std::filesystem::path& state_folder,
                                          const std::vector<std::string>& relays,
                                          const std::vector<std::string>& fallback) {
  base::Result<std::optional<Membership>> loaded = load_control_toml(state_folder);
  if (!loaded) {
    return std::move(loaded.error());
  }
  if (!*loaded) {
    return false;
  }
  Membership membership = std::move(**loaded);
  // The lists are compared in order, so the same relays listed differently count as a change and
  // are written again.
  if (membership.relays == relays && membership.fallback == fallback) {
    return false;
  }
  membership.relays = relays;
  membership.fallback = fallback;
  if (base::Result<void> saved = save_control_toml(membership, state_folder); !saved) {
    return std::move(saved.error());
  }
  return true;
}

} // namespace quorvel::mesh
