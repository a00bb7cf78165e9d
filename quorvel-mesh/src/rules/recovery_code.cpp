/*
 * Makes recovery codes from random bytes and turns a typed code back into keys. Both kinds of key
 * start from one 32-byte secret that BLAKE3 derives from the cleaned text of the code, so the same
 * code gives the same keys each time. The ML-DSA key takes one more derivation under a context of
 * its own. Working copies of codes and seeds are zeroed after use.
 */
#include "quorvel/mesh/rules/recovery_code.h"

#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/bytes.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::mesh {

namespace {

using Secret = crypto::SecretBytes<32>;

void wipe(std::string& text) {
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// The recovery key's secret of a typed code.
base::Result<Secret> recovery_secret(std::string_view text) {
  std::string code = proto::to_upper_text(strip_spaces_and_dashes(text));
  // This catches a wrong length or a foreign symbol only. A well-formed code with one wrong symbol
  // passes and yields a different key.
  const bool is_code =
      code.size() == RECOVERY_CODE_SYMBOLS && std::ranges::all_of(code, [](char c) {
        return CODE_ALPHABET.find(c) != std::string_view::npos;
      });
  if (!is_code) {
    wipe(code);
    return base::Error(std::string(RECOVERY_CODE_REFUSAL), base::ErrorKind::InvalidInput);
  }
  auto derived = crypto::blake3_derive_key(RECOVERY_CODE_CONTEXT, base::as_bytes(code));
  Secret secret{std::span<const std::uint8_t, 32>(derived)};
  crypto::secure_zero(derived);
  wipe(code);
  return secret;
}

} // namespace

// Five bytes are 40 bits and give eight symbols of five bits, highest bits first.
// RECOVERY_CODE_BYTES has to be a multiple of 5, or the last group would read past the end.
std::string format_recovery_code(std::span<const std::uint8_t, RECOVERY_CODE_BYTES> bytes) {
  std::string code;
  // Room for the symbols and a dash between groups of four: 32 symbols would need 32 + 8 - 1 = 39.
  // Reserving it all also avoids a reallocation that would leave part of the code behind in freed
  // memory.
  code.reserve(RECOVERY_CODE_SYMBOLS + RECOVERY_CODE_SYMBOLS / 4 - 1);
  for (std::size_t group = 0; group < RECOVERY_CODE_BYTES; group += 5) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      bits = (bits << 8) | bytes[group + i];
    }
    // For the bytes FF 00 00 00 00 the first index is 31 and the second 28.
    for (int shift = 35; shift >= 0; shift -= 5) {
      // Dashes fall at sizes 4, 9, 14 and so on. Each is written just before the next symbol, so
      // the code never ends in one.
      if (!code.empty() && (code.size() + 1) % 5 == 0) {
        code.push_back('-');
      }
      code.push_back(CODE_ALPHABET[(bits >> shift) & 0x1f]);
    }
  }
  return code;
}

std::string make_recovery_code() {
  std::array<std::uint8_t, RECOVERY_CODE_BYTES> bytes{};
  crypto::random_bytes(bytes);
  std::string code = format_recovery_code(bytes);
  crypto::secure_zero(bytes);
  return code;
}

base::Result<crypto::Ed25519SecretKey> recovery_key_from_code(std::string_view text) {
  auto secret = recovery_secret(text);
  if (!secret) {
    return std::move(secret.error());
  }
  return crypto::Ed25519SecretKey::from_bytes(base::ByteView(secret->data(), secret->size()));
}

base::Result<crypto::MlDsa65KeyPair> recovery_pq_key_from_code(std::string_view text) {
  auto secret = recovery_secret(text);
  if (!secret) {
    return std::move(secret.error());
  }
  return pq_key_pair_of_secret(std::span<const std::uint8_t, 32>(secret->data(), 32));
}

// Positions count groups from 0, and those past the end are skipped. For "ABCD-EFGH-JKMN" and
// positions 0 and 2, "abcd jkmn" matches. Only `typed` is cleaned, so `code` must be in the
// upper-case form that `format_recovery_code` writes.
bool recovery_code_matches(std::string_view code, std::span<const std::size_t> positions,
                           std::string_view typed) {
  std::vector<std::string_view> groups;
  for (std::size_t start = 0;;) {
    const std::size_t dash = code.find('-', start);
    groups.push_back(code.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) {
      break;
    }
    start = dash + 1;
  }
  std::string expected;
  for (const std::size_t position : positions) {
    if (position < groups.size()) {
      expected += groups[position];
    }
  }
  std::string cleaned = proto::to_upper_text(strip_spaces_and_dashes(typed));
  const bool matches = cleaned == expected;
  wipe(expected);
  wipe(cleaned);
  return matches;
}

// The separate context keeps this seed different from the secret, which `recovery_key_from_code`
// uses directly as the Ed25519 key.
crypto::MlDsa65KeyPair pq_key_pair_of_secret(std::span<const std::uint8_t, 32> secret) {
  auto seed = crypto::blake3_derive_key(DEVICE_PQ_KEY_CONTEXT, secret);
  auto pair = crypto::ml_dsa_65_key_pair_from_seed(seed);
  crypto::secure_zero(seed);
  return pair;
}

} // namespace quorvel::mesh
