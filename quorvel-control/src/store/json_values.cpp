/*
 * Turns DNS settings, the website settings and the email settings into JSON text and back. Writing
 * builds an ordered value, so members keep the order in which they are listed here, and
 * `write_json` dumps it. Reading goes through `read_json`, which parses the text, runs a reader on
 * the value and turns the JSON library's exceptions and `FormError` into `InvalidData` results.
 * The helpers in between therefore throw freely, and must run inside `read_json` or `write_json`.
 * DNS settings take one more step each way, through `proto::DnsSettingsForm`.
 */
#include "store/json_values.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/socket_address.h"

#include "quorvel/base/escaped_text.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace quorvel::control::detail {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The library's message without its "[json.exception.NAME.ID] " in front.
std::string message_of(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  // Text that lacks the prefix, or whose prefix has no closing "] ", passes through whole.
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  // The view points into the exception's own storage, so a copy is returned that can outlive it.
  return std::string(text);
}

// A text that is no JSON: the message, then " at line L column C" where the library found the
// fault (the library's own form puts "parse error at line L, column C: " in front).
std::string message_of(const nlohmann::json::parse_error& error) {
  // The cast picks the overload for the base class; without it this function would call itself
  // without end.
  const std::string text = message_of(static_cast<const nlohmann::json::exception&>(error));
  static constexpr std::string_view AT_LINE = "parse error at line ";
  static constexpr std::string_view COLUMN = ", column ";
  if (!text.starts_with(AT_LINE)) {
    return text;
  }
  const std::size_t column_at = text.find(COLUMN);
  const std::size_t message_at = text.find(": ", AT_LINE.size());
  // Without this test a ", column " that stands only inside the message would make the length of
  // the column text wrap around. The text then goes out as the library wrote it.
  if (column_at == std::string::npos || message_at == std::string::npos || column_at > message_at) {
    return text;
  }
  const std::string_view whole = text;
  const std::string_view line = whole.substr(AT_LINE.size(), column_at - AT_LINE.size());
  const std::string_view column =
      whole.substr(column_at + COLUMN.size(), message_at - column_at - COLUMN.size());
  return fmt::format("{} at line {} column {}", whole.substr(message_at + 2), line, column);
}

// A value that reads as JSON but not as the record: the library's errors for wrong types and
// missing members, and ours for what its types do not know.
class FormError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

template <class T, class Write> OrderedJson list_json(const std::vector<T>& items, Write write) {
  // Starts as an array so that an empty vector is written as `[]`; a default-made value would stay
  // null.
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) {
    list.push_back(write(item));
  }
  return list;
}

// Reads elements in order, and the first one that `read` refuses ends the whole list with its
// exception. Iterating a null value yields nothing, so null reads as an empty list here.
template <class T, class Read> std::vector<T> list_of(const OrderedJson& json, Read read) {
  std::vector<T> items;
  for (const OrderedJson& item : json) {
    items.push_back(read(item));
  }
  return items;
}

OrderedJson socket_json(const proto::SocketAddress& address) {
  return address.to_string();
}

// A value that is not a string fails in `get` with the library's type error; a string that does
// not parse as an address fails with `FormError`. `read_json` turns both into `InvalidData`.
proto::SocketAddress socket_of(const OrderedJson& json) {
  const auto text = json.get<std::string>();
  base::Result<proto::SocketAddress> address = proto::SocketAddress::parse(text);
  if (!address) {
    throw FormError(fmt::format("{} is not an address with a port", base::quoted_text(text)));
  }
  return *address;
}

// The kind of server becomes the single key of the outer object, which is how `server_of` tells
// the kinds apart. `std::visit` needs an overload for every kind, so a new kind does not compile
// until it is given one; `server_of` gets no such check and must be extended by hand.
OrderedJson server_json(const proto::DnsServer& server) {
  struct Visit {
    OrderedJson operator()(const proto::DnsServer::Plain& plain) const {
      return {{"plain", {{"at", socket_json(plain.at)}}}};
    }
    OrderedJson operator()(const proto::DnsServer::Tls& tls) const {
      return {{"tls", {{"host", tls.host}, {"at", socket_json(tls.at)}}}};
    }
    OrderedJson operator()(const proto::DnsServer::Https& https) const {
      return {
          {"https", {{"host", https.host}, {"path", https.path}, {"at", socket_json(https.at)}}}};
    }
  };
  return std::visit(Visit{}, server.value);
}

// Tests the keys in a fixed order, so an object holding both "plain" and "tls" reads as plain.
// `contains` is false for a value that is no object.
proto::DnsServer server_of(const OrderedJson& json) {
  if (json.contains("plain")) {
    return {proto::DnsServer::Plain{socket_of(json.at("plain").at("at"))}};
  }
  if (json.contains("tls")) {
    const OrderedJson& tls = json.at("tls");
    return {proto::DnsServer::Tls{tls.at("host").get<std::string>(), socket_of(tls.at("at"))}};
  }
  // Whatever is neither of the kinds above must be this one: `at` throws when the key is missing
  // or the value is no object, which is how an unknown kind is refused.
  const OrderedJson& https = json.at("https");
  return {proto::DnsServer::Https{https.at("host").get<std::string>(),
                                  https.at("path").get<std::string>(), socket_of(https.at("at"))}};
}

OrderedJson servers_json(const std::vector<proto::DnsServer>& servers) {
  return list_json(servers, server_json);
}

std::vector<proto::DnsServer> servers_of(const OrderedJson& json) {
  return list_of<proto::DnsServer>(json, server_of);
}

OrderedJson record_json(const proto::DnsRecord& record) {
  struct Visit {
    OrderedJson operator()(const proto::DnsTarget::Address& address) const {
      return {{"address", address.address.to_string()}};
    }
    OrderedJson operator()(const proto::DnsTarget::Machine& machine) const {
      return {{"machine", machine.name}};
    }
    OrderedJson operator()(const proto::DnsTarget::Behind& behind) const {
      return {{"behind", {{"machine", behind.machine}, {"host", behind.host}}}};
    }
  };
  return {{"name", record.name}, {"to", std::visit(Visit{}, record.to.value)}};
}

// The target's kind is found from its key as in `server_of`, with "behind" as the last resort
// whose absence throws.
proto::DnsRecord record_of(const OrderedJson& json) {
  proto::DnsRecord record;
  record.name = json.at("name").get<std::string>();
  const OrderedJson& to = json.at("to");
  // `contains` looks only at the target's own keys, so the "machine" nested inside a "behind"
  // object is not mistaken for a machine target.
  if (to.contains("address")) {
    const auto text = to.at("address").get<std::string>();
    base::Result<proto::IpAddress> address = proto::IpAddress::parse(text);
    if (!address) {
      throw FormError(fmt::format("{} is not an IP address", base::quoted_text(text)));
    }
    record.to = {proto::DnsTarget::Address{*address}};
  } else if (to.contains("machine")) {
    record.to = {proto::DnsTarget::Machine{to.at("machine").get<std::string>()}};
  } else {
    const OrderedJson& behind = to.at("behind");
    record.to = {proto::DnsTarget::Behind{behind.at("machine").get<std::string>(),
                                          behind.at("host").get<std::string>()}};
  }
  return record;
}

OrderedJson records_json(const std::vector<proto::DnsRecord>& records) {
  return list_json(records, record_json);
}

std::vector<proto::DnsRecord> records_of(const OrderedJson& json) {
  return list_of<proto::DnsRecord>(json, record_of);
}

// Writes every member, even when empty, false or unset. A member added here needs its counterpart
// in `form_of`, under the same key, or its value is lost on reading.
OrderedJson form_json(const proto::DnsSettingsForm& form) {
  OrderedJson domains = OrderedJson::array();
  for (const proto::DomainServers& domain : form.domains) {
    domains.push_back({{"domain", domain.domain}, {"servers", servers_json(domain.servers)}});
  }
  OrderedJson old_domains = OrderedJson::array();
  for (const proto::OldDomain& old : form.more.old_domains) {
    old_domains.push_back({{"label", old.label}, {"until_ms", old.until_ms}});
  }
  OrderedJson behind = OrderedJson::array();
  for (const auto& [name, machine, host] : form.more.behind) {
    // Stored as a list without names, so the order of these three values is the format: `form_of`
    // reads them back by index 0, 1 and 2.
    behind.push_back(OrderedJson::array({name, machine, host}));
  }
  // An unset "domain" is written as null rather than left out, and `form_of` accepts both. The two
  // arms of that choice are wrapped in `OrderedJson` because they need a common type.
  OrderedJson more = {
      {"known", form.more.known},
      {"only_listed", form.more.only_listed},
      {"kept", servers_json(form.more.kept)},
      {"domain", form.more.domain ? OrderedJson(*form.more.domain) : OrderedJson(nullptr)},
      {"old_domains", std::move(old_domains)},
      {"behind", std::move(behind)},
      {"own_records", records_json(form.more.own_records)},
      {"own_search", form.more.own_search},
  };
  return {
      {"servers", servers_json(form.servers)},
      {"domains", std::move(domains)},
      {"search", form.search},
      {"records", records_json(form.records)},
      {"encrypted", form.encrypted},
      {"lists", form.lists},
      {"allowed", form.allowed},
      {"more", std::move(more)},
  };
}

// The member `key` of an object whose every member may be left out: null when it is.
const OrderedJson* optional_member(const OrderedJson& object, const char* key) {
  // Asking for a member of a list, a number or null is an error, not an absent member. Settings
  // text `[]` therefore fails with "invalid type: array, expected an object" instead of reading as
  // all defaults.
  if (!object.is_object()) {
    throw FormError(fmt::format("invalid type: {}, expected an object", object.type_name()));
  }
  auto found = object.find(key);
  // The pointer leads into `object` and is valid only as long as that value lives. A member that
  // is present but null gives a pointer to the null value, not `nullptr`.
  return found == object.end() ? nullptr : &*found;
}

// Only absence gives the default, which is false or an empty list for the types used here. A
// member that is null or of the wrong type makes `get` throw.
template <class T> T member_or_default(const OrderedJson& object, const char* key) {
  const OrderedJson* member = optional_member(object, key);
  return member == nullptr ? T{} : member->get<T>();
}

// Goes through `servers_of` because the elements need this file's own reader; `member_or_default`
// relies on the library's conversions.
std::vector<proto::DnsServer> servers_member(const OrderedJson& object, const char* key) {
  const OrderedJson* member = optional_member(object, key);
  return member == nullptr ? std::vector<proto::DnsServer>{} : servers_of(*member);
}

std::vector<proto::DnsRecord> records_member(const OrderedJson& object, const char* key) {
  const OrderedJson* member = optional_member(object, key);
  return member == nullptr ? std::vector<proto::DnsRecord>{} : records_of(*member);
}

// Every key of the top level and of "more" may be left out and then takes its default; an
// object without "more" (or without "more"."known") was written by an older version.
proto::DnsSettingsForm form_of(const OrderedJson& json) {
  proto::DnsSettingsForm form;
  form.servers = servers_member(json, "servers");
  if (const OrderedJson* domains = optional_member(json, "domains")) {
    for (const OrderedJson& domain : *domains) {
      // Leniency ends at the members of the form: inside an entry both keys are required, and `at`
      // throws when one is missing.
      form.domains.push_back(
          {domain.at("domain").get<std::string>(), servers_of(domain.at("servers"))});
    }
  }
  form.search = member_or_default<std::vector<std::string>>(json, "search");
  form.records = records_member(json, "records");
  form.encrypted = member_or_default<bool>(json, "encrypted");
  form.lists = member_or_default<std::vector<std::string>>(json, "lists");
  form.allowed = member_or_default<std::vector<std::string>>(json, "allowed");
  const OrderedJson* more = optional_member(json, "more");
  // Text without "more" leaves `form.more` as the form initialises it; nothing below may be read
  // in that case.
  if (more == nullptr) {
    return form;
  }
  form.more.known = member_or_default<bool>(*more, "known");
  form.more.only_listed = member_or_default<bool>(*more, "only_listed");
  form.more.kept = servers_member(*more, "kept");
  // Null has to be tested before `get`, which would refuse to read it as a string; `form_json`
  // writes null for settings without a domain.
  if (const OrderedJson* domain = optional_member(*more, "domain");
      domain != nullptr && !domain->is_null()) {
    form.more.domain = domain->get<std::string>();
  }
  if (const OrderedJson* old_domains = optional_member(*more, "old_domains")) {
    for (const OrderedJson& old : *old_domains) {
      form.more.old_domains.push_back(
          {old.at("label").get<std::string>(), old.at("until_ms").get<std::uint64_t>()});
    }
  }
  if (const OrderedJson* behind = optional_member(*more, "behind")) {
    for (const OrderedJson& entry : *behind) {
      // An entry that is no list, or has fewer than three values, makes `at` throw; values after
      // the third are ignored.
      form.more.behind.emplace_back(entry.at(0).get<std::string>(), entry.at(1).get<std::string>(),
                                    entry.at(2).get<std::string>());
    }
  }
  form.more.own_records = records_member(*more, "own_records");
  form.more.own_search = member_or_default<std::vector<std::string>>(*more, "own_search");
  return form;
}

// Refuses a key that an object holds twice, which the parsed value would keep only once:
// "duplicate field `KEY`".
class DuplicateKeyCheck {
public:
  bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, OrderedJson& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      // Every object gets its own set, so a key may repeat at different depths or in sibling
      // objects: "servers" at the top and again within each entry of "domains" is no duplicate.
      keys_.emplace_back();
    } else if (event == Event::object_end) {
      keys_.pop_back();
    } else if (event == Event::key && !keys_.empty()) {
      // At a key event the parser passes the key itself as the value, a JSON string.
      const std::string key = parsed.get<std::string>();
      if (!keys_.back().insert(key).second) {
        // Thrown from inside the parser and caught in `read_json`. It ends the parse at once, so a
        // syntax error further on in the text is not reported.
        throw FormError(fmt::format("duplicate field `{}`", key));
      }
    }
    // Returning true keeps the value just read; false would make the parser drop it from the
    // result.
    return true;
  }

private:
  // The keys of each object being read, innermost last.
  std::vector<std::set<std::string>> keys_;
};

// Runs `read` on the parsed text, turning every failure into its message. With `unique_keys`
// an object that holds a key twice fails.
template <class T, class Read>
base::Result<T> read_json(std::string_view text, Read read, bool unique_keys = false) {
  // `parse_error` derives from the library's `exception`, so its handler has to come first or the
  // position would never be reworded. `FormError` is no part of that family and needs a handler of
  // its own. Other exceptions pass through to the caller.
  try {
    const OrderedJson json =
        unique_keys ? OrderedJson::parse(text, DuplicateKeyCheck{}) : OrderedJson::parse(text);
    return read(json);
  } catch (const nlohmann::json::parse_error& error) {
    return base::Error(message_of(error), base::ErrorKind::InvalidData);
  } catch (const nlohmann::json::exception& error) {
    return base::Error(message_of(error), base::ErrorKind::InvalidData);
  } catch (const FormError& error) {
    return base::Error(error.what(), base::ErrorKind::InvalidData);
  }
}

base::Result<std::string> write_json(const OrderedJson& json) {
  try {
    // `dump` throws when a string is not valid UTF-8, so settings with such text give an error
    // instead of damaged JSON.
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    return base::Error(message_of(error), base::ErrorKind::InvalidData);
  }
}

} // namespace

base::Result<std::string> dns_settings_json(const proto::DnsSettings& settings) {
  return write_json(form_json(proto::to_dns_settings_form(settings)));
}

// Asks for unique keys, unlike the website and email readers, for which a repeated key is no
// error.
base::Result<proto::DnsSettings> dns_settings_of_json(std::string_view text) {
  return read_json<proto::DnsSettings>(
      text, [](const OrderedJson& json) { return proto::from_dns_settings_form(form_of(json)); },
      true);
}

base::Result<std::string> website_json(const Website& website) {
  return write_json({{"address", website.address}, {"key", website.key}});
}

// Both members are required and must be strings. Further keys are ignored.
base::Result<Website> website_of_json(std::string_view text) {
  return read_json<Website>(text, [](const OrderedJson& json) {
    return Website{json.at("address").get<std::string>(), json.at("key").get<std::string>()};
  });
}

base::Result<std::string> email_config_json(const EmailConfig& config) {
  // Stays null when no mail server is set, so the "smtp" member is written either way and the list
  // of members never changes.
  OrderedJson smtp = nullptr;
  if (config.smtp) {
    smtp = {{"host", config.smtp->host},
            {"port", config.smtp->port},
            {"user", config.smtp->user},
            {"password", config.smtp->password},
            {"from", config.smtp->from}};
  }
  return write_json({{"smtp", std::move(smtp)}, {"allow", config.allow}, {"open", config.open}});
}

base::Result<EmailConfig> email_config_of_json(std::string_view text) {
  // Each record reads as an object, or as the list of its values in their order.
  auto member = [](const OrderedJson& json, std::size_t index,
                   const char* key) -> const OrderedJson& {
    // The choice is made for each value on its own, so a list may hold an object and the reverse.
    // Either `at` throws when the value is missing. As an example, `[null, ["a"], true]` reads as
    // no mail server, one allowed entry and `open` true.
    return json.is_array() ? json.at(index) : json.at(key);
  };
  return read_json<EmailConfig>(text, [&member](const OrderedJson& json) {
    EmailConfig config;
    // In the list form the first place must exist even if it holds null, since leaving it out
    // would shift the others; an empty list fails at index 0. In the object form the key may be
    // absent.
    const bool has_smtp = json.is_array() || json.contains("smtp");
    if (const OrderedJson* smtp = has_smtp ? &member(json, 0, "smtp") : nullptr;
        smtp != nullptr && !smtp->is_null()) {
      // Read in 64 bits so that the range can be tested before narrowing. Cast straight to 16
      // bits, 70000 would become port 4464 unnoticed; a negative number wraps to a huge one and is
      // refused as well.
      const auto port = member(*smtp, 1, "port").get<std::uint64_t>();
      if (port > 65535) {
        throw FormError(fmt::format("{} is not a port", port));
      }
      config.smtp =
          Smtp{member(*smtp, 0, "host").get<std::string>(), static_cast<std::uint16_t>(port),
               member(*smtp, 2, "user").get<std::string>(),
               member(*smtp, 3, "password").get<std::string>(),
               member(*smtp, 4, "from").get<std::string>()};
    }
    // Unlike "smtp", the two remaining values are required in both forms.
    config.allow = member(json, 1, "allow").get<std::vector<std::string>>();
    config.open = member(json, 2, "open").get<bool>();
    return config;
  });
}

} // namespace quorvel::control::detail
