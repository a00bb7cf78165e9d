/*
 * Turns a join ticket into text and back, and derives the join key's text from a secret. The text
 * is a fixed prefix followed by base32 of the encoded main fields and, if there is one, the trust
 * part. Decoding takes the same steps backwards and refuses at the first that fails, with a
 * separate refusal for a wrong prefix, damaged content and an invalid control key.
 */
#include "quorvel/mesh/rules/ticket_text.h"

#include "rules/refusal.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/hex.h"

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::mesh {

namespace {

// The fields of a ticket before its trust part, in the ticket's own order.
struct TicketMain {
  proto::EndpointId control;
  proto::DeviceAddrs control_addrs;
  std::vector<std::string> relays;
  std::string key;
};

// Ticket bytes hold the trust part's secret: wiped once they are no longer needed.
struct WipedBytes {
  base::Bytes bytes;
  ~WipedBytes() { crypto::secure_zero(std::span(bytes)); }
};

} // namespace

base::Result<std::string> encode_join_ticket(const proto::JoinTicket& ticket) {
  WipedBytes out;
  const TicketMain main{ticket.control, ticket.control_addrs, ticket.relays, ticket.key};
  auto encoded = proto::encode_into(main, out.bytes);
  // No marker tells whether a trust part follows; the decoder knows it from bytes left after the
  // main fields.
  if (encoded && ticket.trust) {
    encoded = proto::encode_into(*ticket.trust, out.bytes);
  }
  if (!encoded) {
    return std::move(encoded.error()).context("encoding ticket");
  }
  return std::string(JOIN_TICKET_PREFIX) + base::to_base32(out.bytes);
}

base::Result<proto::JoinTicket> decode_join_ticket(std::string_view text) {
  text = proto::trim_white_space(text);
  if (!text.starts_with(JOIN_TICKET_PREFIX)) {
    return detail::refusal(NOT_A_JOIN_TICKET);
  }
  // The body may be typed in either letter case, while the prefix above has to match exactly.
  auto raw = base::from_base32(proto::to_upper_text(text.substr(JOIN_TICKET_PREFIX.size())));
  if (!raw) {
    return detail::refusal(JOIN_TICKET_DAMAGED);
  }
  const WipedBytes bytes{std::move(*raw)};
  proto::Reader reader(bytes.bytes);
  TicketMain main;
  if (!proto::decode_value(reader, main)) {
    return detail::refusal(JOIN_TICKET_DAMAGED);
  }
  // This empties main, so the checks below read from ticket.
  proto::JoinTicket ticket{std::move(main.control), std::move(main.control_addrs),
                           std::move(main.relays), std::move(main.key), std::nullopt};
  if (!reader.at_end()) {
    if (!proto::decode_value(reader, ticket.trust.emplace())) {
      return detail::refusal(JOIN_TICKET_DAMAGED);
    }
  }
  if (!crypto::Ed25519PublicKey::from_bytes(ticket.control.bytes())) {
    return detail::refusal(JOIN_TICKET_INVALID_CONTROL);
  }
  return ticket;
}

// The same secret gives the same text each time. Changing JOIN_KEY_CONTEXT would change the key
// derived from every secret.
std::string ticket_join_key_text(const proto::Bytes32& secret) {
  auto derived = crypto::blake3_derive_key(JOIN_KEY_CONTEXT, secret);
  std::string text(JOIN_KEY_PREFIX);
  base::hex_string(base::ByteView(derived.data(), JOIN_KEY_BYTES), text);
  // Has to come after the hex text is made, since it clears the bytes that text is read from.
  crypto::secure_zero(derived);
  return text;
}

std::string strip_spaces_and_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // next_code_point moves at forward, so the loop has no step of its own. A character of several
  // bytes is copied whole: "ab-c d" becomes "abcd".
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = base::next_code_point(text, at);
    // A byte that starts no valid character is kept as it is: it is neither space nor dash.
    if (c != U'-' && !base::is_white_space(c)) {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

} // namespace quorvel::mesh
