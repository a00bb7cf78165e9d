#pragma once
// TOML as the app's files hold it. This is the one place that reads and writes TOML text with
// the TOML library: parsing a document, reading an array of tables, and the text of a string or
// a whole table.

#include "quorvel/base/error.h"

#include <toml++/toml.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The document in `text`. A text that is not TOML is refused (kind InvalidData) with what is
// wrong and where: "<what> (line L, column C)".
base::Result<toml::table> parse_toml(std::string_view text);

// The tables of the array of tables `key` of `document`, in order; none when there is no `key`.
// Anything else under `key` is refused (kind InvalidData) with "<key> is not an array of
// tables".
base::Result<std::vector<const toml::table*>> array_of_tables(const toml::table& document,
                                                              std::string_view key);

// The entries of the array of tables `key` of the TOML `text`, in order, each read from its table
// by `read_entry`; none when there is no `key`. Refused as `parse_toml` and `array_of_tables`
// refuse, and with the first refusal of `read_entry`.
template <class T>
base::Result<std::vector<T>>
read_array_of_tables(std::string_view text, std::string_view key,
                     const std::function<base::Result<T>(const toml::table&)>& read_entry) {
  auto document = parse_toml(text);
  if (!document) {
    return std::move(document.error());
  }
  auto tables = array_of_tables(*document, key);
  if (!tables) {
    return std::move(tables.error());
  }
  std::vector<T> entries;
  for (const toml::table* table : *tables) {
    auto entry = read_entry(*table);
    if (!entry) {
      return std::move(entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The TOML text of the array of tables `key` with a table for each of `entries`, whose lines
// ("name = value\n" each) `entry_lines` writes, and a blank line after each table; "<key> = []\n"
// when there are none, so that the file still says what it holds.
template <class T>
std::string array_of_tables_text(std::string_view key, std::span<const T> entries,
                                 const std::function<std::string(const T& entry)>& entry_lines) {
  if (entries.empty()) {
    return std::string(key) + " = []\n";
  }
  std::string text;
  for (const T& entry : entries) {
    text += "[[" + std::string(key) + "]]\n" + entry_lines(entry) + "\n";
  }
  return text;
}

// `text` as a TOML string, with what is past ASCII written as it is.
std::string toml_string(std::string_view text);

// `document` as TOML text, with what is past ASCII written as it is.
std::string toml_text(const toml::table& document);

} // namespace quorvel::desktop
