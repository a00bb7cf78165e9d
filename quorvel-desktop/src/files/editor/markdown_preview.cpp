/*
 * Turns Markdown text into a list of blocks and draws that list with ImGui. md4c reads the text
 * and reports starts, ends and text through callbacks, which build_markdown_preview passes on to
 * one PreviewBuilder. The builder collects styled spans and closes them into a block whenever the
 * structure changes; code and tables are collected apart. The finished MdDoc is a snapshot that
 * show_markdown_view can draw frame after frame without parsing again, handing back the link that
 * was clicked.
 */
#include "quorvel/desktop/files/editor/markdown_preview.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/overloaded.h"

#include <fmt/format.h>
#include <imgui.h>
#include <md4c.h>

#include <algorithm>
#include <charconv>

namespace quorvel::desktop {

namespace {

constexpr unsigned PARSER_FLAGS = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;

// An entity as the character it names; the few named ones people write, and every numeric one.
// Any other stays as written.
std::string entity_text(std::string_view entity) {
  // The size check leaves at least one character between "&#" and ";". For "&#x41;" the digits are
  // "x41", the x selects base 16, and 41 gives 65, the letter A.
  if (entity.size() > 3 && entity.starts_with("&#") && entity.ends_with(';')) {
    std::string_view digits = entity.substr(2, entity.size() - 3);
    int base = 10;
    if (digits.starts_with('x') || digits.starts_with('X')) {
      digits.remove_prefix(1);
      base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The number must fill the whole of the digits. "&#12z;" stops at the z, and a value too big
    // for 32 bits reports an error; both stay as written.
    if (error == std::errc{} && end == digits.data() + digits.size()) {
      std::string out;
      // A zero, a surrogate or a value past the last code point reads as U+FFFD.
      base::append_code_point(out, value == 0 ? 0xFFFD : static_cast<char32_t>(value));
      return out;
    }
    return std::string(entity);
  }
  struct Named {
    std::string_view entity;
    std::string_view text;
  };
  constexpr Named NAMED[] = {{"&amp;", "&"},       {"&lt;", "<"},         {"&gt;", ">"},
                             {"&quot;", "\""},     {"&apos;", "'"},       {"&nbsp;", "\u00A0"},
                             {"&copy;", "\u00A9"}, {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"}};
  for (const Named& named : NAMED) {
    if (entity == named.entity) {
      return std::string(named.text);
    }
  }
  return std::string(entity);
}

// One level of list nesting. `next` is the number the coming item gets and is only read for
// ordered lists.
struct OpenList {
  bool ordered = false;
  unsigned next = 1;
};

// Turns the parser's start and end events into blocks.
class PreviewBuilder {
public:
  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
    case MD_BLOCK_H:
      // The level is only kept here. finish_block writes it into the block when the heading ends.
      heading_ = static_cast<std::uint8_t>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
      break;
    case MD_BLOCK_QUOTE:
      // Text collected so far belongs outside the quote, so it is closed before the depth changes.
      // Code, tables, rules and lists do the same to keep the blocks in document order.
      finish_block();
      ++quote_depth_;
      break;
    case MD_BLOCK_CODE:
      finish_block();
      code_.emplace();
      break;
    case MD_BLOCK_UL:
      // The parent item's text must be closed before the new level is pushed, because finish_block
      // takes the depth from the size of lists_. In "- a" with a nested "- b", a gets depth 1 and
      // b depth 2.
      finish_block();
      lists_.push_back({false, 1});
      break;
    case MD_BLOCK_OL:
      finish_block();
      lists_.push_back({true, static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start});
      break;
    case MD_BLOCK_LI: {
      if (lists_.empty() || !lists_.back().ordered) {
        prefix_ = BULLET_PREFIX;
      } else {
        // The list counts its own items from the start the parser gives: a list starting at 3
        // yields "3." and then "4.". Each nested list has its own counter, so the outer one goes
        // on where it stopped.
        prefix_ = fmt::format("{}.", lists_.back().next++);
      }
      const auto* item = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      if (item->is_task) {
        // The box replaces the bullet or number, but an ordered list has already counted the item.
        prefix_ = item->task_mark == ' ' ? OPEN_TASK_PREFIX : DONE_TASK_PREFIX;
      }
      break;
    }
    case MD_BLOCK_HR:
      finish_block();
      doc_.blocks.push_back({MdBlock::Rule{}});
      break;
    case MD_BLOCK_TABLE:
      finish_block();
      table_.emplace();
      break;
    case MD_BLOCK_TR:
      // The parser puts the head's cells in a row of their own, so rows start here only; the
      // head row needs no other marking.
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
    case MD_BLOCK_DOC:
    case MD_BLOCK_P:
    case MD_BLOCK_HTML:
    case MD_BLOCK_THEAD:
    case MD_BLOCK_TBODY:
      break;
    }
  }

  void leave_block(MD_BLOCKTYPE type) {
    switch (type) {
    case MD_BLOCK_H:
      // The block has to be closed while heading_ is still set, otherwise the heading would come
      // out as body text.
      finish_block();
      heading_ = 0;
      break;
    case MD_BLOCK_P:
    case MD_BLOCK_LI:
      finish_block();
      break;
    case MD_BLOCK_QUOTE:
      // Closed before the depth drops, so that the last text of the quote is still marked as
      // quoted.
      finish_block();
      quote_depth_ = quote_depth_ == 0 ? 0 : quote_depth_ - 1;
      break;
    case MD_BLOCK_CODE:
      if (code_) {
        // Trailing blanks and line ends are cut: "a\n\n" keeps only its first character. Code made
        // of blanks alone becomes an empty block, as find_last_not_of then finds nothing.
        const std::size_t kept = code_->find_last_not_of(" \t\r\n\f\v");
        code_->resize(kept == std::string::npos ? 0 : kept + 1);
        doc_.blocks.push_back({MdBlock::Code{std::move(*code_)}});
        code_.reset();
      }
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      if (!lists_.empty()) {
        // The items closed themselves when they ended, so nothing is waiting for the old depth any
        // more.
        lists_.pop_back();
      }
      break;
    case MD_BLOCK_TABLE:
      if (table_) {
        doc_.blocks.push_back({std::move(*table_)});
        table_.reset();
      }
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

  // Starts and ends share this method. A style is a flag that stays on between the two and is
  // copied into each span that `add` makes meanwhile.
  void span(MD_SPANTYPE type, void* detail, bool entering) {
    switch (type) {
    case MD_SPAN_EM:
      flags_.italic = entering;
      break;
    case MD_SPAN_STRONG:
      flags_.bold = entering;
      break;
    case MD_SPAN_DEL:
      flags_.strikethrough = entering;
      break;
    case MD_SPAN_CODE:
      flags_.code = entering;
      break;
    case MD_SPAN_A:
      if (entering) {
        const MD_ATTRIBUTE& href = static_cast<MD_SPAN_A_DETAIL*>(detail)->href;
        // The parser's attribute is a pointer with a length and not a string ended by zero, and it
        // is only good during the callback, so the address is copied.
        link_ = std::string(href.text, href.size);
      } else {
        link_.reset();
      }
      break;
    case MD_SPAN_IMG:
      // The picture is not loaded; its description follows as text.
      if (entering) {
        add(PICTURE_PREFIX);
      }
      break;
    case MD_SPAN_LATEXMATH:
    case MD_SPAN_LATEXMATH_DISPLAY:
    case MD_SPAN_WIKILINK:
    case MD_SPAN_U:
      break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE:
    case MD_TEXT_LATEXMATH:
      add(text);
      break;
    case MD_TEXT_ENTITY:
      add(entity_text(text));
      break;
    case MD_TEXT_NULLCHAR:
      add("\uFFFD");
      break;
    case MD_TEXT_BR:
      add("\n");
      break;
    case MD_TEXT_SOFTBR:
      add(" ");
      break;
    case MD_TEXT_HTML:
      // HTML is left out of the preview.
      break;
    }
  }

  // Closes what is still open and gives the document away; the builder is not meant to be used
  // afterwards.
  MdDoc take() {
    finish_block();
    return std::move(doc_);
  }

private:
  // Text goes to the innermost collector: open code first, then the last cell of an open table,
  // and otherwise a new span with the current style and link. Code and cells are plain strings, so
  // styles and links inside them are not kept.
  void add(std::string_view text) {
    if (code_) {
      *code_ += text;
      return;
    }
    if (table_ && !table_->rows.empty() && !table_->rows.back().empty()) {
      table_->rows.back().back() += text;
      return;
    }
    MdSpan span = flags_;
    span.text = text;
    span.link = link_;
    spans_.push_back(std::move(span));
  }

  void finish_block() {
    // An item with a marker but no text still makes a block, so an empty list item shows its
    // bullet. With neither there is nothing to close, which makes extra calls harmless.
    if (spans_.empty() && prefix_.empty()) {
      return;
    }
    doc_.blocks.push_back({MdBlock::Text{std::move(spans_), std::move(prefix_), lists_.size(),
                                         quote_depth_ > 0, heading_}});
    // A moved-from string or vector has no promised content, so both are cleared before the next
    // block. The empty prefix also means that a second paragraph in the same item gets no marker.
    spans_.clear();
    prefix_.clear();
  }

  MdDoc doc_;
  std::vector<MdSpan> spans_;
  std::string prefix_;
  std::uint8_t heading_ = 0;
  std::size_t quote_depth_ = 0;
  std::vector<OpenList> lists_;
  std::optional<std::string> code_;
  std::optional<MdBlock::Table> table_;
  std::optional<std::string> link_;
  // Only the flags are used; text and link are set per span.
  MdSpan flags_;
};

PreviewBuilder& builder_of(void* userdata) {
  return *static_cast<PreviewBuilder*>(userdata);
}

std::optional<std::string> show_text_block(const MdBlock::Text& block, float width) {
  const float body_size = kit::document_text_size(0);
  const float indent = text_block_indent(block);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (block.list_depth >= 1) {
    // The marker stands in the column just left of the text, so the wrapped lines of an item line
    // up with its first one. It may be as wide as it likes, since FLT_MAX leaves nothing to cut.
    kit::paint_text(*ImGui::GetWindowDrawList(), ImVec2(at.x + indent - LIST_MARKER_WIDTH, at.y),
                    kit::layout_elided_text(block.prefix,
                                            {kit::FontFamily::Proportional, body_size}, kit::MUTED,
                                            FLT_MAX));
  }
  ImGui::SetCursorScreenPos(ImVec2(at.x + indent, at.y));
  ImGui::BeginGroup();
  // The text wraps at the block's right edge. The floor of 1 keeps the wrap position right of the
  // cursor when deep nesting uses up the width.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width - indent, 1.0f));
  std::optional<std::string> clicked = kit::show_text_spans(
      block.spans, kit::document_text_size(block.heading), block.heading != 0, block.quoted);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // A list item is at least as high as its marker's column, even without spans.
  if (block.list_depth >= 1 && ImGui::GetItemRectSize().y < body_size * 1.35f) {
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(indent, body_size * 1.35f));
  }
  return clicked;
}

} // namespace

MdDoc build_markdown_preview(std::string_view text) {
  PreviewBuilder builder;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = PARSER_FLAGS;
  // The parser hands back the builder's address as userdata. The callbacks return 0 because any
  // other value makes md4c stop parsing.
  parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* userdata) {
    builder_of(userdata).enter_block(type, detail);
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void*, void* userdata) {
    builder_of(userdata).leave_block(type);
    return 0;
  };
  parser.enter_span = [](MD_SPANTYPE type, void* detail, void* userdata) {
    builder_of(userdata).span(type, detail, true);
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE type, void* detail, void* userdata) {
    builder_of(userdata).span(type, detail, false);
    return 0;
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* userdata) {
    builder_of(userdata).text(type, std::string_view(data, size));
    return 0;
  };
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &builder);
  return builder.take();
}

// The first list level adds only the marker's column, and each deeper one adds a level. A quoted
// item at depth 3 gets QUOTE_INDENT, two times LIST_LEVEL_INDENT and LIST_MARKER_WIDTH.
float text_block_indent(const MdBlock::Text& block) {
  float indent = block.quoted ? QUOTE_INDENT : 0.0f;
  if (block.list_depth > 1) {
    indent += LIST_LEVEL_INDENT * static_cast<float>(block.list_depth - 1);
  }
  if (block.list_depth >= 1) {
    indent += LIST_MARKER_WIDTH;
  }
  return indent;
}

std::optional<std::string> show_markdown_view(std::string_view id, const MdDoc& doc) {
  // BeginChild needs a string that ends in a zero byte, which a string_view does not promise.
  const std::string child(id);
  ImGui::BeginChild(child.c_str(), ImVec2(0, 0), false);
  const float width = std::min(ImGui::GetContentRegionAvail().x, kit::DOCUMENT_WIDTH_MAX);
  std::optional<std::string> clicked;
  // Sets the vertical gap between blocks to 10 and leaves the horizontal spacing alone. It is
  // popped before EndChild, within the same window it was pushed in.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 10));
  if (doc.blocks.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
    ImGui::TextUnformatted(kit::FILE_IS_EMPTY.data(),
                           kit::FILE_IS_EMPTY.data() + kit::FILE_IS_EMPTY.size());
    ImGui::PopStyleColor();
  }
  for (std::size_t n = 0; n < doc.blocks.size(); ++n) {
    std::visit(base::Overloaded{
                   [&](const MdBlock::Text& block) {
                     if (auto link = show_text_block(block, width)) {
                       // A block without a click returns nothing and so leaves an earlier block's
                       // link in place.
                       clicked = std::move(link);
                     }
                   },
                   [&](const MdBlock::Code& block) { kit::show_code_block(block, n, width); },
                   [&](const MdBlock::Rule&) { kit::show_separator(width); },
                   [&](const MdBlock::Table& table) { kit::show_table_block(table, n, width); },
               },
               doc.blocks[n].value);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  return clicked;
}

} // namespace quorvel::desktop
