#pragma once
// The one text that carries a program and its arguments to the agent's hidden runners, and
// back: each word in single quotes when it needs quoting, joined by single spaces, the way a
// POSIX shell reads words without expanding anything.

#include "quorvel/base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// A word that is not empty and holds only letters, digits and `%+,-./:=@_` stays as it is;
// every other word goes between single quotes, each single quote inside written as '\''.
std::string quote_command_line(const std::vector<std::string>& words);

// The words of `line` as a POSIX shell splits them with quotes but no expansion: blanks
// separate words, single quotes keep everything up to the next single quote, double quotes
// keep everything but take a backslash before `$`, backquote, `"`, `\` and a line feed, and
// an unquoted backslash keeps the next character. Fails (kind InvalidInput) on an unclosed
// quote or a line without any word.
base::Result<std::vector<std::string>> split_command_line(std::string_view line);

} // namespace quorvel::sys
