/*
 * Holds the checks that tell ordinary text from values worth hiding: known file extensions,
 * finished labels, public hosts and strings that read as words. The word check splits a text at
 * separators, limits how many pieces may mix letters with digits or change case, and then judges
 * the longer pieces by their letters. The functions keep no state between calls.
 */
#include "quorvel/mesh/scrub/text_checks.h"

#include "quorvel/mesh/scrub/scrubber.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/code_points.h"

#include <algorithm>
#include <array>
#include <string>

#ifndef QUORVEL_WEBSITE_HOST
#error "QUORVEL_WEBSITE_HOST must name the product's website"
#endif

namespace quorvel::mesh::scrub {
namespace {

// Entries are lower case and have no dot, because the lookup lowers the extension and cuts at the
// dot first. The array size must grow with the list.
constexpr std::array<std::string_view, 70> KNOWN_EXTENSIONS{
    "h",    "c",    "rs",   "so",   "sh",   "gz",   "js",    "md",    "db",     "py",
    "log",  "txt",  "exe",  "dll",  "key",  "pdb",  "ps1",   "msi",   "pkg",    "dmg",
    "deb",  "rpm",  "zip",  "tar",  "zst",  "png",  "jpg",   "css",   "pem",    "crt",
    "cer",  "cfg",  "ini",  "app",  "tmp",  "bin",  "dat",   "csv",   "pdf",    "doc",
    "xls",  "ppt",  "old",  "new",  "bak",  "yml",  "xml",   "pid",   "cpp",    "svg",
    "ico",  "mp4",  "mov",  "toml", "json", "jpeg", "html",  "conf",  "lock",   "docx",
    "xlsx", "pptx", "yaml", "sock", "wasm", "icns", "dylib", "plist", "sqlite", "service"};

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_vowel(char c) {
  switch (c) {
  case 'a':
  case 'e':
  case 'i':
  case 'o':
  case 'u':
  case 'y':
  case 'A':
  case 'E':
  case 'I':
  case 'O':
  case 'U':
  case 'Y':
    return true;
  default:
    return false;
  }
}

bool is_word_separator(char c) {
  return c == '.' || c == '/' || c == '%' || c == '+' || c == '-' || c == '=' || c == '_';
}

// A change from lower to upper case counts as mixed, so "fooBar" and "a1" are, while "Foo" and
// "FOO" are not.
bool is_mixed(std::string_view piece) {
  const bool letter = std::any_of(piece.begin(), piece.end(), is_ascii_letter);
  const bool digit = std::any_of(piece.begin(), piece.end(), is_ascii_digit);
  if (letter && digit) {
    return true;
  }
  for (std::size_t i = 1; i < piece.size(); ++i) {
    if (is_ascii_lower(piece[i - 1]) && is_ascii_upper(piece[i])) {
      return true;
    }
  }
  return false;
}

// Fewer than 8 letters are too few to judge and pass; more than 30 fail.
bool reads_as_word(std::string_view letters) {
  const std::size_t n = letters.size();
  if (n > 30) {
    return false;
  }
  if (n < 8) {
    return true;
  }
  std::size_t vowels = 0;
  std::size_t case_changes = 0;
  std::size_t capitals = 0;
  std::size_t consonant_run = 0;
  std::size_t longest_consonant_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = letters[i];
    if (is_vowel(c)) {
      ++vowels;
      consonant_run = 0;
    } else {
      longest_consonant_run = std::max(longest_consonant_run, ++consonant_run);
    }
    capitals += is_ascii_upper(c) ? 1 : 0;
    if (i > 0 && is_ascii_lower(letters[i - 1]) && is_ascii_upper(c)) {
      ++case_changes;
    }
  }
  // A word needs a vowel in at least every fifth letter on average, no run of six consonants, and
  // few case changes: 8 letters allow one change, 9 allow two.
  if (5 * vowels < n || n < 3 * case_changes + 3 || longest_consonant_run >= 6) {
    return false;
  }
  // More than a third in capitals fails, except for a word under 16 letters that is all capitals.
  // "HOSTNAME" passes, with 8 capitals of 8.
  return !(3 * capitals > n && (n >= 16 || capitals != n));
}

// Two shapes pass: letters with up to three digits after them, such as "build123", and 1 to 13
// digits with up to five letters after them, such as "1500ms".
bool piece_passes(std::string_view piece) {
  std::size_t letters = 0;
  while (letters < piece.size() && is_ascii_letter(piece[letters])) {
    ++letters;
  }
  const std::string_view rest = piece.substr(letters);
  if (letters > 0 && rest.size() <= 3 && std::all_of(rest.begin(), rest.end(), is_ascii_digit)) {
    return reads_as_word(piece.substr(0, letters));
  }
  std::size_t digits = 0;
  while (digits < piece.size() && is_ascii_digit(piece[digits])) {
    ++digits;
  }
  const std::string_view after = piece.substr(digits);
  return digits >= 1 && digits <= 13 && after.size() <= 5 &&
         std::all_of(after.begin(), after.end(), is_ascii_letter);
}

} // namespace

std::string_view product_website_host() {
  return QUORVEL_WEBSITE_HOST;
}
std::string_view code_hosting_host() {
  return QUORVEL_CODE_HOST;
}
std::string_view own_repository_path() {
  return QUORVEL_REPOSITORY_PATH;
}

bool is_one_label(std::string_view text) {
  if (text.size() < 3 || !text.starts_with(LABEL_OPEN_TEXT) || !text.ends_with(LABEL_CLOSE_TEXT)) {
    return false;
  }
  // A second opening marker means that more than one label is here, even if the text starts and
  // ends like a single one.
  if (text.find(LABEL_OPEN_TEXT, LABEL_OPEN_TEXT.size()) != std::string_view::npos) {
    return false;
  }
  std::size_t characters = 0;
  // Counts code points, because the markers may take several bytes each and a byte count would
  // overstate the content.
  base::for_each_code_point(text, [&](char32_t) { ++characters; });
  return characters > 2;
}

bool has_known_file_extension(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  // A leading dot as in ".log" names a hidden file, not an extension, and a final dot has nothing
  // after it.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return false;
  }
  const std::string extension = base::ascii_lower(text.substr(dot + 1));
  return std::find(KNOWN_EXTENSIONS.begin(), KNOWN_EXTENSIONS.end(), extension) !=
         KNOWN_EXTENSIONS.end();
}

bool is_kept_public_host(std::string_view host) {
  const std::array<std::string_view, 5> kept{product_website_host(), code_hosting_host(),
                                             "deb.debian.org", "security.debian.org",
                                             "snapshot.debian.org"};
  const std::string lower = base::lower_case(host);
  for (std::string_view name : kept) {
    // Subdomains are kept too, but only after a dot: "x.deb.debian.org" passes and
    // "notdeb.debian.org" does not. The size test keeps the index before the name valid.
    if (lower == name || (lower.size() > name.size() && lower.ends_with(name) &&
                          lower[lower.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

bool looks_like_words(std::string_view text) {
  std::size_t mixed = 0;
  std::size_t from = 0;
  auto each_piece = [&](auto&& visit) {
    from = 0;
    // Runs one step past the last character so that the final piece is visited as well. Empty text
    // gives one empty piece.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || is_word_separator(text[i])) {
        if (!visit(text.substr(from, i - from))) {
          return false;
        }
        from = i + 1;
      }
    }
    return true;
  };
  each_piece([&](std::string_view piece) {
    mixed += is_mixed(piece) ? 1 : 0;
    return true;
  });
  // Three mixed pieces fail the text even when each is short: "a1-b2-c3" is refused here, although
  // pieces of up to three characters pass the test below.
  if (mixed > 2) {
    return false;
  }
  return each_piece(
      [](std::string_view piece) { return piece.size() <= 3 || piece_passes(piece); });
}

} // namespace quorvel::mesh::scrub
