#include "quorvel/sys/command_words.h"

#include <algorithm>
#include <optional>

namespace quorvel::sys {

namespace {

bool is_plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  constexpr std::string_view PLAIN_MARKS = "%+,-./:=@_";
  return PLAIN_MARKS.find(c) != std::string_view::npos;
}

bool needs_quotes(std::string_view word) {
  return word.empty() || !std::all_of(word.begin(), word.end(), is_plain);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

} // namespace

std::string quote_command_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty() || &word != &words.front()) {
      line.push_back(' ');
    }
    if (!needs_quotes(word)) {
      line += word;
      continue;
    }
    line.push_back('\'');
    for (char c : word) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line.push_back(c);
      }
    }
    line.push_back('\'');
  }
  return line;
}

base::Result<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::optional<std::string> word;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (is_blank(c)) {
      if (word) {
        words.push_back(std::move(*word));
        word.reset();
      }
      ++i;
      continue;
    }
    if (!word) {
      word.emplace();
    }
    if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return base::Error("the command line has an unclosed single quote",
                           base::ErrorKind::InvalidInput);
      }
      word->append(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) {
          return base::Error("the command line has an unclosed double quote",
                             base::ErrorKind::InvalidInput);
        }
        char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        constexpr std::string_view ESCAPED = "$`\"\\\n";
        if (d == '\\' && i + 1 < line.size() && ESCAPED.find(line[i + 1]) != std::string::npos) {
          word->push_back(line[i + 1]);
          i += 2;
          continue;
        }
        word->push_back(d);
        ++i;
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      word->push_back(line[i + 1]);
      i += 2;
    } else {
      word->push_back(c);
      ++i;
    }
  }
  if (word) {
    words.push_back(std::move(*word));
  }
  if (words.empty()) {
    return base::Error("the command line names no program", base::ErrorKind::InvalidInput);
  }
  return words;
}

} // namespace quorvel::sys
