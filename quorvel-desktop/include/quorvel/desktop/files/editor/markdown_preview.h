#pragma once
// The editor's preview of a Markdown file: the text read into a flat list of blocks (text with
// its inline spans, code, rules, tables) and the blocks drawn one under the other. Only tables,
// strikethrough and task lists are read beyond plain CommonMark. The text comes from another
// machine, so any bytes are read without failing; what is not Markdown becomes paragraphs.
//
//     build:  doc = build_markdown_preview(text)     when the preview is switched on or the
//                                                    file's text arrives
//     frame:  if (auto link = show_markdown_view("preview", doc)) open it

#include "quorvel/desktop/kit/document_preview.h"
#include "quorvel/desktop/kit/text_spans.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

using MdSpan = kit::TextSpan;

struct MdBlock {
  struct Text {
    std::vector<MdSpan> spans;
    // A list or task marker put before the block; may be empty.
    std::string prefix;
    // How many lists are open around the block.
    std::uint64_t list_depth = 0;
    bool quoted = false;
    // 0 for none, else the heading level 1 to 6.
    std::uint8_t heading = 0;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Its text has no white space at its end.
  using Code = kit::CodeBlock;
  using Rule = kit::Separator;
  // The first row is the head.
  using Table = kit::TableBlock;

  std::variant<Text, Code, Rule, Table> value;
  friend bool operator==(const MdBlock&, const MdBlock&) = default;
};

struct MdDoc {
  std::vector<MdBlock> blocks;
  friend bool operator==(const MdDoc&, const MdDoc&) = default;
};

inline constexpr std::string_view PICTURE_PREFIX = "Picture: ";
inline constexpr std::string_view BULLET_PREFIX = "\u2022";
inline constexpr std::string_view DONE_TASK_PREFIX = "[x]";
inline constexpr std::string_view OPEN_TASK_PREFIX = "[  ]";

// Layout of a text block: points before a quoted block, per list level beyond the first, and
// the width of the marker's column.
inline constexpr float QUOTE_INDENT = 16.0f;
inline constexpr float LIST_LEVEL_INDENT = 22.0f;
inline constexpr float LIST_MARKER_WIDTH = 24.0f;

MdDoc build_markdown_preview(std::string_view text);

// Points left of a text block's first span: its quote, list levels and marker column.
float text_block_indent(const MdBlock::Text& block);

// The blocks in a vertical scroll area whose id is `id`, or "This file is empty" when there
// are none; gives the target of a link clicked in this frame.
std::optional<std::string> show_markdown_view(std::string_view id, const MdDoc& doc);

} // namespace quorvel::desktop
