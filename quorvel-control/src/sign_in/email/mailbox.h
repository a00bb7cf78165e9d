#pragma once
// Mailboxes as the mail's header fields and the mail server's envelope name them: an address,
// or a display name followed by the address in angle brackets.

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::control::detail {

struct Mailbox {
  // Empty when the text gave none; without the quotes it may have been written in.
  std::string name;
  // local@domain, as written.
  std::string address;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// Why a text is no mailbox.
inline constexpr std::string_view MAILBOX_EMPTY = "there is no address";
inline constexpr std::string_view MAILBOX_CONTROL_CHARACTER = "it holds a control character";
inline constexpr std::string_view MAILBOX_NO_CLOSING_BRACKET =
    "the address after \"<\" does not end with \">\"";
inline constexpr std::string_view MAILBOX_UNCLOSED_QUOTE = "the name's double quote is not closed";
inline constexpr std::string_view MAILBOX_STRAY_BRACKET =
    "after a name, the address comes last, in angle brackets";
inline constexpr std::string_view ADDRESS_WITHOUT_AT = "{} has no \"@\"";
inline constexpr std::string_view ADDRESS_LOCAL_PART =
    "{} is not the part of an address before \"@\"";
inline constexpr std::string_view ADDRESS_DOMAIN = "{} is not a domain";

// Reads `text` (trimmed) as one mailbox; the display name may be in double quotes, with
// backslash escapes. Fails with kind InvalidInput and one of the texts above.
base::Result<Mailbox> parse_mailbox(std::string_view text);

// Labels of ASCII letters, digits and "-" (or non-ASCII letters), separated by dots: what
// follows the "@" of an address, and the name of a mail server.
bool is_domain_name(std::string_view text);

// The mailbox as a header field writes it: the address alone, or the name (quoted where it
// holds specials, as encoded words where it is not ASCII) and the address in angle brackets.
std::string header_form(const Mailbox& mailbox);

} // namespace quorvel::control::detail
