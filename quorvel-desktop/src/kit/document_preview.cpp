/*
 * Turns Markdown text into a flat list of blocks and draws that list with ImGui. markdown_blocks
 * runs md4c, whose callbacks drive a BlockBuilder; the builder holds a text, code or table block
 * open while its content arrives and appends it to the list when it closes. Nesting survives only
 * as the list and quote depth stored in a text block. Parsing is separate from drawing, so one
 * list can serve many frames. A block's index in the list becomes part of the ids of code and
 * table regions.
 */
#include "quorvel/desktop/kit/document_preview.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>
#include <imgui.h>
#include <md4c.h>

#include <algorithm>
#include <optional>

namespace quorvel::desktop::kit {

namespace {

// Collects blocks from the reader's callbacks.
class BlockBuilder {
public:
  // Opens the block that the following text will go to. Flushing first keeps document order: when
  // a list item contains a nested list, the item's own text is emitted before the nested items.
  void enter(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
    case MD_BLOCK_H:
      flush_text();
      // The detail pointer refers to an MD_BLOCK_H_DETAIL only for headings, so the cast belongs
      // to this case alone.
      text_ = TextBlock{{},
                        static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level),
                        list_depth_,
                        quote_depth_};
      break;
    case MD_BLOCK_P:
      flush_text();
      text_ = TextBlock{{}, 0, list_depth_, quote_depth_};
      break;
    case MD_BLOCK_CODE:
      flush_text();
      code_ = CodeBlock{};
      break;
    case MD_BLOCK_HR:
      flush_text();
      blocks_.emplace_back(Separator{});
      break;
    case MD_BLOCK_TABLE:
      flush_text();
      table_ = TableBlock{};
      break;
    case MD_BLOCK_TR:
      if (table_) {
        table_->rows.emplace_back();
      }
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      if (table_ && !table_->rows.empty()) {
        table_->rows.back().emplace_back();
      }
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      // Bulleted and numbered lists count alike. A text block copies the depth when it opens, not
      // when it is flushed.
      flush_text();
      ++list_depth_;
      break;
    case MD_BLOCK_QUOTE:
      flush_text();
      ++quote_depth_;
      break;
    case MD_BLOCK_LI:
      flush_text();
      break;
    case MD_BLOCK_DOC:
    case MD_BLOCK_HTML:
    case MD_BLOCK_THEAD:
    case MD_BLOCK_TBODY:
      break;
    }
  }

  void leave(MD_BLOCKTYPE type) {
    switch (type) {
    case MD_BLOCK_H:
    case MD_BLOCK_P:
    case MD_BLOCK_LI:
      flush_text();
      break;
    case MD_BLOCK_CODE:
      if (code_) {
        // md4c ends the last code line with a newline too. Dropping it leaves two lines of code as
        // two, so show_code_block does not make room for an empty third.
        if (code_->code.ends_with('\n')) {
          code_->code.pop_back();
        }
        blocks_.emplace_back(std::move(*code_));
        code_.reset();
      }
      break;
    case MD_BLOCK_TABLE:
      if (table_) {
        blocks_.emplace_back(std::move(*table_));
        table_.reset();
      }
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      flush_text();
      list_depth_ = std::max(list_depth_ - 1, 0);
      break;
    case MD_BLOCK_QUOTE:
      flush_text();
      quote_depth_ = std::max(quote_depth_ - 1, 0);
      break;
    case MD_BLOCK_DOC:
    case MD_BLOCK_HR:
    case MD_BLOCK_HTML:
    case MD_BLOCK_THEAD:
    case MD_BLOCK_TBODY:
    case MD_BLOCK_TR:
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view text) {
    std::string* target = current();
    // Text that arrives in a table before any cell has nowhere to go and is dropped.
    if (target == nullptr) {
      return;
    }
    switch (type) {
    case MD_TEXT_BR:
      *target += '\n';
      break;
    case MD_TEXT_SOFTBR:
      *target += ' ';
      break;
    case MD_TEXT_NULLCHAR:
      *target += "\uFFFD";
      break;
    case MD_TEXT_NORMAL:
    case MD_TEXT_ENTITY:
    case MD_TEXT_CODE:
    case MD_TEXT_HTML:
    case MD_TEXT_LATEXMATH:
      *target += text;
      break;
    }
  }

  std::vector<DocumentBlock> take() {
    flush_text();
    return std::move(blocks_);
  }

private:
  // Where text goes now; text of a list item without a paragraph opens one.
  std::string* current() {
    // An open code block or table takes the text first; a paragraph is opened here only when
    // neither is open.
    if (code_) {
      return &code_->code;
    }
    if (table_) {
      if (table_->rows.empty() || table_->rows.back().empty()) {
        return nullptr;
      }
      return &table_->rows.back().back();
    }
    if (!text_) {
      text_ = TextBlock{{}, 0, list_depth_, quote_depth_};
    }
    return &text_->text;
  }

  void flush_text() {
    // A block that received no text is discarded, so an empty paragraph or heading leaves no gap
    // in the document.
    if (text_ && !text_->text.empty()) {
      blocks_.emplace_back(std::move(*text_));
    }
    // Needed after the move as well: a moved-from optional still holds a value, and later text
    // would be added to it.
    text_.reset();
  }

  std::vector<DocumentBlock> blocks_;
  std::optional<TextBlock> text_;
  std::optional<CodeBlock> code_;
  std::optional<TableBlock> table_;
  int list_depth_ = 0;
  int quote_depth_ = 0;
};

// The pointer must be the BlockBuilder that markdown_blocks hands to md_parse, since the cast
// checks nothing.
BlockBuilder& builder_of(void* userdata) {
  return *static_cast<BlockBuilder*>(userdata);
}

constexpr Colour DOCUMENT_TEXT = opaque(231, 234, 240);
constexpr Colour DOCUMENT_MUTED = opaque(152, 161, 179);
constexpr Colour CODE_FILL = opaque(13, 15, 20);
constexpr Colour TABLE_STRIPE = BG_FAINT;

// A font of `size` as ImGui's current font: the nearest baked face, scaled.
struct ScopedFont {
  ScopedFont(FontFamily family, float size) {
    const FontChoice font = kit_context().fonts().find({family, size});
    ImGui::PushFont(font.font);
    // The window scale makes up the difference between the baked size and the one asked for: a
    // face baked at 20, with a global scale of 1, needs 1.25 to show at 25.
    ImGui::SetWindowFontScale(size / (font.font->FontSize * ImGui::GetIO().FontGlobalScale));
  }
  ~ScopedFont() {
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
  // A copy would pop the same font twice.
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;
};

void label(std::string_view text, Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void show_text_block(const TextBlock& block, float width) {
  const float indent = 18.0f * static_cast<float>(block.list_depth + block.quote_depth);
  // ImGui takes an indent of 0 to mean its default indent, so a block at depth 0 must skip the
  // call.
  if (indent > 0) {
    ImGui::Indent(indent);
  }
  const ScopedFont font(block.level == 0 ? FontFamily::Proportional : FontFamily::Semibold,
                        document_text_size(block.level));
  // The cursor is already indented, so the indent comes off the width and the right edge stays
  // put: depth 2 indents by 36, and a width of 700 leaves 664 for the text.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + std::max(width - indent, 0.0f));
  const std::string shown = block.list_depth > 0 ? "\u2022 " + block.text : block.text;
  label(shown, block.quote_depth > 0 ? DOCUMENT_MUTED : DOCUMENT_TEXT);
  ImGui::PopTextWrapPos();
  if (indent > 0) {
    ImGui::Unindent(indent);
  }
}

} // namespace

std::vector<DocumentBlock> markdown_blocks(std::string_view text) {
  BlockBuilder builder;
  MD_PARSER parser{};
  parser.abi_version = 0;
  // With NOHTML, raw HTML is not recognised as markup and arrives as ordinary text.
  parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
  parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* userdata) {
    builder_of(userdata).enter(type, detail);
    // Any value but 0 would stop the parse.
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void*, void* userdata) {
    builder_of(userdata).leave(type);
    return 0;
  };
  // md4c calls the span callbacks without testing for null, so both must exist even though they do
  // nothing. Text inside emphasis and links still arrives through the text callback; its styling
  // and the link targets are dropped.
  parser.enter_span = [](MD_SPANTYPE, void*, void*) {
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE, void*, void*) {
    return 0;
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* userdata) {
    builder_of(userdata).text(type, std::string_view(data, size));
    return 0;
  };
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &builder);
  return builder.take();
}

void show_code_block(const CodeBlock& block, std::size_t n, float width) {
  const ScopedFont font(FontFamily::Monospace, MONOSPACE_FONT.size);
  const float line = ImGui::GetTextLineHeight();
  const auto lines = static_cast<float>(std::count(block.code.begin(), block.code.end(), '\n') + 1);
  // Room for the horizontal scrollbar is set aside, so that it does not cover the last line.
  const float inner = lines * line + ImGui::GetStyle().ScrollbarSize;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, to_imgui(CODE_FILL));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 7.0f);
  // The vertical padding of 9 on both sides is the 18 added to the child's height.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 9));
  const std::string id = fmt::format("code-{}", n);
  // A line wider than the frame scrolls inside it instead of widening the document.
  ImGui::BeginChild(id.c_str(), ImVec2(width, inner + 18), false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
  label(block.code, DOCUMENT_TEXT);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

void show_table_block(const TableBlock& table, std::size_t n, float width) {
  std::size_t columns = 0;
  for (const auto& row : table.rows) {
    columns = std::max(columns, row.size());
  }
  // BeginTable needs at least one column.
  if (columns == 0) {
    return;
  }
  const ScopedFont font(FontFamily::Proportional, document_text_size(0));
  // The child needs its height before the rows are laid out, so it is worked out ahead: three rows
  // with a line height of 14.5 take 3 * 22.5 = 67.5, plus the scrollbar and 8 more.
  const float height = static_cast<float>(table.rows.size()) * (ImGui::GetTextLineHeight() + 8) +
                       ImGui::GetStyle().ScrollbarSize + 8;
  const std::string scroll_id = fmt::format("table-scroll-{}", n);
  ImGui::BeginChild(scroll_id.c_str(), ImVec2(width, height), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  // A cell's padding is on both of its sides: half the gap each.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(TABLE_COLUMN_GAP / 2, TABLE_ROW_GAP / 2));
  const std::string table_id = fmt::format("table-{}", n);
  // EndTable may be called only when BeginTable returned true, while EndChild must run in either
  // case.
  if (ImGui::BeginTable(table_id.c_str(), static_cast<int>(columns),
                        ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX)) {
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      ImGui::TableNextRow();
      // Every second row, counted with the header, is striped.
      if (r % 2 == 1) {
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, to_imgui(TABLE_STRIPE));
      }
      for (std::size_t c = 0; c < columns; ++c) {
        ImGui::TableNextColumn();
        // A row shorter than the widest one is filled up with empty cells.
        const std::string_view cell =
            c < table.rows[r].size() ? std::string_view(table.rows[r][c]) : std::string_view();
        if (r == 0) {
          const ScopedFont header(FontFamily::Semibold, document_text_size(0));
          label(cell, DOCUMENT_TEXT);
        } else {
          label(cell, DOCUMENT_TEXT);
        }
      }
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

void show_separator(float width) {
  // Read before Dummy moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 1));
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y), to_imgui(BORDER));
}

float document_text_size(int level) {
  switch (level) {
  case 0:
    return 14.5f;
  case 1:
    return 25.0f;
  case 2:
    return 20.0f;
  case 3:
    return 17.0f;
  // Levels 4 to 6 share one size, barely above the body's 14.5, so it is mainly the semibold face
  // that sets them apart.
  default:
    return 15.0f;
  }
}

void show_document_body(const std::vector<DocumentBlock>& blocks) {
  const float width = std::min(ImGui::GetContentRegionAvail().x, DOCUMENT_WIDTH_MAX);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 10));
  if (blocks.empty()) {
    label(FILE_IS_EMPTY, DOCUMENT_MUTED);
  }
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    std::visit(base::Overloaded{
                   [&](const TextBlock& block) {
                     // A heading gets 8 points on top of the item spacing of 10, except at the
                     // start of the document.
                     if (block.level != 0 && n != 0) {
                       ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
                     }
                     show_text_block(block, width);
                   },
                   [&](const CodeBlock& block) { show_code_block(block, n, width); },
                   [&](const Separator&) { show_separator(width); },
                   [&](const TableBlock& table) { show_table_block(table, n, width); },
               },
               blocks[n]);
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void show_document_preview(std::string_view id, const std::vector<DocumentBlock>& blocks) {
  const std::string child(id);
  // A size of 0 fills the space left in the window, and the region scrolls when the document is
  // longer.
  ImGui::BeginChild(child.c_str(), ImVec2(0, 0), false);
  show_document_body(blocks);
  ImGui::EndChild();
}

} // namespace quorvel::desktop::kit
