/*
 * Checks the conversion between a file's bytes and the text in the editor, in both directions.
 * Decoding strips a leading byte order mark and turns CR LF into LF, and records both as flags;
 * encoding uses these flags to rebuild the bytes. An unedited file must therefore come back byte
 * for byte, and bytes that could not are refused or left unfolded. The remaining tests cover the
 * size limit, the characters the text field can hold and the names that open as text.
 */
#include "quorvel/desktop/files/editor/editor_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop {
namespace {

TEST(EditorText, BytesOpenAsTextAndAreSavedBackAsTheyCame) {
  struct Case {
    const char* what;
    std::string bytes;
    EditorText opened;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // CR LF is folded just when no bare LF occurs and no CR stands right before a CR LF. Folding
  // "a\r\r\nb\r\n" would give "a\r\nb\n", which is saved as "a\r\nb\r\n" with one CR lost, so that
  // file stays as it is.
  const Case cases[] = {
      {"empty", "", {"", false, false}},
      {"LF only", "a\nb\n", {"a\nb\n", false, false}},
      {"CR LF only", "a\r\nb\r\n", {"a\nb\n", false, true}},
      {"mixed ends stay as they are", "a\r\nb\n", {"a\r\nb\n", false, false}},
      {"a lone CR stays", "a\rb\r\n", {"a\rb\n", false, true}},
      {"a CR right before a CR LF keeps the file unchanged",
       "a\r\r\nb\r\n",
       {"a\r\r\nb\r\n", false, false}},
      {"only CRs", "a\rb\r", {"a\rb\r", false, false}},
      {"the mark is taken off", bom + "x\r\n", {"x\n", true, true}},
      {"the mark alone", bom, {"", true, false}},
      {"a mark later in the text stays", "a" + bom, {"a" + bom, false, false}},
      {"four-byte characters", "\xF0\x9F\x98\x80 ok", {"\xF0\x9F\x98\x80 ok", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = decode_editor_text(c.bytes);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.opened);
    EXPECT_EQ(encode_editor_text(*opened), c.bytes) << "saved unchanged";
  }
}

TEST(EditorText, BytesThatAreNotUtf8OrHoldAZeroAreNotText) {
  // The two strings with a zero are built with an explicit length, since a plain literal would be
  // cut at the zero and pass as text.
  const std::string cases[] = {
      std::string("a\0b", 3),
      std::string(1, '\0'),
      "\xFF",
      "\xC0\xAF",         // an overlong "/"
      "\xE0\x80\xAF",     // an overlong "/" in three bytes
      "\xED\xA0\x80",     // a surrogate
      "\xF4\x90\x80\x80", // past U+10FFFF
      "\xE2\x82",         // cut short
      "caf\xE9",          // Latin-1
      "\xEF\xBB",         // two bytes of the mark
  };
  for (const std::string& bytes : cases) {
    // PrintToString escapes the bytes, so a failure names the case even though it is not printable
    // text.
    EXPECT_FALSE(decode_editor_text(bytes)) << ::testing::PrintToString(bytes);
  }
}

TEST(EditorText, EditedTextIsSavedWithTheFilesMarkAndLineEnds) {
  struct Case {
    const char* what;
    EditorText text;
    std::string bytes;
  };
  // In the second row the LF after a pasted CR gets no second CR, or "a\r\r\n" would be saved. The
  // literal with the mark is split because "\xBFa" would be read as one longer hex escape.
  const Case cases[] = {
      {"new lines get CR LF", {"a\nb\nc", false, true}, "a\r\nb\r\nc"},
      {"a pasted CR LF stays one CR LF", {"a\r\nb\n", false, true}, "a\r\nb\r\n"},
      {"a file without the mark never gets it", {"a\n", false, false}, "a\n"},
      {"a file with the mark keeps it",
       {"a\n", true, false},
       "\xEF\xBB\xBF"
       "a\n"},
      {"both", {"\n", true, true}, "\xEF\xBB\xBF\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_editor_text(c.text), c.bytes);
  }
}

TEST(EditorText, TheLimitReadsAsOneMegabyte) {
  EXPECT_EQ(EDITOR_SIZE_LIMIT, 1048576u);
  EXPECT_EQ(editor_limit_text(), "1.0 MB");
}

TEST(EditorText, CharactersAboveTheFirstPlaneAreNotKeptByTheTextField) {
  // Characters of two and three bytes pass, up to U+FFFD near the end of the 16-bit range.
  EXPECT_TRUE(text_field_keeps("plain, \xC3\xA9t\xC3\xA9, \xE2\x82\xAC, \xEF\xBF\xBD"));
  // Debian's field holds 16-bit characters; one above U+FFFF would be lost on the first edit.
  EXPECT_FALSE(text_field_keeps("smile \xF0\x9F\x98\x80"));
}

TEST(EditorText, NamesOpenAsTextByTheirExtension) {
  struct Case {
    const char* name;
    bool text;
    bool markdown;
  };
  // Case does not matter and the last dot decides, so "README.md.bak" is not Markdown. Names with
  // no dot, or with just a leading one, open as text, while "notes." with nothing after its dot
  // does not.
  const Case cases[] = {
      {"Makefile", true, false},       {".gitignore", true, false},
      {".bashrc", true, false},        {"..", true, false},
      {"notes.txt", true, false},      {"photo.JPG", false, false},
      {"README.MD", true, true},       {"page.mdx", true, true},
      {"x.Markdown", true, true},      {"main.RS", true, false},
      {"app.properties", true, false}, {"archive.tar.gz", false, false},
      {"a.b.md", true, true},          {"zig.zig", true, false},
      {"adoc.adoc", true, false},      {"notes.", false, false},
      {".env", true, false},           {"x.env", true, false},
      {"README.md.bak", false, false}, {"data.xlsx", false, false},
      {"notes.mkd", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_text_file_name(c.name), c.text) << c.name;
    EXPECT_EQ(is_markdown_name(c.name), c.markdown) << c.name;
  }
}

} // namespace
} // namespace quorvel::desktop
