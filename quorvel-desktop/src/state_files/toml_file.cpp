#include "toml_file.h"

#include <fmt/format.h>

#include <sstream>

namespace quorvel::desktop {

namespace {

base::Error invalid_toml(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

} // namespace

base::Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return invalid_toml(fmt::format("{} (line {}, column {})", error.description(),
                                    error.source().begin.line, error.source().begin.column));
  }
}

base::Result<std::vector<const toml::table*>> array_of_tables(const toml::table& document,
                                                              std::string_view key) {
  std::vector<const toml::table*> tables;
  const toml::node* list = document.get(key);
  if (list == nullptr) {
    return tables;
  }
  const toml::array* array = list->as_array();
  if (array == nullptr) {
    return invalid_toml(fmt::format("{} is not an array of tables", key));
  }
  for (const toml::node& element : *array) {
    const toml::table* table = element.as_table();
    if (table == nullptr) {
      return invalid_toml(fmt::format("{} is not an array of tables", key));
    }
    tables.push_back(table);
  }
  return tables;
}

std::string toml_string(std::string_view text) {
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>(std::string(text)),
                              toml::format_flags::allow_unicode_strings};
  return out.str();
}

std::string toml_text(const toml::table& document) {
  std::ostringstream out;
  out << toml::toml_formatter{document, toml::format_flags::allow_unicode_strings};
  return out.str();
}

} // namespace quorvel::desktop
