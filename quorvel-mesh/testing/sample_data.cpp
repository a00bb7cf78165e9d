/*
 * Makes repeatable test data of an exact size: log-like lines of common words and numbers, or
 * random bytes that hardly compress. The result depends on size and seed alone, since the standard
 * fixes the output of both engines, and plain modulo is used instead of a distribution, whose
 * results vary between libraries.
 */
#include "quorvel/mesh/testing/sample_data.h"

#include <array>
#include <random>
#include <string>
#include <string_view>

namespace quorvel::mesh::testing {

namespace {

constexpr std::array<std::string_view, 40> WORDS = {
    "connection", "stream",  "block",    "relay",   "device", "machine", "agent",   "started",
    "closed",     "reading", "writing",  "the",     "a",      "of",      "to",      "from",
    "with",       "error",   "warning",  "info",    "debug",  "path",    "direct",  "packet",
    "bytes",      "sent",    "received", "after",   "before", "timeout", "session", "file",
    "folder",     "screen",  "terminal", "command", "user",   "network", "address", "port"};

} // namespace

base::Bytes sample_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    text += std::to_string(1700000000 + random() % 100000);
    text += " [";
    // Positions 17 to 19 of WORDS are error, warning and info, so reordering the list changes the
    // level shown.
    text += WORDS[random() % 3 + 17];
    text += "] ";
    const unsigned words = 4 + random() % 10;
    for (unsigned i = 0; i < words; ++i) {
      text += WORDS[random() % WORDS.size()];
      text += i + 1 < words ? ' ' : '\n';
      // After a line's last word the number lands behind the line break and so starts the next
      // line.
      if (random() % 7 == 0) {
        text += std::to_string(random() % 65536);
        text += ' ';
      }
    }
  }
  // The loop stops at or past the size; the cut may fall inside a word.
  text.resize(size);
  return base::Bytes(text.begin(), text.end());
}

base::Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    // The last word may be used in part: 10 bytes take all of the first word and the low two bytes
    // of the second.
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  return bytes;
}

} // namespace quorvel::mesh::testing
