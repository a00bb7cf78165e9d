/*
 * Scrubs one name and value pair and appends it to a line as "name=value". The name is looked up
 * in three tables, which decide whether the value is read as text, labelled whole as an identity,
 * or removed. A name in no table keeps its value only if that is a plain small number or word, and
 * is otherwise labelled under the field's own name. Lookups are exact and case-sensitive, so a
 * name spelled in another case falls to that last rule.
 */
#include "quorvel/mesh/scrub/fields.h"

#include "quorvel/mesh/scrub/free_text.h"
#include "quorvel/mesh/scrub/known_words.h"
#include "quorvel/mesh/scrub/path.h"
#include "quorvel/mesh/scrub/text_checks.h"

#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvel::mesh::scrub {
namespace {

constexpr std::string_view TEXT_FIELDS[] = {
    "e",       "ms",       "os",       "ip",        "new",      "why",     "err",     "len",
    "dir",     "gone",     "seqs",     "kind",      "code",     "role",    "secs",    "port",
    "what",    "arch",     "page",     "task",      "addr",     "path",    "file",    "line",
    "took",    "size",     "count",    "build",     "error",    "bytes",   "tries",   "lines",
    "state",   "addrs",    "limit",    "target",    "reason",   "status",  "result",  "number",
    "direct",  "changes",  "version",  "created",   "elapsed",  "attempt", "backend", "address",
    "relayed", "fallback", "renderer", "too_large", "conflicts"};

// Field name first, then the kind its value is labelled under. Fields that share a kind, such as
// "peer" and "host", have their values labelled alike.
constexpr std::pair<std::string_view, std::string_view> ID_FIELDS[] = {
    {"by", "device"},      {"to", "device"},      {"name", "device"},     {"from", "device"},
    {"peer", "device"},    {"host", "device"},    {"node", "device"},     {"names", "device"},
    {"device", "device"},  {"machine", "device"}, {"hostname", "device"}, {"computer", "device"},
    {"id", "id"},          {"agent", "id"},       {"endpoint", "id"},     {"device_id", "id"},
    {"who", "email"},      {"user", "email"},     {"email", "email"},     {"person", "email"},
    {"own", "relay"},      {"relay", "relay"},    {"relays", "relay"},    {"rule", "rule"},
    {"spec", "rule"},      {"rules", "rule"},     {"ssid", "wifi"},       {"wifi", "wifi"},
    {"network", "network"}};

constexpr std::string_view SECRET_FIELDS[] = {
    "pwd",    "key",     "otp",     "pin",      "pass",       "auth",
    "token",  "passwd",  "secret",  "apikey",   "ticket",     "cookie",
    "invite", "api_key", "session", "password", "passphrase", "authorization"};

// Whether a value is too plain to identify anyone: a few fixed words, or a short number with a
// known unit. "-12.5ms" passes: the dash is skipped, "12.5" counts as 4 and "ms" is a unit.
bool is_small_value(std::string_view value) {
  if (value == "0" || value == "[]" || value == "true" || value == "None" || value == "false") {
    return true;
  }
  if (std::count(value.begin(), value.end(), '.') > 1) {
    return false;
  }
  std::size_t at = 0;
  while (at < value.size() && value[at] == '-') {
    ++at;
  }
  const std::size_t number_start = at;
  while (at < value.size() && ((value[at] >= '0' && value[at] <= '9') || value[at] == '.')) {
    ++at;
  }
  const std::size_t digits = at - number_start;
  // The count includes the dot. Longer runs are refused, since they may be identifiers and not
  // measurements.
  if (digits < 1 || digits > 13) {
    return false;
  }
  constexpr std::string_view UNITS[] = {"",   "B",  "h",  "m",  "s",  "%",      "ms",
                                        "us", "ns", "KB", "MB", "GB", "\u00b5s"};
  const std::string_view unit = value.substr(at);
  // Sizes are in bytes: the micro sign takes two in UTF-8, so the longest unit has three.
  return unit.size() <= 3 && std::find(std::begin(UNITS), std::end(UNITS), unit) != std::end(UNITS);
}

} // namespace

FieldRule field_rule(std::string_view name) {
  if (std::find(std::begin(TEXT_FIELDS), std::end(TEXT_FIELDS), name) != std::end(TEXT_FIELDS)) {
    return {FieldRuleKind::Text, {}};
  }
  for (const auto& [field, kind] : ID_FIELDS) {
    if (field == name) {
      return {FieldRuleKind::Id, kind};
    }
  }
  if (std::find(std::begin(SECRET_FIELDS), std::end(SECRET_FIELDS), name) !=
      std::end(SECRET_FIELDS)) {
    return {FieldRuleKind::Secret, {}};
  }
  return {FieldRuleKind::Other, {}};
}

void scrub_field(Scrubber& scrubber, std::string& out, std::string_view name,
                 std::string_view value) {
  const FieldRule rule = field_rule(name);
  // Only names outside the tables are checked, as the listed ones are fixed words.
  if (rule.kind == FieldRuleKind::Other && replace_known_words(scrubber, name) != name) {
    // A name that holds a known word may hold personal data itself: name and value go through
    // as one text.
    out += scrub_free_text(scrubber, std::string(name) + "=" + std::string(value));
    return;
  }
  out += name;
  out += '=';
  const std::string_view trimmed = base::trim_white_space(value);
  // A value that is already a label is kept, spaces included, so that it is not labelled a second
  // time.
  if (is_one_label(trimmed)) {
    out += value;
    return;
  }
  switch (rule.kind) {
  case FieldRuleKind::Id:
    out += label_value(scrubber, rule.label_kind, trimmed);
    return;
  // The size of the value is not asked about, so even "pin=0" loses its value.
  case FieldRuleKind::Secret:
    out += REMOVED_TEXT;
    return;
  case FieldRuleKind::Text:
    // scrub_path takes no scrubber, so known words must be replaced before the call. A value
    // without a slash is no clear path and is read as free text.
    if ((name == "dir" || name == "path" || name == "file") &&
        trimmed.find_first_of("/\\") != std::string_view::npos) {
      out += scrub_path(replace_known_words(scrubber, trimmed));
    } else {
      out += scrub_free_text(scrubber, value);
    }
    return;
  case FieldRuleKind::Other:
    if (is_small_value(trimmed)) {
      out += value;
    } else {
      out += label_value(scrubber, name, trimmed);
    }
    return;
  }
}

} // namespace quorvel::mesh::scrub
