/*
 * Turns typed text into a display name and an address, and turns such a pair back into header
 * text. Parsing trims the text, refuses control characters, splits at the angle brackets and hands
 * what is left to check_address, which cuts at the last "@" and tests both halves. header_form
 * expects a mailbox that went through this, so it decides only between a plain, a quoted and an
 * encoded name. Nothing is shared between calls, and a refusal has the kind InvalidInput.
 */
#include "sign_in/email/mailbox.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::control::detail {
namespace {

constexpr std::size_t MAX_DOMAIN_BYTES = 253;
constexpr std::size_t MAX_LABEL_BYTES = 63;
// An encoded word is at most 75 characters: "=?UTF-8?Q?", the encoded text, "?=".
constexpr std::size_t MAX_ENCODED_TEXT = 75 - 12;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_non_ascii(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

// Dot-atoms only: a local part in quotes is refused rather than sent on half understood.
bool is_local_part(std::string_view local) {
  // Dots may only stand between other characters: ".a", "a." and "a..b" fail here although "." is
  // in the set accepted below.
  if (local.empty() || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(local, [](char c) {
    return is_ascii_alnum(c) || is_non_ascii(c) ||
           std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
  });
}

} // namespace

bool is_domain_name(std::string_view domain) {
  if (domain.empty() || domain.size() > MAX_DOMAIN_BYTES) {
    return false;
  }
  // The bound is <= so that a trailing dot is seen: in "a." the second round starts at 2, the
  // size, finds an empty label and fails. For "a" the next start is 2, past the size of 1, and the
  // loop ends.
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t end = std::min(domain.find('.', start), domain.size());
    std::string_view label = domain.substr(start, end - start);
    if (label.empty() || label.size() > MAX_LABEL_BYTES || label.front() == '-' ||
        label.back() == '-' || !std::ranges::all_of(label, [](char c) {
          return is_ascii_alnum(c) || is_non_ascii(c) || c == '-';
        })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

namespace {

base::Result<std::string> check_address(std::string_view address) {
  // The last "@" splits the address. In "a@b@c" the local part is therefore "a@b", which
  // is_local_part refuses because "@" is not in its set.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) {
    return base::refusal(base::ErrorKind::InvalidInput, ADDRESS_WITHOUT_AT,
                         base::quoted_text(address));
  }
  if (!is_local_part(address.substr(0, at))) {
    return base::refusal(base::ErrorKind::InvalidInput, ADDRESS_LOCAL_PART,
                         base::quoted_text(address.substr(0, at)));
  }
  if (!is_domain_name(address.substr(at + 1))) {
    return base::refusal(base::ErrorKind::InvalidInput, ADDRESS_DOMAIN,
                         base::quoted_text(address.substr(at + 1)));
  }
  return std::string(address);
}

// The name inside double quotes that start `text`, and what follows the closing quote; none
// when the quote is not closed.
std::optional<std::pair<std::string, std::string_view>> quoted_name(std::string_view text) {
  std::string name;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // A backslash takes the next character literally, so \" does not close the name. A backslash
    // that ends the text has nothing to escape and is kept, but the quote is then still open and
    // the result is none.
    if (text[i] == '\\' && i + 1 < text.size()) {
      name += text[++i];
    } else if (text[i] == '"') {
      return std::pair{std::move(name), text.substr(i + 1)};
    } else {
      name += text[i];
    }
  }
  return std::nullopt;
}

// The name must not be empty, since front() and back() are read at once; header_form returns early
// for an empty one. Spaces at the ends count because a reader would drop them without quotes.
bool needs_quotes(std::string_view name) {
  return name.front() == ' ' || name.back() == ' ' ||
         name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

// RFC 2047 "Q" encoded words, split between characters so that each word stays within its
// length.
std::string encoded_words(std::string_view name) {
  // Starts with one empty word, so that words.back() is valid in the first round.
  std::vector<std::string> words(1);
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t start = at;
    (void)base::next_code_point(name, at);
    std::string piece;
    for (char c : name.substr(start, at - start)) {
      if (c == ' ') {
        // In this encoding "_" stands for a space, so a real "_" goes to the last branch and
        // becomes "=5F". A two-byte character such as "é" becomes "=C3=A9".
        piece += '_';
      } else if (is_ascii_alnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
        piece += c;
      } else {
        piece += fmt::format("={:02X}", static_cast<unsigned char>(c));
      }
    }
    // The pieces of one character stay together: with 60 characters in the word, "=C3=A9" would
    // make 66, over the 63 allowed, so it opens the next word. A four-byte character needs 12 and
    // fits an empty word.
    if (words.back().size() + piece.size() > MAX_ENCODED_TEXT) {
      words.emplace_back();
    }
    words.back() += piece;
  }
  std::string out;
  for (const std::string& word : words) {
    // Mail readers drop the space between two adjacent encoded words, so it does not show up in
    // the name.
    out += (out.empty() ? "" : " ") + fmt::format("=?UTF-8?Q?{}?=", word);
  }
  return out;
}

} // namespace

base::Result<Mailbox> parse_mailbox(std::string_view text) {
  text = proto::trim_white_space(text);
  // Looks at the whole text, quoted name included, so a line break cannot reach a header field
  // through the name.
  if (base::any_code_point(text, base::is_control)) {
    return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_CONTROL_CHARACTER);
  }
  if (text.empty()) {
    return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_EMPTY);
  }
  Mailbox mailbox;
  std::string_view rest = text;
  if (text.front() == '"') {
    auto name = quoted_name(text);
    if (!name) {
      return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_UNCLOSED_QUOTE);
    }
    mailbox.name = std::move(name->first);
    rest = proto::trim_white_space(name->second);
    if (rest.empty()) {
      return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_EMPTY);
    }
    if (rest.front() != '<') {
      return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_STRAY_BRACKET);
    }
  }
  // After a quoted name `rest` starts with "<", so `open` is 0 and `before` is empty below.
  const std::size_t open = rest.find('<');
  if (open == std::string_view::npos) {
    if (rest.find('>') != std::string_view::npos) {
      return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_STRAY_BRACKET);
    }
    auto address = check_address(rest);
    if (!address) {
      return std::move(address.error());
    }
    mailbox.address = std::move(*address);
    return mailbox;
  }
  const std::size_t close = rest.find('>', open);
  if (close == std::string_view::npos) {
    return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_NO_CLOSING_BRACKET);
  }
  std::string_view before = rest.substr(0, open);
  std::string_view inside = proto::trim_white_space(rest.substr(open + 1, close - open - 1));
  if (close + 1 != rest.size() || before.find('>') != std::string_view::npos ||
      inside.find('<') != std::string_view::npos) {
    return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_STRAY_BRACKET);
  }
  if (mailbox.name.empty()) {
    mailbox.name = std::string(proto::trim_white_space(before));
  }
  if (inside.empty()) {
    return base::refusal(base::ErrorKind::InvalidInput, MAILBOX_EMPTY);
  }
  auto address = check_address(inside);
  if (!address) {
    return std::move(address.error());
  }
  mailbox.address = std::move(*address);
  return mailbox;
}

std::string header_form(const Mailbox& mailbox) {
  if (mailbox.name.empty()) {
    return mailbox.address;
  }
  std::string name;
  // Asked before the quotes, because encoded words are not decoded inside a quoted string.
  if (std::ranges::any_of(mailbox.name, is_non_ascii)) {
    name = encoded_words(mailbox.name);
  } else if (needs_quotes(mailbox.name)) {
    name = "\"";
    for (char c : mailbox.name) {
      // The reverse of quoted_name: the name a"b is written as "a\"b" and reads back unchanged.
      if (c == '"' || c == '\\') {
        name += '\\';
      }
      name += c;
    }
    name += '"';
  } else {
    name = mailbox.name;
  }
  return fmt::format("{} <{}>", name, mailbox.address);
}

} // namespace quorvel::control::detail
