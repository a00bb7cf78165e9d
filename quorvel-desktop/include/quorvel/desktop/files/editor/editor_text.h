#pragma once
// A remote file as the editor holds it: its bytes read as UTF-8 text, with the byte-order mark
// and CR LF line ends taken off for editing and put back when it is saved, so that a file is
// written back byte for byte as it came unless the person changed its text. Also which files
// the editor opens, by their names, and the size it reads and writes at most.
//
//     load:  decode_editor_text(bytes) -> EditorText, or none: not text
//     save:  encode_editor_text(current) -> the bytes to write

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The most bytes of a file the editor reads, and the most it writes.
inline constexpr std::uint64_t EDITOR_SIZE_LIMIT = 1048576;

// The limit for people: "1.0 MB".
std::string editor_limit_text();

struct EditorText {
  // UTF-8; with LF line ends when `crlf` is set.
  std::string text;
  // The file began with EF BB BF, which `text` does not hold.
  bool bom = false;
  // Every line end of the file was CR LF; `text` holds LF for each.
  bool crlf = false;
  friend bool operator==(const EditorText&, const EditorText&) = default;
};

// None when the bytes are not text: not UTF-8, or holding a 0 byte. Mixed line ends stay as
// they are, and so does a CR that comes right before a CR LF: taking the pair off would leave
// a CR LF in the text, which the save would write back as one line end, losing the CR.
std::optional<EditorText> decode_editor_text(std::string_view bytes);

// The bytes to write: with `crlf`, every line end as CR LF (a CR LF pasted into the text stays
// one CR LF), and the mark first with `bom`.
std::string encode_editor_text(const EditorText& text);

// Whether the editor's text field keeps every character of `text` as it is. The field holds
// characters in 16 bits: one above U+FFFF would be written back as U+FFFD after the first
// edit, so such a file opens read only.
bool text_field_keeps(std::string_view text);

// Whether a file opens in the editor by its name: after its leading dots, a name without a dot
// (Makefile, .bashrc) or one whose extension, in any case, is a known text format.
bool is_text_file_name(std::string_view name);
// Whether the part of `name` after its last "." is md, mdx or markdown, in any case.
bool is_markdown_name(std::string_view name);

} // namespace quorvel::desktop
