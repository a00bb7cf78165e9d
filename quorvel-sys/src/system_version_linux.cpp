/*
 * Describes the running system in one line, made of the distribution's name and the kernel's name
 * and release. Either part may be missing, and if both are the line is empty.
 */
#include "quorvel/sys/system_version.h"

#include <sys/utsname.h>

#include <fstream>
#include <string_view>

namespace quorvel::sys {
namespace {

std::string distribution_name() {
  std::ifstream release("/etc/os-release");
  std::string line;
  constexpr std::string_view KEY = "PRETTY_NAME=";
  while (std::getline(release, line)) {
    if (!line.starts_with(KEY)) {
      continue;
    }
    std::string value = line.substr(KEY.size());
    // Values in os-release may be quoted, so "Some Linux" loses its outer pair of matching quotes.
    // The size check keeps a lone quote character from being taken as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

} // namespace

std::string system_version_line() {
  std::string line = distribution_name();
  utsname names{};
  if (::uname(&names) == 0) {
    if (!line.empty()) {
      line += ", ";
    }
    line += names.sysname;
    line += ' ';
    line += names.release;
  }
  return line;
}

} // namespace quorvel::sys
