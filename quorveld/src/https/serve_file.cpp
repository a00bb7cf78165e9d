/*
 * Keeps the HTTPS folder's JSON files: the list of fronts this machine chose to serve, and a
 * report of what is being served. An edit reads the whole list, changes it in memory and writes it
 * back whole through a temporary file. The two readers differ in strictness: a bad serve file is
 * an error that names its path, while an unreadable or malformed report simply counts as no
 * report. Whether administrators may choose fronts is not in the JSON but in the presence of a
 * marker file.
 */
#include "quorvel/agent/https/serve_file.h"

#include "quorvel/agent/https/https_choices.h"
#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/mesh/rules/https_fronts.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline constexpr std::string_view MISSING_FIELD = "missing field `{}`";
inline constexpr std::string_view DUPLICATE_FIELD = "duplicate field `{}`";
inline constexpr std::string_view WRONG_TYPE = "invalid type for `{}`";
inline constexpr std::string_view NOT_A_LIST = "expected a list of things to serve";
inline constexpr std::string_view NOT_AN_OBJECT = "expected a thing to serve";

fs::path serve_file(const fs::path& state_folder) {
  return https_folder(state_folder) / SERVE_FILE;
}

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

// There are three outcomes: a missing key and an explicit null both succeed with no text, a string
// succeeds with its text, and any other type is an error. Callers must therefore test the result
// before the optional inside it.
base::Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    return invalid(fmt::format(fmt::runtime(WRONG_TYPE), key));
  }
  return found->get<std::string>();
}

// Fields are checked in the order name, to, host, and the first bad one is the error returned.
// Keys other than these three are ignored.
base::Result<proto::Front> front_of(const json& object) {
  if (!object.is_object()) {
    return invalid(std::string(NOT_AN_OBJECT));
  }
  proto::Front front;
  auto name = optional_text(object, "name");
  if (!name) {
    return name.error();
  }
  front.name = std::move(*name);
  const auto to = object.find("to");
  if (to == object.end()) {
    return invalid(fmt::format(fmt::runtime(MISSING_FIELD), "to"));
  }
  // A null lands here too, so `"to": null` is a wrong type and not a missing field.
  if (!to->is_string()) {
    return invalid(fmt::format(fmt::runtime(WRONG_TYPE), "to"));
  }
  front.to = to->get<std::string>();
  auto host = optional_text(object, "host");
  if (!host) {
    return host.error();
  }
  front.host = std::move(*host);
  return front;
}

// Parses `text`, refusing a key that an object holds twice, which the parser would let the
// later one win.
base::Result<json> parse_refusing_repeats(std::string_view text) {
  // Holds one list of seen keys for each object still open, the innermost last. In
  // [{"to":"1"},{"to":"2"}] the first list is popped before the second object starts, so "to" is
  // no repeat; in {"to":"1","to":"2"} both land in the same list and the second is caught.
  std::vector<std::vector<std::string>> keys;
  std::optional<std::string> repeated;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      const std::string key = parsed.get<std::string>();
      // Only the first repeat is remembered, so that is the one the error names.
      if (!repeated && std::ranges::find(keys.back(), key) != keys.back().end()) {
        repeated = key;
      }
      keys.back().push_back(key);
    }
    // The callback only observes; returning false would drop the value from the result.
    return true;
  };
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value. It
  // is tested before `repeated`, so text that has both problems is reported as not JSON.
  json parsed = json::parse(text.begin(), text.end(), watch, false);
  if (parsed.is_discarded()) {
    return invalid("not JSON");
  }
  if (repeated) {
    return invalid(fmt::format(fmt::runtime(DUPLICATE_FIELD), *repeated));
  }
  return parsed;
}

base::Result<std::vector<proto::Front>> parse_fronts(std::string_view text) {
  auto parsed = parse_refusing_repeats(text);
  if (!parsed) {
    return parsed.error();
  }
  if (!parsed->is_array()) {
    return invalid(std::string(NOT_A_LIST));
  }
  std::vector<proto::Front> fronts;
  for (const json& entry : *parsed) {
    // One bad entry fails the whole list; no partial list is returned.
    auto front = front_of(entry);
    if (!front) {
      return front.error();
    }
    fronts.push_back(std::move(*front));
  }
  return fronts;
}

// Writes null instead of leaving the key out; optional_text reads that null back as no text, so an
// absent value survives a round trip.
json optional_json(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json front_json(const proto::Front& front) {
  // Kept in the order name, to, host.
  json entry = json::object();
  entry["name"] = optional_json(front.name);
  entry["to"] = front.to;
  entry["host"] = optional_json(front.host);
  return entry;
}

std::string fronts_text(const std::vector<proto::Front>& fronts) {
  json list = json::array();
  for (const proto::Front& front : fronts) {
    list.push_back(front_json(front));
  }
  return list.dump(2);
}

std::string serving_text(const proto::Serving& serving) {
  json fronts = json::array();
  for (const proto::Served& served : serving.fronts) {
    json entry = json::object();
    entry["front"] = front_json(served.front);
    entry["by_admins"] = served.by_admins;
    entry["problem"] = optional_json(served.problem);
    fronts.push_back(std::move(entry));
  }
  json report = json::object();
  report["admins"] = serving.admins;
  report["fronts"] = std::move(fronts);
  report["problem"] = optional_json(serving.problem);
  return report.dump(2);
}

// Unlike optional_text, this does not tell a missing key from a wrong type: both give no value.
std::optional<bool> bool_member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

std::optional<proto::Served> served_of(const json& entry) {
  // The presence of "front" must be settled before the lookup below, because operator[] on a const
  // object has undefined behaviour for a missing key.
  if (!entry.is_object() || !entry.contains("front")) {
    return std::nullopt;
  }
  auto front = front_of(entry["front"]);
  std::optional<bool> by_admins = bool_member(entry, "by_admins");
  auto problem = optional_text(entry, "problem");
  // `problem` fails here only when it has the wrong type; an absent or null one is accepted as no
  // problem.
  if (!front || !by_admins || !problem) {
    return std::nullopt;
  }
  return proto::Served{std::move(*front), *by_admins, std::move(*problem)};
}

std::optional<proto::Serving> parse_serving(std::string_view text) {
  auto parsed = parse_refusing_repeats(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  std::optional<bool> admins = bool_member(*parsed, "admins");
  const auto fronts = parsed->find("fronts");
  auto problem = optional_text(*parsed, "problem");
  if (!admins || fronts == parsed->end() || !fronts->is_array() || !problem) {
    return std::nullopt;
  }
  proto::Serving serving{*admins, {}, std::move(*problem)};
  for (const json& entry : *fronts) {
    std::optional<proto::Served> served = served_of(entry);
    // A single malformed entry discards the whole report, so a caller does not get a shortened
    // list that looks complete.
    if (!served) {
      return std::nullopt;
    }
    serving.fronts.push_back(std::move(*served));
  }
  return serving;
}

// Replaces `name` of the HTTPS folder with `text` through "<name>.new", so that a reader sees
// the old file or the new one whole.
base::Result<void> replace_json_file(const fs::path& state_folder, std::string_view name,
                                     const std::string& text) {
  const fs::path path = https_folder(state_folder) / name;
  // The folder has to exist before the temporary file can be created in it.
  if (auto created = ensure_https_folder(state_folder); !created) {
    return created;
  }
  fs::path temporary = path;
  // Swaps the last extension, so "a.json" becomes "a.json.new". The temporary file stays in the
  // same folder, which keeps the rename within one directory.
  temporary.replace_extension("json.new");
  const base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = sys::create_and_write_file(temporary, bytes, sys::FileSecrecy::Plain);
      !written) {
    // Carries over just the root cause and the kind, then adds the context that names the
    // temporary path.
    return with_writing_context<void>(
        base::Error(written.error().root_cause(), written.error().kind()), temporary);
  }
  std::error_code code;
  // The overload with an error code reports a failed rename through `code` instead of throwing.
  // The old file is still in place in that case.
  fs::rename(temporary, path, code);
  if (code) {
    return with_writing_context<void>(base::error_from_code(code), path);
  }
  return base::ok();
}

} // namespace

base::Result<std::vector<proto::Front>> read_serve_file(const fs::path& state_folder) {
  const fs::path path = serve_file(state_folder);
  auto bytes = sys::read_file(path);
  if (!bytes) {
    // No file yet means nothing has been chosen, which is a valid empty list. A file that exists
    // with no content is different: it fails to parse and is reported as not JSON.
    if (bytes.error().kind() == base::ErrorKind::NotFound) {
      return std::vector<proto::Front>{};
    }
    return with_reading_context<std::vector<proto::Front>>(std::move(bytes.error()), path);
  }
  return with_reading_context(
      parse_fronts({reinterpret_cast<const char*>(bytes->data()), bytes->size()}), path);
}

base::Result<void> write_serve_file(const fs::path& state_folder,
                                    const std::vector<proto::Front>& fronts) {
  return replace_json_file(state_folder, SERVE_FILE, fronts_text(fronts));
}

base::Result<void> write_serving_file(const fs::path& state_folder, std::string_view file_name,
                                      const proto::Serving& serving) {
  return replace_json_file(state_folder, file_name, serving_text(serving));
}

std::optional<proto::Serving> read_serving_file(const fs::path& state_folder) {
  auto bytes = sys::read_file(https_folder(state_folder) / SERVING_FILE);
  if (!bytes) {
    return std::nullopt;
  }
  return parse_serving({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

// Adds a front, or replaces the one with the same name, and returns true when it replaced one. The
// front is checked before the file is read, so an invalid one never reaches the disk. A replaced
// front moves to the end of the list.
base::Result<bool> serve_https_name(const fs::path& state_folder, const proto::Front& front) {
  if (auto checked = mesh::check_front(front); !checked) {
    return checked.error();
  }
  auto fronts = read_serve_file(state_folder);
  if (!fronts) {
    return fronts.error();
  }
  // Two fronts without a name compare equal, so a new nameless front replaces the old nameless
  // one. Erasing comes before the count so that a full list still accepts a replacement: at the
  // maximum, one is erased and one added. A new name on a full list is refused with nothing
  // written.
  const bool replaced = std::erase_if(*fronts, [&front](const proto::Front& kept) {
                          return kept.name == front.name;
                        }) > 0;
  if (fronts->size() >= MAX_SERVED_FRONTS) {
    return base::Error(fmt::format(fmt::runtime(TOO_MANY_SERVED), MAX_SERVED_FRONTS),
                       base::ErrorKind::InvalidInput);
  }
  fronts->push_back(front);
  if (auto written = write_serve_file(state_folder, *fronts); !written) {
    return written.error();
  }
  return replaced;
}

base::Result<bool> stop_serving_https_name(const fs::path& state_folder,
                                           const std::optional<std::string>& name) {
  auto fronts = read_serve_file(state_folder);
  if (!fronts) {
    return fronts.error();
  }
  const std::size_t before = fronts->size();
  remove_https_name_entry(*fronts, name);
  // An unchanged size means that no entry had this name; the file is then neither rewritten nor
  // created.
  if (fronts->size() == before) {
    return false;
  }
  if (auto written = write_serve_file(state_folder, *fronts); !written) {
    return written.error();
  }
  return true;
}

base::Result<void> set_serve_admins(const fs::path& state_folder, ServeAdmins choice) {
  return set_https_marker(state_folder, SERVE_ADMINS_FILE,
                          choice == ServeAdmins::On ? Marker::Present : Marker::Absent);
}

bool serve_admins_chosen(const fs::path& state_folder) {
  std::error_code code;
  // If the check itself fails, `code` takes the error and the answer is false, as if the marker
  // were absent.
  return fs::exists(https_folder(state_folder) / SERVE_ADMINS_FILE, code);
}

} // namespace quorvel::agent
