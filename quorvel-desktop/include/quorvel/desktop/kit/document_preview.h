#pragma once
// Markdown files shown as documents: the file's text read into blocks (headings and
// paragraphs, code, separators, tables) and the blocks laid out in a body at most 860 wide.
// The files come from other machines, so the reader takes any bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop::kit {

inline constexpr std::string_view FILE_IS_EMPTY = "This file is empty";
inline constexpr float DOCUMENT_WIDTH_MAX = 860.0f;
// Points between the columns and between the rows of a table's text.
inline constexpr float TABLE_COLUMN_GAP = 22.0f;
inline constexpr float TABLE_ROW_GAP = 8.0f;

struct TextBlock {
  std::string text;
  // 0 for a paragraph, 1 to 6 for headings.
  int level = 0;
  // How deep in lists and quotes the text sits.
  int list_depth = 0;
  int quote_depth = 0;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct CodeBlock {
  std::string code;
  friend bool operator==(const CodeBlock&, const CodeBlock&) = default;
};
struct Separator {
  friend bool operator==(const Separator&, const Separator&) = default;
};
struct TableBlock {
  // The first row is the header.
  std::vector<std::vector<std::string>> rows;
  friend bool operator==(const TableBlock&, const TableBlock&) = default;
};
using DocumentBlock = std::variant<TextBlock, CodeBlock, Separator, TableBlock>;

// The blocks of a Markdown text (GitHub's dialect).
std::vector<DocumentBlock> markdown_blocks(std::string_view text);

// Text size of a heading level: 14.5 for paragraphs, 25, 20 and 17 for the first three levels,
// 15 below.
float document_text_size(int level);

// One code block, table or separator at the cursor, at most `width` wide; `n` tells the blocks
// of one document apart in the layout's ids. Other documents lay their blocks out with these.
void show_code_block(const CodeBlock& block, std::size_t n, float width);
void show_table_block(const TableBlock& table, std::size_t n, float width);
void show_separator(float width);

// The blocks, without a scroll area.
void show_document_body(const std::vector<DocumentBlock>& blocks);
// The blocks in a vertical scroll area whose id is `id`.
void show_document_preview(std::string_view id, const std::vector<DocumentBlock>& blocks);

} // namespace quorvel::desktop::kit
