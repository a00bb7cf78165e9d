/*
 * Checks four yes-or-no questions about a text: whether it is exactly one label, ends in a known
 * file extension, names a public host to keep, or looks like words and not like a random token.
 * Each test runs a table through one function.
 */
#include "quorvel/mesh/scrub/text_checks.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

struct Check {
  const char* text;
  bool want;
};

TEST(TextChecks, OneLabel) {
  // The label must fill the text: a character before it, a space after it or a second label makes
  // the answer false.
  for (const Check& c :
       {Check{"\uE000host-1\uE001", true}, Check{"\uE000removed\uE001", true},
        Check{"x\uE000host-1\uE001", false}, Check{"\uE000a-1\uE001\uE000b-2\uE001", false},
        Check{"\uE000host-1\uE001 ", false}, Check{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_one_label(c.text), c.want);
  }
}

TEST(TextChecks, KnownFileExtension) {
  // Letter case does not matter, and with several dots a known last piece is enough, as in
  // a.b.txt.
  for (const Check& c :
       {Check{"Settings.TOML", true}, Check{"run.PS1", true}, Check{"a.b.txt", true},
        Check{"archive.tar.gz", true}, Check{"report.final", false}, Check{".bashrc", false},
        Check{"name.", false}, Check{".", false}, Check{"README", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_known_file_extension(c.text), c.want);
  }
}

TEST(TextChecks, KeptPublicHosts) {
  // A subdomain matches only behind a dot, so evilgithub.com is no part of github.com. Keeping
  // deb.debian.org does not keep its parent debian.org.
  for (const Check& c : {Check{"GITHUB.COM", true}, Check{"api.github.com", true},
                         Check{"evilgithub.com", false}, Check{"deb.debian.org", true},
                         Check{"quorvel.com", true}, Check{"downloads.quorvel.com", true},
                         Check{"debian.org", false}, Check{"github.com.evil.example", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_kept_public_host(c.text), c.want);
  }
}

TEST(TextChecks, WordsOrRandomTokens) {
  // The answer goes by shape, not by meaning: "strengths" is refused although it is a word, and
  // eleven capitals pass where seventeen fail.
  for (const Check& c :
       {Check{"getUserName", true}, Check{"ERROR", true}, Check{"version2", true},
        Check{"2024-05-01", true}, Check{"", true}, Check{"utf8", true}, Check{"10ms", true},
        Check{"connection refused", false}, Check{"strengths", false}, Check{"aBcDeFgH", false},
        // A short English sentence in Base64.
        Check{"SGVsbG8gd29ybGQgaGk9", false}, Check{"a1.b2.c3", false}, Check{"a1b2c3d4", false},
        Check{"550e8400", false}, Check{"12345678901234", false}, Check{"ABCDEFGHIJKLMNOPQ", false},
        Check{"HELLOWORLDS", true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_words(c.text), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh::scrub
