#pragma once
// Join tickets and join keys as the text people copy between devices.
//
// A join ticket is "qvj" and the lower-case base32 (no padding) of the ticket's bytes: the
// compact encoding of its control plane id, addresses, relays and key, then, only when the
// ticket carries one, the compact encoding of its trust part. No marker says whether the trust
// part is there; a reader that finds bytes after the key takes them as the trust part. A join
// key is "qvk-" and 48 lower-case hexadecimal digits.

#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view JOIN_TICKET_PREFIX = "qvj";
inline constexpr std::string_view JOIN_KEY_PREFIX = "qvk-";
// The key of a ticket that opens a control plane's e-mail sign-in.
inline constexpr std::string_view EMAIL_SIGN_IN_KEY = "qvm-email";
// Keys of tickets that open a network's sign-in begin with this.
inline constexpr std::string_view NETWORK_SIGN_IN_KEY_PREFIX = "qvl-";

// Derives the join key of a ticket's secret; the same in every program.
inline constexpr std::string_view JOIN_KEY_CONTEXT = "quorvel join key from secret";
static_assert(JOIN_KEY_CONTEXT.size() == 28);
// Bytes of a join key.
inline constexpr std::size_t JOIN_KEY_BYTES = 24;

inline constexpr std::string_view NOT_A_JOIN_TICKET = "not a join ticket (expected qvj…)";
inline constexpr std::string_view JOIN_TICKET_DAMAGED = "join ticket is damaged (copy it again)";
inline constexpr std::string_view JOIN_TICKET_INVALID_CONTROL =
    "join ticket names an invalid control plane";

// The ticket's text. Fails with kind InvalidData (context "encoding ticket") when a text field
// is not valid UTF-8.
base::Result<std::string> encode_join_ticket(const proto::JoinTicket& ticket);

// Reads a ticket as a person pasted it: white space around it is ignored and the letters
// after "qvj" may be of either case. Fails with kind InvalidData and one of the texts
// NOT_A_JOIN_TICKET, JOIN_TICKET_DAMAGED or JOIN_TICKET_INVALID_CONTROL.
base::Result<proto::JoinTicket> decode_join_ticket(std::string_view text);

// "qvk-" and the hexadecimal of the first 24 bytes derived from a ticket's 32-byte secret
// under JOIN_KEY_CONTEXT: the join key that the signed rules keep for that ticket.
std::string ticket_join_key_text(const proto::Bytes32& secret);

// `text` without any Unicode white space and without any "-" (U+002D); other dashes stay.
// Typed codes are cleaned with it before they are compared or read.
std::string strip_spaces_and_dashes(std::string_view text);

} // namespace quorvel::mesh
