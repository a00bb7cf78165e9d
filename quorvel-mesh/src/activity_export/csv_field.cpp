#include "quorvel/mesh/activity_export/csv_field.h"

namespace quorvel::mesh {
namespace {

// The characters looked at are ASCII, and no byte of a UTF-8 sequence of another character is
// ASCII, so going by bytes goes by characters.
bool starts_like_formula(std::string_view field) {
  if (field.empty()) {
    return false;
  }
  const char first = field.front();
  return first == '+' || first == '-' || first == '=' || first == '@' || first == '\t' ||
         first == '\r';
}

std::string quoted(std::string_view field, std::string_view opening) {
  std::string out(opening);
  for (char c : field) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

} // namespace

std::string quote_csv_field(std::string_view field) {
  if (starts_like_formula(field)) {
    return quoted(field, "\"'");
  }
  if (field.find_first_of("\n\r\",") != std::string_view::npos) {
    return quoted(field, "\"");
  }
  return std::string(field);
}

} // namespace quorvel::mesh
