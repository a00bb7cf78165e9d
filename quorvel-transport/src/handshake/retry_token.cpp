/*
 * Makes and checks retry tokens without storing anything per client. `issue` writes mark, time and
 * destination id, then appends the tag `mac` computes over them and the client's address.
 * `validate` tests the shape first, then the tag, then the age, and only then rebuilds the id.
 * Both must give `mac` the same bytes under the key the constructor draws.
 */
#include "handshake/retry_token.h"

#include "quorvel/crypto/hmac.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"

namespace quorvel::transport::detail {
namespace {
constexpr std::uint8_t TOKEN_MARK = 'R';
constexpr std::size_t MAC_BYTES = 32;
// Mark, issue time and id length, so the id starts at offset 10 and a token with an empty id has
// 42 bytes.
constexpr std::size_t FIXED_BYTES = 1 + 8 + 1;

std::int64_t millis(base::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}
} // namespace

RetryTokens::RetryTokens() {
  crypto::random_bytes(key_);
}

std::array<std::uint8_t, 32> RetryTokens::mac(base::ByteView body,
                                              const sys::SocketAddress& client) const {
  // The address is hashed but not carried in the token, so a change of IP or port alone makes the
  // tag differ.
  base::Bytes input(body.begin(), body.end());
  input.push_back(client.ip.is_v4() ? 4 : 6);
  auto octets = client.ip.octets();
  input.insert(input.end(), octets.begin(), octets.end());
  input.push_back(static_cast<std::uint8_t>(client.port >> 8));
  input.push_back(static_cast<std::uint8_t>(client.port));
  return crypto::hmac_sha256(key_, input);
}

base::Bytes RetryTokens::issue(const ngtcp2_cid& original_dcid, const sys::SocketAddress& client,
                               base::Clock::time_point now) const {
  base::Bytes token{TOKEN_MARK};
  auto issued = static_cast<std::uint64_t>(millis(now));
  for (int shift = 56; shift >= 0; shift -= 8) {
    token.push_back(static_cast<std::uint8_t>(issued >> shift));
  }
  token.push_back(static_cast<std::uint8_t>(original_dcid.datalen));
  token.insert(token.end(), original_dcid.data, original_dcid.data + original_dcid.datalen);
  auto tag = mac(token, client);
  token.insert(token.end(), tag.begin(), tag.end());
  return token;
}

std::optional<ngtcp2_cid> RetryTokens::validate(base::ByteView token,
                                                const sys::SocketAddress& client,
                                                base::Clock::time_point now) const {
  if (token.size() < FIXED_BYTES + MAC_BYTES || token[0] != TOKEN_MARK) {
    return std::nullopt;
  }
  // The length byte is not yet authenticated here, so it must fit the whole token exactly: an
  // 8-byte id needs 50 bytes.
  std::size_t cid_length = token[9];
  if (cid_length > NGTCP2_MAX_CIDLEN || token.size() != FIXED_BYTES + cid_length + MAC_BYTES) {
    return std::nullopt;
  }
  base::ByteView body = token.first(FIXED_BYTES + cid_length);
  auto want = mac(body, client);
  if (!crypto::constant_time_equal(want, token.last(MAC_BYTES))) {
    return std::nullopt;
  }
  std::uint64_t issued = 0;
  for (std::size_t i = 1; i <= 8; ++i) {
    issued = issued << 8 | token[i];
  }
  // An issue time ahead of `now` gives a negative age and is refused, as is an age of exactly
  // 10000 ms.
  std::int64_t age = millis(now) - static_cast<std::int64_t>(issued);
  if (age < 0 || age >= std::chrono::milliseconds(LIFETIME).count()) {
    return std::nullopt;
  }
  ngtcp2_cid original{};
  ngtcp2_cid_init(&original, token.data() + FIXED_BYTES, cid_length);
  return original;
}

} // namespace quorvel::transport::detail
