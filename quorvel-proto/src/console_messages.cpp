/*
 * Holds the rules around console messages: which kind of sender each request belongs to, which
 * requests count as use, and when a session has run out. It also derives the link digest, encodes
 * update channels leniently and gathers the DNS form from an overview. The functions depend only
 * on their arguments; clock values are passed in by the caller.
 */
#include "quorvel/proto/console_messages.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/overloaded.h"

namespace quorvel::proto {

// BLAKE3's key derivation mode ties the digest to CONSOLE_LINK_CONTEXT, so changing that context
// changes every digest.
ConsoleKey console_link_digest(const ConsoleKey& secret) {
  return crypto::blake3_derive_key(CONSOLE_LINK_CONTEXT, secret);
}

ConsoleSender console_sender(const ConsoleRequest& request) {
  using Q = ConsoleRequest;
  // There is no catch-all case, so a new request alternative does not compile until a sender is
  // chosen for it.
  return std::visit(base::Overloaded{
                        [](const Q::State&) { return ConsoleSender::AdminDevice; },
                        [](const Q::Open&) { return ConsoleSender::AdminDevice; },
                        [](const Q::Close&) { return ConsoleSender::EnrolledDevice; },
                        [](const Q::Enter&) { return ConsoleSender::Website; },
                        [](const Q::Ask&) { return ConsoleSender::Website; },
                        [](const Q::Leave&) { return ConsoleSender::Website; },
                        [](const Q::AskWish&) { return ConsoleSender::Website; },
                        [](const Q::CheckWish&) { return ConsoleSender::Website; },
                        [](const Q::Wishes&) { return ConsoleSender::AdminDevice; },
                        [](const Q::AnswerWish&) { return ConsoleSender::AdminDevice; },
                    },
                    request.value);
}

bool counts_as_console_use(const ConsoleRequest& request) {
  if (const auto* ask = std::get_if<ConsoleRequest::Ask>(&request.value)) {
    // Pages that refresh themselves must not keep a forgotten session alive.
    return !ask->automatic;
  }
  // Besides an Ask that is not automatic, only AskWish counts; the other requests do not.
  return std::holds_alternative<ConsoleRequest::AskWish>(request.value);
}

bool is_console_session_valid(std::uint64_t entered_ms, std::uint64_t last_use_ms,
                              std::uint64_t now_ms) {
  // A clock that went back counts as no time passed, not as a wrapped-around age.
  auto age = [now_ms](std::uint64_t since_ms) {
    return std::chrono::milliseconds(now_ms > since_ms ? now_ms - since_ms : 0);
  };
  // Both limits must hold, and both are strict: a session whose age equals the lifetime or the
  // idle limit is already invalid.
  return age(entered_ms) < CONSOLE_SESSION_LIFETIME && age(last_use_ms) < CONSOLE_SESSION_IDLE;
}

base::Result<void> Codec<LenientUpdateChannel>::encode(Writer& writer,
                                                       const LenientUpdateChannel& value) {
  writer.put_varint(static_cast<std::uint32_t>(value.channel));
  return {};
}

base::Result<void> Codec<LenientUpdateChannel>::decode(Reader& reader, LenientUpdateChannel& out) {
  auto index = reader.take_varint<std::uint32_t>(32);
  if (!index) {
    return std::move(index.error()).context("the update channel");
  }
  // An index other than Stable's becomes Dev, so a channel number unknown here does not make the
  // surrounding message unreadable. Only a varint that cannot be read is an error.
  out.channel = *index == static_cast<std::uint32_t>(UpdateChannel::Stable) ? UpdateChannel::Stable
                                                                            : UpdateChannel::Dev;
  return {};
}

DnsSettingsForm overview_dns_form(const Overview& overview) {
  const OverviewDns& front = overview.dns;
  // The values are matched by position, so their order must follow the fields of DnsSettingsForm.
  // The last one comes from dns_more, not from dns.
  return DnsSettingsForm{front.servers,   front.domains, front.search,  front.records,
                         front.encrypted, front.lists,   front.allowed, overview.dns_more.more};
}

template base::Result<void> encode_value(Writer&, const ConsoleRequest&);
template base::Result<void> decode_value(Reader&, ConsoleRequest&);
template base::Result<void> encode_value(Writer&, const ConsoleReply&);
template base::Result<void> decode_value(Reader&, ConsoleReply&);

} // namespace quorvel::proto
