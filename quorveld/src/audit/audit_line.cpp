/*
 * Converts an audit Line to and from its one-line JSON text. Writing and reading share tables of
 * names, and Boost.PFR pairs those names with struct fields by position, so the tables must keep
 * the order of the variants and structs they describe. The reader walks a parsed JsonValue through
 * read_value overloads chosen by field type, and stops at the first fault with an InvalidData
 * error that gives the position. What is checked here is the shape of the text: hex strings,
 * hashes and signatures pass through as plain strings.
 */
#include "quorvel/agent/audit/audit_line.h"

#include "audit/json_value.h"

#include "quorvel/base/socket_address.h"

#include <boost/pfr/core.hpp>
#include <boost/pfr/tuple_size.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

using base::Error;
using base::ErrorKind;
using base::Result;
using detail::JsonValue;
using proto::AuditEvent;
using proto::Outcome;
using proto::Permission;
using Kind = JsonValue::Kind;

// The widest rows, PortClose and SubnetEnd, use all five places; a kind with a sixth field needs
// this raised.
inline constexpr std::size_t MAX_EVENT_FIELDS = 5;

// Entries of fields at or past count are empty padding and must not be used as names.
struct KindNames {
  std::string_view name;
  std::array<std::string_view, MAX_EVENT_FIELDS> fields;
  std::size_t count = 0;
};

// The name and field names of each event kind, in index order.
constexpr std::array<KindNames, 28> EVENT_KINDS{{
    {"Rejected", {}, 0},
    {"Denied", {"needed", "request"}, 2},
    {"Exec", {"argv", "cwd", "outcome"}, 3},
    {"ShellStart", {"session", "program", "outcome"}, 3},
    {"ShellAttach", {"session"}, 1},
    {"ShellEnd", {"session", "reason"}, 2},
    {"Stat", {"path", "outcome"}, 2},
    {"List", {"path", "outcome"}, 2},
    {"Download", {"path", "offset", "outcome"}, 3},
    {"Upload", {"path", "size", "outcome"}, 3},
    {"Revoked", {"shells_stopped"}, 1},
    {"Control", {"action"}, 1},
    {"RejectedMore", {"connections", "devices"}, 2},
    {"ScreenStart", {"session", "view_only", "outcome"}, 3},
    {"ScreenEnd", {"session", "reason"}, 2},
    {"PortOpen", {"port", "outcome"}, 2},
    {"PortClose", {"port", "connections", "received", "sent", "reason"}, 5},
    {"NetworkUse", {"port", "udp", "outcome"}, 3},
    {"NetworkEnd", {"conversations", "received", "sent", "reason"}, 4},
    {"SubnetUse", {"to", "udp", "outcome"}, 3},
    {"SubnetEnd", {"to", "udp", "conversations", "received", "sent"}, 5},
    {"DeviceOpen", {"port", "outcome"}, 2},
    {"DeviceClose", {"port", "received", "sent", "reason"}, 4},
    {"ExitUse", {"outcome"}, 1},
    {"ExitEnd", {"conversations", "received", "sent"}, 3},
    {"UsbImport", {"busid", "device", "outcome"}, 3},
    {"UsbRelease", {"busid", "received", "sent", "reason"}, 4},
    {"RunAsPassword", {"account", "outcome"}, 2},
}};

using EventVariant = decltype(AuditEvent::value);
// Catches a kind added to one side only. It does not notice two rows in the wrong order.
static_assert(std::variant_size_v<EventVariant> == EVENT_KINDS.size());

// Compares the number of members of each event struct with the count in its row. Names and order
// are not compared: Stat and List both have two fields, so swapping their rows would still compile
// and would label each event as the other.
template <std::size_t... I> constexpr bool field_counts_match(std::index_sequence<I...>) {
  return ((boost::pfr::tuple_size_v<std::variant_alternative_t<I, EventVariant>> ==
           EVENT_KINDS[I].count) &&
          ...);
}
static_assert(field_counts_match(std::make_index_sequence<EVENT_KINDS.size()>{}));

// Indexed by the alternative held in Outcome, and also by the MAKE table in the reader, so the
// three orders must agree.
constexpr std::array<std::string_view, 3> OUTCOME_KINDS{"Ok", "Refused", "Failed"};
// Indexed by the numeric value of Permission, and cast back from the index when reading, so the
// order must be that of the enumerators.
constexpr std::array<std::string_view, 7> PERMISSIONS{"Exec",   "Shell",  "Read", "Write",
                                                      "Screen", "Device", "Usb"};

// Writing.

void write_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // char may be signed. Without the cast a byte of 0x80 or more could be negative, pass the test
    // for less than 0x20 and be escaped as a control character.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (byte < 0x20) {
        out += "\\u00";
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0xF]);
      } else {
        // Bytes from 0x80 up are copied as they are, so the output is valid UTF-8 if the input
        // was.
        out.push_back(c);
      }
    }
  }
  out.push_back('"');
}

// write_event picks one of these overloads by the type of the field. A new field type needs an
// overload here and a matching read_value.
void write_value(std::string& out, const std::string& text) {
  write_string(out, text);
}
// A missing text is written as null rather than left out, so its key still appears in the line.
void write_value(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    write_string(out, *text);
  } else {
    out += "null";
  }
}
void write_value(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) {
      out.push_back(',');
    }
    write_string(out, texts[i]);
  }
  out.push_back(']');
}
template <class Number>
  requires std::is_unsigned_v<Number>
void write_value(std::string& out, Number number) {
  fmt::format_to(std::back_inserter(out), "{}", number);
}
// bool also satisfies is_unsigned_v; this overload wins because a plain function is preferred to a
// template on an equal match.
void write_value(std::string& out, bool flag) {
  out += flag ? "true" : "false";
}
void write_value(std::string& out, const base::SocketAddress& address) {
  write_string(out, address.to_string());
}
void write_value(std::string& out, Permission permission) {
  write_string(out, PERMISSIONS[static_cast<std::size_t>(permission)]);
}
// Gives an object with one member, such as {"Failed":"no such file"}. Each outcome kind must keep
// its text as the first field, which is what get<0> takes.
void write_value(std::string& out, const Outcome& outcome) {
  out += "{\"";
  out += OUTCOME_KINDS[outcome.value.index()];
  out += "\":";
  std::visit([&](const auto& kind) { write_string(out, boost::pfr::get<0>(kind)); }, outcome.value);
  out.push_back('}');
}

// Rejected has no fields and becomes the bare string "Rejected". Other kinds become an object
// within an object, such as {"ShellAttach":{"session":"s1"}}.
void write_event(std::string& out, const AuditEvent& event) {
  const KindNames& names = EVENT_KINDS[event.value.index()];
  if (std::holds_alternative<AuditEvent::Rejected>(event.value)) {
    write_string(out, names.name);
    return;
  }
  out += "{\"";
  out += names.name;
  out += "\":{";
  std::visit(
      [&](const auto& kind) {
        boost::pfr::for_each_field(kind, [&](const auto& field, std::size_t i) {
          if (i != 0) {
            out.push_back(',');
          }
          write_string(out, names.fields[i]);
          out.push_back(':');
          write_value(out, field);
        });
      },
      event.value);
  out += "}}";
}

// Reading.

std::string found_text(const JsonValue& value) {
  switch (value.kind) {
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return fmt::format("boolean `{}`", value.flag);
  case Kind::Number:
    // The number is judged by its spelling, so 1e3 is called floating point although its value is
    // whole.
    if (value.text.find_first_of(".eE") != std::string::npos) {
      return fmt::format("floating point `{}`", value.text);
    }
    return fmt::format("integer `{}`", value.text);
  case Kind::String:
    return fmt::format("string \"{}\"", value.text);
  case Kind::Array:
    return "sequence";
  case Kind::Object:
    return "map";
  }
  return "value";
}

// Errors found while reading a parsed value are built here, which gives them the same kind and a
// position in the text.
Error invalid_at(const JsonValue& value, std::string_view what) {
  return Error(fmt::format("{} {}", what, detail::position_text(value.at)), ErrorKind::InvalidData);
}

Error invalid_type(const JsonValue& value, std::string_view expected) {
  return invalid_at(value,
                    fmt::format("invalid type: {}, expected {}", found_text(value), expected));
}

std::string one_of(std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      list += ", ";
    }
    fmt::format_to(std::back_inserter(list), "`{}`", names[i]);
  }
  return list;
}

Result<void> read_value(const JsonValue& value, std::string& out) {
  if (value.kind != Kind::String) {
    return invalid_type(value, "a string");
  }
  out = value.text;
  return {};
}

Result<void> read_value(const JsonValue& value, std::optional<std::string>& out) {
  if (value.kind == Kind::Null) {
    out.reset();
    return {};
  }
  if (value.kind != Kind::String) {
    return invalid_type(value, "a string or null");
  }
  out = value.text;
  return {};
}

Result<void> read_value(const JsonValue& value, std::vector<std::string>& out) {
  if (value.kind != Kind::Array) {
    return invalid_type(value, "a sequence of strings");
  }
  // On a bad item the list is left partly filled. That does no harm, since read_kind and
  // parse_line drop the whole object when a field fails.
  out.clear();
  for (const JsonValue& item : value.items) {
    if (item.kind != Kind::String) {
      return invalid_type(item, "a string");
    }
    out.push_back(item.text);
  }
  return {};
}

// Used in error messages, where the field is named by its width.
template <class Number>
  requires std::is_unsigned_v<Number>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(Number) == 2) {
    return "u16";
  } else if constexpr (sizeof(Number) == 4) {
    return "u32";
  } else {
    return "u64";
  }
}

template <class Number>
  requires std::is_unsigned_v<Number>
Result<void> read_value(const JsonValue& value, Number& out) {
  constexpr std::string_view name = unsigned_name<Number>();
  if (value.kind != Kind::Number) {
    return invalid_type(value, name);
  }
  // Spelling decides here too: 5.0 and 5e0 are refused even though they equal 5.
  if (value.text.find_first_of(".eE") != std::string::npos) {
    return invalid_type(value, name);
  }
  if (value.text.starts_with('-')) {
    return invalid_at(value,
                      fmt::format("invalid value: integer `{}`, expected {}", value.text, name));
  }
  std::uint64_t number = 0;
  const auto [end, failed] =
      std::from_chars(value.text.data(), value.text.data() + value.text.size(), number);
  // Three faults meet here: a value too large for 64 bits, characters left after the digits, and a
  // value too large for the field. For a 16-bit field, 70000 parses well but exceeds 65535 and is
  // refused, where the cast below would have cut it to 4464.
  if (failed != std::errc{} || end != value.text.data() + value.text.size() ||
      number > std::numeric_limits<Number>::max()) {
    return invalid_at(value,
                      fmt::format("invalid value: integer `{}`, expected {}", value.text, name));
  }
  out = static_cast<Number>(number);
  return {};
}

Result<void> read_value(const JsonValue& value, bool& out) {
  if (value.kind != Kind::Bool) {
    return invalid_type(value, "a boolean");
  }
  out = value.flag;
  return {};
}

Result<void> read_value(const JsonValue& value, base::SocketAddress& out) {
  if (value.kind != Kind::String) {
    return invalid_type(value, "socket address");
  }
  auto address = base::SocketAddress::parse(value.text);
  if (!address) {
    return invalid_at(value, "invalid socket address syntax");
  }
  out = *address;
  return {};
}

// The one member of an object that stands for a variant; the error names what was expected.
Result<const detail::JsonMember*> single_member(const JsonValue& value, std::string_view expected) {
  if (value.kind != Kind::Object || value.members.size() != 1) {
    return invalid_type(value, expected);
  }
  // Points into value, so it is valid no longer than value is.
  return &value.members.front();
}

// Compares exactly, including case: "exec" does not match "Exec".
std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return i;
    }
  }
  return std::nullopt;
}

Result<void> read_value(const JsonValue& value, Permission& out) {
  std::string_view name;
  // Two spellings are accepted, "Read" and {"Read":null}; write_value produces the first.
  if (value.kind == Kind::String) {
    name = value.text;
  } else {
    auto member = single_member(value, "enum Permission");
    if (!member) {
      return member.error();
    }
    if ((*member)->value.kind != Kind::Null) {
      return invalid_type((*member)->value, "unit variant");
    }
    name = (*member)->name;
  }
  const auto index = index_of(PERMISSIONS, name);
  if (!index) {
    return invalid_at(
        value, fmt::format("unknown variant `{}`, expected one of {}", name, one_of(PERMISSIONS)));
  }
  out = static_cast<Permission>(*index);
  return {};
}

// emplace needs the alternative at compile time, hence one instance for each outcome kind;
// read_value chooses among them through a table.
template <std::size_t I> Outcome outcome_of(std::string text) {
  Outcome outcome;
  outcome.value.emplace<I>();
  boost::pfr::get<0>(std::get<I>(outcome.value)) = std::move(text);
  return outcome;
}

Result<void> read_value(const JsonValue& value, Outcome& out) {
  auto member = single_member(value, "enum Outcome");
  if (!member) {
    return member.error();
  }
  const auto index = index_of(OUTCOME_KINDS, (*member)->name);
  if (!index) {
    return invalid_at(value, fmt::format("unknown variant `{}`, expected one of {}",
                                         (*member)->name, one_of(OUTCOME_KINDS)));
  }
  std::string text;
  if (auto read = read_value((*member)->value, text); !read) {
    return read;
  }
  // Turns the index found at run time into a template argument: "Refused" is index 1 and calls
  // outcome_of<1>.
  static constexpr std::array<Outcome (*)(std::string), 3> MAKE{&outcome_of<0>, &outcome_of<1>,
                                                                &outcome_of<2>};
  out = MAKE[*index](std::move(text));
  return {};
}

// Declared ahead because of a cycle: read_fields needs it for the event field of Line, and its
// definition comes back to read_fields through read_kind.
Result<void> read_value(const JsonValue& value, AuditEvent& out);

// Reads the fields of a record or an event kind from an object or an array of values.
// `optional` tells which fields may be left out (and keep the value they have); a field
// left out of an array form counts as left out.
template <class Record, class IsOptional>
Result<void> read_fields(const JsonValue& value, Record& record,
                         std::span<const std::string_view> names, std::string_view expected,
                         IsOptional is_optional) {
  constexpr std::size_t count = boost::pfr::tuple_size_v<Record>;
  // Holds where the value of each field was found, or null if it was not given. Rejected has no
  // fields, and the single slot keeps the array from having size zero.
  std::array<const JsonValue*, count == 0 ? 1 : count> given{};
  if (value.kind == Kind::Array) {
    if (value.items.size() > count) {
      return invalid_at(value, fmt::format("invalid length {}, expected fewer elements in array",
                                           value.items.size()));
    }
    // Only optional fields at the end can be left out of an array, since later values are matched
    // by position. Line has eight fields with 5 and 7 optional: required drops from 8 to 7 and
    // stops at field 6, so peer must be present, as null if there is none. For Exec it stays at 3,
    // as the optional cwd is followed by outcome.
    std::size_t required = count;
    while (required > 0 && is_optional(required - 1)) {
      --required;
    }
    if (value.items.size() < required) {
      return invalid_at(value,
                        fmt::format("invalid length {}, expected {} with {} element{}",
                                    value.items.size(), expected, count, count == 1 ? "" : "s"));
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      given[i] = &value.items[i];
    }
  } else if (value.kind == Kind::Object) {
    // Members are read in the order they come, so the first fault in the text is the one
    // reported.
    for (const detail::JsonMember& member : value.members) {
      const auto index = index_of(names, member.name);
      if (!index) {
        continue; // unknown members are skipped
      }
      // The pointer is set even for a null value, so a second member of the same name is refused
      // whatever the first one held.
      if (given[*index] != nullptr) {
        return invalid_at(member.value, fmt::format("duplicate field `{}`", member.name));
      }
      given[*index] = &member.value;
      Result<void> read;
      // A struct field cannot be picked by a run-time index, so all fields are visited and the one
      // that matches is read.
      boost::pfr::for_each_field(record, [&](auto& field, std::size_t i) {
        if (i == *index) {
          read = read_value(member.value, field);
        }
      });
      if (!read) {
        return read;
      }
    }
    // Runs after the members have been read, so a member of the wrong type is reported before a
    // missing one.
    for (std::size_t i = 0; i < count; ++i) {
      if (given[i] == nullptr && !is_optional(i)) {
        return invalid_at(value, fmt::format("missing field `{}`", names[i]));
      }
    }
    return {};
  } else {
    return invalid_type(value, expected);
  }
  // The array form alone gets here. Once a read fails, outcome is false and the fields after it
  // are skipped, which keeps the first error.
  Result<void> outcome;
  boost::pfr::for_each_field(record, [&](auto& field, std::size_t i) {
    if (outcome && given[i] != nullptr) {
      outcome = read_value(*given[i], field);
    }
  });
  return outcome;
}

template <std::size_t I> Result<AuditEvent> read_kind(const JsonValue& fields) {
  using KindType = std::variant_alternative_t<I, EventVariant>;
  const KindNames& names = EVENT_KINDS[I];
  KindType kind{};
  const bool is_exec = std::is_same_v<KindType, AuditEvent::Exec>;
  // `Exec.cwd` may be left out.
  const auto is_optional = [&](std::size_t field) {
    return is_exec && field == 1;
  };
  const std::string expected = fmt::format("struct variant AuditEvent::{}", names.name);
  // Only the first count names are passed. The padding is empty text, so with the full array a
  // member named "" would match it and give an index past the end of given.
  if (auto read = read_fields(fields, kind, std::span(names.fields).first(names.count), expected,
                              is_optional);
      !read) {
    return read.error();
  }
  return AuditEvent{std::move(kind)};
}

template <std::size_t... I>
Result<AuditEvent> read_kind_at(std::size_t index, const JsonValue& fields,
                                std::index_sequence<I...>) {
  using Reader = Result<AuditEvent> (*)(const JsonValue&);
  // One reader for each kind, in table order. The index is not checked, so it must come from
  // index_of over the same names.
  static constexpr std::array<Reader, sizeof...(I)> READERS{&read_kind<I>...};
  return READERS[index](fields);
}

std::array<std::string_view, EVENT_KINDS.size()> event_kind_names() {
  std::array<std::string_view, EVENT_KINDS.size()> names{};
  for (std::size_t i = 0; i < EVENT_KINDS.size(); ++i) {
    names[i] = EVENT_KINDS[i].name;
  }
  return names;
}

// Accepts the bare string for Rejected, or an object whose one member names the kind and holds its
// fields. On failure out keeps the value it had.
Result<void> read_value(const JsonValue& value, AuditEvent& out) {
  const auto kinds = event_kind_names();
  const auto unknown = [&](std::string_view name) {
    return invalid_at(value,
                      fmt::format("unknown variant `{}`, expected one of {}", name, one_of(kinds)));
  };
  if (value.kind == Kind::String) {
    const auto index = index_of(kinds, value.text);
    if (!index) {
      return unknown(value.text);
    }
    // Index 0 is taken to be Rejected here and below, so that kind must remain first in the table
    // and in the variant.
    if (*index != 0) {
      return invalid_at(value, fmt::format("invalid type: unit variant, expected struct variant "
                                           "AuditEvent::{}",
                                           value.text));
    }
    out = AuditEvent{AuditEvent::Rejected{}};
    return {};
  }
  auto member = single_member(value, "enum AuditEvent");
  if (!member) {
    return member.error();
  }
  const auto index = index_of(kinds, (*member)->name);
  if (!index) {
    return unknown((*member)->name);
  }
  // {"Rejected":null} is accepted as another spelling of the bare string.
  if (*index == 0) {
    if ((*member)->value.kind != Kind::Null) {
      return invalid_type((*member)->value, "unit variant");
    }
    out = AuditEvent{AuditEvent::Rejected{}};
    return {};
  }
  auto event =
      read_kind_at(*index, (*member)->value, std::make_index_sequence<EVENT_KINDS.size()>{});
  if (!event) {
    return event.error();
  }
  out = std::move(*event);
  return {};
}

// Must follow the order of the members of Line. The numbers 5 and 7 in parse_line are the places
// of peer and sig in this list, so moving a name means changing them too.
constexpr std::array<std::string_view, 8> LINE_FIELDS{"log",  "seq",  "time_ms", "prev",
                                                      "hash", "peer", "event",   "sig"};

} // namespace

// Fields are written one by one in the order of LINE_FIELDS, with no spaces. Control characters
// inside texts are escaped, so the result holds no line feed and the log can use one to end a
// record.
std::string line_text(const Line& line) {
  std::string out;
  // An estimate to save reallocations, not a limit: the signature plus room for the rest.
  out.reserve(256 + line.sig.size());
  out += "{\"log\":";
  write_string(out, line.log);
  out += ",\"seq\":";
  write_value(out, line.seq);
  out += ",\"time_ms\":";
  write_value(out, line.time_ms);
  out += ",\"prev\":";
  write_string(out, line.prev);
  out += ",\"hash\":";
  write_string(out, line.hash);
  out += ",\"peer\":";
  write_value(out, line.peer);
  out += ",\"event\":";
  write_event(out, line.event);
  out += ",\"sig\":";
  write_string(out, line.sig);
  out.push_back('}');
  return out;
}

Result<Line> parse_line(std::string_view text) {
  auto value = detail::parse_json(text);
  if (!value) {
    return value.error();
  }
  Line line;
  // `peer` and `sig` may be left out.
  const auto is_optional = [](std::size_t field) {
    return field == 5 || field == 7;
  };
  // Members left out keep the values a new Line has. A line with neither peer nor sig still
  // parses, and it is for the caller to judge it.
  if (auto read = read_fields(*value, line, LINE_FIELDS, "struct Line", is_optional); !read) {
    return read.error();
  }
  return line;
}

} // namespace quorvel::agent
