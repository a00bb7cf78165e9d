#include "quorvel/net/network/authorities/added_authorities.h"

#include "network/journal/strict_json.h"

#include "quorvel/net/network/journal/journal_text.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/log.h"
#include "quorvel/base/system_error.h"
#include "quorvel/base/utf8_text.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <system_error>

namespace quorvel::net {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// A member that may be missing or null; anything but a string is damage.
base::Result<std::optional<std::string>> optional_member(const Json& record,
                                                         std::string_view name) {
  auto found = record.find(name);
  if (found == record.end() || found->is_null()) {
    return std::optional<std::string>();
  }
  if (!found->is_string()) {
    return damaged(fmt::format("invalid type for `{}`: expected a string or null", name));
  }
  return std::optional<std::string>(found->get<std::string>());
}

} // namespace

base::Result<std::string> format_added_authorities(std::span<const Added> added) {
  OrderedJson document = OrderedJson::array();
  for (const Added& record : added) {
    if (record.path && !base::is_valid_utf8(*record.path)) {
      return damaged(std::string(PATH_NOT_UTF8));
    }
    OrderedJson entry = OrderedJson::object();
    entry["serial"] = record.serial;
    entry["path"] = optional_text(record.path);
    entry["thumbprint"] = optional_text(record.thumbprint);
    document.push_back(std::move(entry));
  }
  try {
    return document.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return damaged(error.what());
  }
}

base::Result<std::vector<Added>> parse_added_authorities(std::string_view text) {
  base::Result<Json> document =
      parse_strict_json(text, MAX_JOURNAL_DEPTH, "the list does not read as JSON");
  if (!document) {
    return std::move(document.error());
  }
  if (!document->is_array()) {
    return damaged("invalid type for the list: expected an array");
  }
  std::vector<Added> added;
  for (const Json& record : *document) {
    if (!record.is_object()) {
      return damaged("invalid type for an authority: expected an object");
    }
    auto serial = record.find("serial");
    if (serial == record.end()) {
      return damaged("missing field `serial`");
    }
    if (!serial->is_string()) {
      return damaged("invalid type for `serial`: expected a string");
    }
    auto path = optional_member(record, "path");
    if (!path) {
      return std::move(path.error());
    }
    auto thumbprint = optional_member(record, "thumbprint");
    if (!thumbprint) {
      return std::move(thumbprint.error());
    }
    added.push_back({serial->get<std::string>(), std::move(*path), std::move(*thumbprint)});
  }
  return added;
}

base::Result<std::vector<Added>> load_added_authorities(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / AUTHORITIES_FILE;
  base::Result<base::Bytes> bytes = sys::read_file(path);
  if (!bytes) {
    if (bytes.error().kind() == base::ErrorKind::NotFound) {
      return std::vector<Added>();
    }
    return std::move(bytes.error()).context("reading {}", path.string());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  base::Result<std::vector<Added>> added = parse_added_authorities(text);
  if (!added) {
    base::log::Logger(std::string(AUTHORITIES_LOG_TARGET))
        .warn("{} is damaged ({}); removing what has Quorvel's mark", path.string(),
              added.error().message());
    return std::vector<Added>();
  }
  return added;
}

base::Result<void> save_added_authorities(const std::filesystem::path& state_dir,
                                          std::span<const Added> added) {
  base::Result<std::string> text = format_added_authorities(added);
  if (!text) {
    return std::move(text.error());
  }
  const std::filesystem::path path = state_dir / AUTHORITIES_FILE;
  const std::filesystem::path temporary = state_dir / AUTHORITIES_TEMPORARY_FILE;
  const base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto written = sys::create_and_write_file(temporary, bytes, sys::FileSecrecy::Secret);
      !written) {
    return std::move(written.error()).context("writing {}", temporary.string());
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, path, renamed);
  if (renamed) {
    return base::error_from_code(renamed).context("writing {}", path.string());
  }
  return base::ok();
}

} // namespace quorvel::net
