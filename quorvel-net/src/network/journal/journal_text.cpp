/*
 * Turns the list of changes into JSON text and back. Writing makes each change either a bare kind
 * name or an object whose single member leads from the kind name to its payload. Reading takes
 * both shapes, and also lets a payload with several fields be an array in a fixed order. Both
 * directions get the kind names from change_kind_name. The first thing that does not fit ends the
 * work with an InvalidData error, so a caller gets the whole list or none of it.
 */
#include "quorvel/net/network/journal/journal_text.h"

#include "network/journal/strict_json.h"

#include "quorvel/base/utf8_text.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>
#include <set>
#include <utility>

namespace quorvel::net {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Reading one entry's payload: the members of its object, or its fields in order.
class Fields {
public:
  // Keeps a reference to the payload and a view of the kind, so both must outlive this object.
  Fields(const Json& payload, std::string_view kind) : payload_(payload), kind_(kind) {}

  // Looks a field up by name in an object and by index in an array; a pointer returned points into
  // the payload. An absent optional field gives nullptr, and a present null gives a pointer to
  // that null. A payload that is neither object nor array is an error even for an optional field.
  // Members nobody asks for are passed over.
  base::Result<const Json*> get(std::string_view name, std::size_t index, bool optional = false) {
    if (payload_.is_object()) {
      auto found = payload_.find(name);
      if (found != payload_.end()) {
        return &*found;
      }
    } else if (payload_.is_array() && index < payload_.size()) {
      return &payload_[index];
    } else if (!payload_.is_array()) {
      return damaged(fmt::format("invalid type for {}: expected an object or an array", kind_));
    }
    if (optional) {
      return nullptr;
    }
    return damaged(fmt::format("missing field `{}`", name));
  }

private:
  const Json& payload_;
  std::string_view kind_;
};

base::Result<std::string> read_text(const Json& value, std::string_view what) {
  if (!value.is_string()) {
    return damaged(fmt::format("invalid type for {}: expected a string", what));
  }
  return value.get<std::string>();
}

base::Result<bool> read_bool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) {
    return damaged(fmt::format("invalid type for {}: expected a boolean", what));
  }
  return value.get<bool>();
}

base::Result<base::IpAddress> read_address(const Json& value) {
  auto text = read_text(value, "an address");
  if (!text) {
    return std::move(text.error());
  }
  // The text must parse as an address by itself; a prefix such as "/24" belongs in the separate
  // length that read_networks takes.
  auto address = base::IpAddress::parse(*text);
  if (!address) {
    return damaged(fmt::format("invalid IP address syntax: {}", *text));
  }
  return *address;
}

base::Result<std::vector<base::IpAddress>> read_addresses(const Json& value,
                                                          std::string_view what) {
  if (!value.is_array()) {
    return damaged(fmt::format("invalid type for {}: expected an array", what));
  }
  std::vector<base::IpAddress> addresses;
  // One bad element refuses the whole list, while an empty array is a valid empty list.
  for (const Json& element : value) {
    auto address = read_address(element);
    if (!address) {
      return std::move(address.error());
    }
    addresses.push_back(*address);
  }
  return addresses;
}

base::Result<std::vector<proto::Subnet>> read_networks(const Json& value) {
  if (!value.is_array()) {
    return damaged("invalid type for own: expected an array");
  }
  std::vector<proto::Subnet> networks;
  for (const Json& element : value) {
    if (!element.is_array() || element.size() != 2) {
      return damaged("invalid type for a network: expected an address and a prefix length");
    }
    auto address = read_address(element[0]);
    if (!address) {
      return std::move(address.error());
    }
    const Json& length = element[1];
    // The range is that of std::uint8_t, so the cast below loses nothing: 24 passes, 256 and 24.0
    // do not. An unsigned number too large for std::int64_t, such as 18446744073709551615, becomes
    // -1 here and is refused too.
    if (!length.is_number_integer() || length.get<std::int64_t>() < 0 ||
        length.get<std::int64_t>() > 255) {
      return damaged(fmt::format("invalid prefix length: {}", length.dump()));
    }
    networks.push_back({*address, static_cast<std::uint8_t>(length.get<std::int64_t>())});
  }
  return networks;
}

base::Result<Change> read_file_change(const Json& payload) {
  Fields fields(payload, "File");
  auto path = fields.get("path", 0);
  // As an array the payload is path, before, after. The earlier text can be left out of an object,
  // but in an array it has to be null to keep the later text at index 2.
  auto before = fields.get("before", 1, true);
  auto after = fields.get("after", 2);
  // The results must be checked before they are dereferenced below; the first failure in this
  // order is the one returned.
  for (auto* field : {&path, &before, &after}) {
    if (!*field) {
      return std::move(field->error());
    }
  }
  Change::File file;
  auto path_text = read_text(**path, "path");
  auto after_text = read_text(**after, "after");
  if (!path_text || !after_text) {
    // When both texts are wrong, the path's error is the one reported.
    return std::move(!path_text ? path_text.error() : after_text.error());
  }
  file.path = std::move(*path_text);
  file.after = std::move(*after_text);
  // A missing member and a null both leave file.before empty, which entry_json writes back as
  // null.
  if (*before != nullptr && !(*before)->is_null()) {
    auto before_text = read_text(**before, "before");
    if (!before_text) {
      return std::move(before_text.error());
    }
    file.before = std::move(*before_text);
  }
  return Change{std::move(file)};
}

base::Result<Change> read_kill_switch(const Json& payload) {
  Fields fields(payload, "KillSwitch");
  auto lan = fields.get("lan", 0);
  auto allow = fields.get("allow", 1);
  // All three fields are required, own included, so an entry without it is refused rather than
  // read as having no networks of its own.
  auto own = fields.get("own", 2);
  for (auto* field : {&lan, &allow, &own}) {
    if (!*field) {
      return std::move(field->error());
    }
  }
  auto lan_value = read_bool(**lan, "lan");
  if (!lan_value) {
    return std::move(lan_value.error());
  }
  auto allowed = read_addresses(**allow, "allow");
  if (!allowed) {
    return std::move(allowed.error());
  }
  auto networks = read_networks(**own);
  if (!networks) {
    return std::move(networks.error());
  }
  // The inner braces fill KillSwitchSettings by position, so they must follow the order in which
  // it declares its members.
  return Change{Change::KillSwitch{{*lan_value, std::move(*allowed), std::move(*networks)}}};
}

base::Result<Change> read_exit_routes(const Json& payload) {
  Fields fields(payload, "ExitRoutes");
  auto bypass = fields.get("bypass", 0);
  if (!bypass) {
    return std::move(bypass.error());
  }
  auto addresses = read_addresses(**bypass, "bypass");
  if (!addresses) {
    return std::move(addresses.error());
  }
  return Change{Change::ExitRoutes{std::move(*addresses)}};
}

base::Error unknown_kind(std::string_view name) {
  std::vector<std::string_view> names;
  for (ChangeKind kind : CHANGE_KINDS) {
    names.push_back(change_kind_name(kind));
  }
  // The separator closes one backquote and opens the next, so File and Firewall come out as
  // `File`, `Firewall` inside the outer pair.
  return damaged(
      fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(names, "`, `")));
}

std::optional<ChangeKind> kind_named(std::string_view name) {
  for (ChangeKind kind : CHANGE_KINDS) {
    // The match is exact, so "firewall" is not the kind "Firewall".
    if (change_kind_name(kind) == name) {
      return kind;
    }
  }
  return std::nullopt;
}

base::Result<Change> read_entry(const Json& entry) {
  std::string name;
  // Stays null when the entry is a bare name, which is how an absent payload is told from one that
  // is null.
  const Json* payload = nullptr;
  if (entry.is_string()) {
    name = entry.get<std::string>();
  } else if (entry.is_object() && entry.size() == 1) {
    // There is exactly one member, so begin() is the whole entry. A name given twice has already
    // been refused by parse_strict_json and cannot pass as a single member here.
    name = entry.begin().key();
    payload = &entry.begin().value();
  } else {
    return damaged("invalid type for an entry: expected a kind's name or an object of one member");
  }
  auto kind = kind_named(name);
  if (!kind) {
    return unknown_kind(name);
  }
  // For the kinds without a payload, "Firewall" and {"Firewall": null} mean the same; anything
  // else beside the name is refused.
  const bool without_payload = payload == nullptr || payload->is_null();
  switch (*kind) {
  case ChangeKind::Firewall:
  case ChangeKind::NameRule:
  case ChangeKind::NameService:
    if (!without_payload) {
      return damaged(fmt::format("invalid type for {}: expected no payload", name));
    }
    if (*kind == ChangeKind::Firewall) {
      return Change{Change::Firewall{}};
    }
    return *kind == ChangeKind::NameRule ? Change{Change::NameRule{}}
                                         : Change{Change::NameService{}};
  case ChangeKind::File:
  case ChangeKind::KillSwitch:
  case ChangeKind::ExitRoutes:
  case ChangeKind::FilterToken:
    break;
  }
  // Only a bare name stops here. A null payload, as in {"File": null}, goes on to the kind's own
  // reader, which refuses it as the wrong type.
  if (payload == nullptr) {
    return damaged(fmt::format("invalid type for {}: expected a payload", name));
  }
  // The payload can be dereferenced from here on, as the check above has dealt with the bare name.
  switch (*kind) {
  case ChangeKind::File:
    return read_file_change(*payload);
  case ChangeKind::KillSwitch:
    return read_kill_switch(*payload);
  case ChangeKind::ExitRoutes:
    return read_exit_routes(*payload);
  case ChangeKind::FilterToken: {
    auto text = read_text(*payload, "FilterToken");
    if (!text) {
      return std::move(text.error());
    }
    return Change{Change::FilterToken{std::move(*text)}};
  }
  case ChangeKind::Firewall:
  case ChangeKind::NameRule:
  case ChangeKind::NameService:
    break;
  }
  return unknown_kind(name);
}

OrderedJson address_list(const std::vector<base::IpAddress>& addresses) {
  OrderedJson list = OrderedJson::array();
  for (const base::IpAddress& address : addresses) {
    list.push_back(address.to_string());
  }
  return list;
}

// Ordered JSON keeps members as they are inserted, so a file's fields come out as path, before,
// after, the same order read_file_change uses for arrays. Kinds without a branch of their own give
// a null payload and are written as a bare name.
OrderedJson entry_json(const Change& change) {
  const std::string name(change_kind_name(change.kind()));
  OrderedJson payload = std::visit(
      [](const auto& value) -> OrderedJson {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Change::File>) {
          OrderedJson file = OrderedJson::object();
          file["path"] = value.path;
          // The null is written out rather than the member left off, so an absent earlier text
          // stays distinct from an empty one.
          file["before"] = value.before ? OrderedJson(*value.before) : OrderedJson(nullptr);
          file["after"] = value.after;
          return file;
        } else if constexpr (std::is_same_v<T, Change::KillSwitch>) {
          OrderedJson settings = OrderedJson::object();
          settings["lan"] = value.settings.lan;
          settings["allow"] = address_list(value.settings.allow);
          OrderedJson own = OrderedJson::array();
          for (const proto::Subnet& network : value.settings.own) {
            own.push_back(OrderedJson::array({network.address.to_string(), network.length}));
          }
          settings["own"] = std::move(own);
          return settings;
        } else if constexpr (std::is_same_v<T, Change::ExitRoutes>) {
          OrderedJson routes = OrderedJson::object();
          routes["bypass"] = address_list(value.bypass);
          return routes;
        } else if constexpr (std::is_same_v<T, Change::FilterToken>) {
          return OrderedJson(value.text);
        } else {
          return OrderedJson(nullptr);
        }
      },
      change.value);
  // An empty FilterToken text is still a string, not null, so it keeps its payload and can be read
  // back.
  if (payload.is_null()) {
    return OrderedJson(name);
  }
  OrderedJson entry = OrderedJson::object();
  entry[name] = std::move(payload);
  return entry;
}

} // namespace

base::Result<std::string> format_change_journal(std::span<const Change> changes) {
  OrderedJson document = OrderedJson::array();
  for (const Change& change : changes) {
    // The path is checked ahead of dump so that it gets a message of its own; bad text in other
    // fields is found by dump below.
    if (const auto* file = std::get_if<Change::File>(&change.value);
        file != nullptr && !base::is_valid_utf8(file->path)) {
      return damaged(std::string(PATH_NOT_UTF8));
    }
    document.push_back(entry_json(change));
  }
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing or dropping bytes, since a
    // changed text would no longer match the file it describes. The indent is two spaces, and
    // non-ASCII characters are written as they are.
    return document.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return damaged(error.what());
  }
}

base::Result<std::vector<Change>> parse_change_journal(std::string_view text) {
  // Empty text is not JSON and is refused here, unlike "[]", which is a journal without changes.
  base::Result<Json> document =
      parse_strict_json(text, MAX_JOURNAL_DEPTH, "the journal does not read as JSON");
  if (!document) {
    return std::move(document.error());
  }
  if (!document->is_array()) {
    return damaged("invalid type for the journal: expected an array");
  }
  std::vector<Change> changes;
  for (const Json& entry : *document) {
    auto change = read_entry(entry);
    if (!change) {
      // The entries read so far are dropped with the error; load_change_journal then goes on with
      // an empty list.
      return std::move(change.error());
    }
    changes.push_back(std::move(*change));
  }
  return changes;
}

} // namespace quorvel::net
