/*
 * Turns file bytes into text for the editor and back, and judges by name which files are text or
 * Markdown. Decoding refuses bytes that are not UTF-8 or hold a NUL. It takes off a byte order
 * mark and uniform CRLF line ends and notes both in EditorText; encoding puts them back from those
 * flags, so an unedited text gives the same bytes again.
 */
#include "quorvel/desktop/files/editor/editor_text.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Sorted, for the bisection.
constexpr std::array<std::string_view, 111> TEXT_EXTENSIONS = {
    "adoc",  "asm",    "bash",  "bat",      "bib",     "c",       "cc",     "cfg",    "cjs",
    "clj",   "cmake",  "cmd",   "cnf",      "conf",    "config",  "cpp",    "cs",     "css",
    "csv",   "cxx",    "dart",  "desktop",  "diff",    "el",      "env",    "erl",    "ex",
    "exs",   "fish",   "fs",    "go",       "gradle",  "graphql", "groovy", "h",      "hcl",
    "hpp",   "hs",     "htm",   "html",     "ini",     "ipynb",   "java",   "jl",     "js",
    "json",  "json5",  "jsonc", "jsonl",    "jsx",     "kt",      "kts",    "less",   "lock",
    "log",   "lua",    "m",     "markdown", "md",      "mdx",     "mjs",    "mk",     "ml",
    "nfo",   "nix",    "org",   "patch",    "php",     "pl",      "plist",  "pm",     "properties",
    "proto", "ps1",    "psm1",  "py",       "r",       "rb",      "reg",    "repo",   "rs",
    "rst",   "sass",   "scala", "scss",     "service", "sh",      "sln",    "socket", "sql",
    "srt",   "svelte", "swift", "tex",      "text",    "tf",      "timer",  "toml",   "ts",
    "tsv",   "tsx",    "txt",   "vb",       "vim",     "vue",     "xml",    "xsd",    "yaml",
    "yml",   "zig",    "zsh",
};
// Lookups are lower-cased first, so an entry with a capital would not be found. An array size set
// too large fails here as well, because the empty views left at the end sort before "zsh".
static_assert(std::ranges::is_sorted(TEXT_EXTENSIONS));

// Whether `bytes` is UTF-8 as the standard has it: no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Bounds for the second byte alone, which is where longer overlong forms, surrogates and
    // values past the end show. E0 80 80 fails because 80 is below A0, ED A0 80 because A0 is
    // above 9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // A sequence cut off at the end fails here, before the loop would read past the view.
    if (bytes.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  // The search steps on by the length of what, so what must not be empty or it would stay in
  // place.
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

} // namespace

std::string editor_limit_text() {
  return fmt::format("{:.1f} MB", static_cast<double>(EDITOR_SIZE_LIMIT) / 1'000'000.0);
}

std::optional<EditorText> decode_editor_text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos || !is_utf8(bytes)) {
    return std::nullopt;
  }
  EditorText out;
  if (bytes.starts_with(BYTE_ORDER_MARK)) {
    bytes.remove_prefix(BYTE_ORDER_MARK.size());
    out.bom = true;
  }
  // CRLF is taken off only if each \n belongs to a pair. "a\r\nb\n" has 1 pair but 2 line feeds,
  // so it stays as it is and is written back mixed.
  const std::size_t pairs = count_of(bytes, "\r\n");
  const bool every_end_is_a_pair = pairs > 0 && pairs == count_of(bytes, "\n");
  // With \r\r\n a byte would be lost: "a\r\r\n" would become "a\r\n" here, which encoding folds to
  // "a\n" and writes as "a\r\n".
  if (every_end_is_a_pair && bytes.find("\r\r\n") == std::string_view::npos) {
    out.text = replace_all(bytes, "\r\n", "\n");
    out.crlf = true;
  } else {
    out.text = bytes;
  }
  return out;
}

std::string encode_editor_text(const EditorText& text) {
  std::string out;
  if (text.bom) {
    out = BYTE_ORDER_MARK;
  }
  if (text.crlf) {
    // Pairs that got into the text are folded to \n first, or the second step would make \r\r\n of
    // them.
    out += replace_all(replace_all(text.text, "\r\n", "\n"), "\n", "\r\n");
  } else {
    out += text.text;
  }
  return out;
}

bool text_field_keeps(std::string_view text) {
  // ImGui can be built with 16-bit or 32-bit characters; with the wide ones each code point fits.
  if constexpr (IM_UNICODE_CODEPOINT_MAX >= 0x10FFFF) {
    return true;
  }
  // A four-byte sequence is the only form of a character above U+FFFF.
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

bool is_text_file_name(std::string_view name) {
  // Leading dots are dropped so that .gitignore has no extension and counts as text, while
  // .config.json is still judged by json.
  const std::size_t first = name.find_first_not_of('.');
  // A name of dots alone has nothing left, and so no dot.
  name.remove_prefix(first == std::string_view::npos ? name.size() : first);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return true;
  }
  // "notes.TXT" gives txt and matches; "notes." gives an empty extension, which is not in the
  // list.
  const std::string extension = base::ascii_lower(name.substr(dot + 1));
  return std::ranges::binary_search(TEXT_EXTENSIONS, std::string_view(extension));
}

bool is_markdown_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  const std::string extension = base::ascii_lower(name.substr(dot + 1));
  return extension == "md" || extension == "mdx" || extension == "markdown";
}

} // namespace quorvel::desktop
