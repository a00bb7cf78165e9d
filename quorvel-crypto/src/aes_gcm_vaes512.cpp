// AES-256-GCM with 512-bit AES rounds (VAES) and carry-less multiplication (VPCLMULQDQ), four
// blocks to a register. Built with AVX-512 enabled and called only where the CPU has it (see
// aes_gcm.cpp).

#include "aes_gcm_vaes.h"

// g++ 12 takes the deliberately undefined upper lanes inside its own AVX-512 intrinsics for
// uninitialized variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "aes_gcm_steps.h"

#include <immintrin.h>

#include <algorithm>

namespace quorvel::crypto::detail {
namespace {

__m512i reverse_mask4() {
  return _mm512_broadcast_i32x4(reverse_mask());
}

__m128i fold_lanes(__m512i lanes) {
  __m256i half =
      _mm256_xor_si256(_mm512_castsi512_si256(lanes), _mm512_extracti64x4_epi64(lanes, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// The sum of the four lanes of `blocks` (byte-reversed) times the four lanes of `powers`,
// unreduced, added into `sum`.
void multiply_add4(__m512i blocks, __m512i powers, __m512i& low, __m512i& high, __m512i& middle) {
  low = _mm512_xor_si512(low, _mm512_clmulepi64_epi128(blocks, powers, 0x00));
  high = _mm512_xor_si512(high, _mm512_clmulepi64_epi128(blocks, powers, 0x11));
  middle = _mm512_xor_si512(middle, _mm512_clmulepi64_epi128(blocks, powers, 0x10));
  middle = _mm512_xor_si512(middle, _mm512_clmulepi64_epi128(blocks, powers, 0x01));
}

__m128i reduce_lanes(__m512i low, __m512i high, __m512i middle) {
  return reduce_folded(fold_lanes(low), fold_lanes(high), fold_lanes(middle));
}

struct Keys {
  __m512i round[ROUNDS + 1];
};

Keys broadcast_keys(const std::uint8_t* round_keys) {
  Keys keys;
  for (int i = 0; i <= ROUNDS; ++i) {
    keys.round[i] = _mm512_broadcast_i32x4(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * i)));
  }
  return keys;
}

__m512i encrypt4(const Keys& keys, __m512i block) {
  block = _mm512_xor_si512(block, keys.round[0]);
  for (int round = 1; round < ROUNDS; ++round) {
    block = _mm512_aesenc_epi128(block, keys.round[round]);
  }
  return _mm512_aesenclast_epi128(block, keys.round[ROUNDS]);
}

// The 512-bit registers for GhashRuns.
struct Form {
  using Vector = __m512i;
  static constexpr int LANES = 4;
  static constexpr int REGISTERS = 4;
  static Vector zero() { return _mm512_setzero_si512(); }
  static Vector add_hash(Vector x, __m128i hash) {
    return _mm512_xor_si512(x, _mm512_zextsi128_si512(hash));
  }
  static Vector load_powers(const std::uint8_t* at) { return _mm512_loadu_si512(at); }
  static void multiply_add(Vector x, Vector powers, Vector& low, Vector& high, Vector& middle) {
    multiply_add4(x, powers, low, high, middle);
  }
  static __m128i reduce_lanes(Vector low, Vector high, Vector middle) {
    return detail::reduce_lanes(low, high, middle);
  }
};

// Counter blocks are kept byte-reversed, where the 32-bit counter is the lowest word of each
// lane and wraps there, as GCM's increment does.
struct Counter {
  __m512i reversed; // lanes hold counters n, n+1, n+2, n+3
  __m512i next4() {
    __m512i blocks = _mm512_shuffle_epi8(reversed, reverse_mask4());
    reversed = _mm512_add_epi32(reversed,
                                _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4));
    return blocks;
  }
};

// The pass over the message and its tag (a TagPass).
template <Direction D>
__m128i crypt(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
              base::ByteView associated, const std::uint8_t* in, std::uint8_t* out,
              std::size_t length) {
  const __m512i reverse4 = reverse_mask4();
  const Keys keys = broadcast_keys(round_keys);
  const __m128i j0 = first_counter_block(nonce);
  const __m128i j0_reversed = _mm_shuffle_epi8(j0, reverse_mask());
  // J0's key stream goes through the rounds first, beside the message's rather than after them.
  __m128i block_keys[ROUNDS + 1];
  for (int i = 0; i <= ROUNDS; ++i) {
    block_keys[i] = _mm512_castsi512_si128(keys.round[i]);
  }
  const __m128i j0_stream = encrypt_block(block_keys, j0);
  // GHASH in runs (ghash_run): a packet is at most two, the lengths block included, so few
  // reductions between its groups hold the next products up.
  const bool associated_inline = associated.size() <= 64;
  __m128i hash = _mm_setzero_si128();
  if (!associated_inline) {
    hash = ghash_tail(hash, load_block(h_power(h_powers, 1)), associated.data(), associated.size());
  }
  GhashRuns<Form> ghash(
      h_powers, (length + 15) / 16 + (associated_inline ? (associated.size() + 15) / 16 : 0) + 1,
      hash);
  if (associated_inline && !associated.empty()) {
    const __mmask64 mask =
        associated.size() == 64 ? ~__mmask64{0} : ((__mmask64{1} << associated.size()) - 1);
    __m512i x = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(mask, associated.data()), reverse4);
    ghash.absorb(&x, 1, (associated.size() + 15) / 16);
  }
  Counter counter{
      _mm512_add_epi32(_mm512_broadcast_i32x4(j0_reversed),
                       _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1))};

  // Sealing hashes the ciphertext of each 256 bytes while the next 256 go through the rounds:
  // hashed at once, the products would wait on the rounds that make them, and the waiting
  // products fill the processor's queue ahead of the next rounds. Opening hashes what it reads,
  // which never waits.
  __m512i pending[4];
  bool has_pending = false;
  std::size_t done = 0;
  for (; done + 256 <= length; done += 256) {
    __m512i k0 = counter.next4();
    __m512i k1 = counter.next4();
    __m512i k2 = counter.next4();
    __m512i k3 = counter.next4();
    k0 = _mm512_xor_si512(k0, keys.round[0]);
    k1 = _mm512_xor_si512(k1, keys.round[0]);
    k2 = _mm512_xor_si512(k2, keys.round[0]);
    k3 = _mm512_xor_si512(k3, keys.round[0]);
    for (int round = 1; round < ROUNDS; ++round) {
      k0 = _mm512_aesenc_epi128(k0, keys.round[round]);
      k1 = _mm512_aesenc_epi128(k1, keys.round[round]);
      k2 = _mm512_aesenc_epi128(k2, keys.round[round]);
      k3 = _mm512_aesenc_epi128(k3, keys.round[round]);
    }
    k0 = _mm512_aesenclast_epi128(k0, keys.round[ROUNDS]);
    k1 = _mm512_aesenclast_epi128(k1, keys.round[ROUNDS]);
    k2 = _mm512_aesenclast_epi128(k2, keys.round[ROUNDS]);
    k3 = _mm512_aesenclast_epi128(k3, keys.round[ROUNDS]);
    if (D == Direction::Seal && has_pending) {
      ghash.absorb(pending, 4, 16);
    }
    const std::uint8_t* src = in + done;
    __m512i d0 = _mm512_loadu_si512(src);
    __m512i d1 = _mm512_loadu_si512(src + 64);
    __m512i d2 = _mm512_loadu_si512(src + 128);
    __m512i d3 = _mm512_loadu_si512(src + 192);
    __m512i c0 = _mm512_xor_si512(d0, k0);
    __m512i c1 = _mm512_xor_si512(d1, k1);
    __m512i c2 = _mm512_xor_si512(d2, k2);
    __m512i c3 = _mm512_xor_si512(d3, k3);
    std::uint8_t* dst = out + done;
    _mm512_storeu_si512(dst, c0);
    _mm512_storeu_si512(dst + 64, c1);
    _mm512_storeu_si512(dst + 128, c2);
    _mm512_storeu_si512(dst + 192, c3);
    // GHASH runs over the ciphertext: what was written when sealing, what was read when opening.
    if (D == Direction::Seal) {
      pending[0] = _mm512_shuffle_epi8(c0, reverse4);
      pending[1] = _mm512_shuffle_epi8(c1, reverse4);
      pending[2] = _mm512_shuffle_epi8(c2, reverse4);
      pending[3] = _mm512_shuffle_epi8(c3, reverse4);
      has_pending = true;
    } else {
      __m512i read[4] = {_mm512_shuffle_epi8(d0, reverse4), _mm512_shuffle_epi8(d1, reverse4),
                         _mm512_shuffle_epi8(d2, reverse4), _mm512_shuffle_epi8(d3, reverse4)};
      ghash.absorb(read, 4, 16);
    }
  }
  if (D == Direction::Seal && has_pending) {
    ghash.absorb(pending, 4, 16);
  }
  if (done < length) {
    // The rest, under 256 bytes, the last block perhaps partial: its key streams are taken
    // together, so that their rounds overlap rather than follow each other. Masked, so
    // nothing beyond the message is touched.
    const std::size_t rest = length - done;
    const std::size_t registers = (rest + 63) / 64;
    __m512i streams[4];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      if (j < registers) {
        streams[j] = encrypt4(keys, counter.next4());
      }
    }
    __m512i hashed[4];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      if (j >= registers) {
        break;
      }
      const std::size_t at = done + 64 * j;
      const std::size_t bytes = std::min<std::size_t>(64, length - at);
      const __mmask64 mask = bytes == 64 ? ~__mmask64{0} : ((__mmask64{1} << bytes) - 1);
      const __m512i d = _mm512_maskz_loadu_epi8(mask, in + at);
      const __m512i c = _mm512_maskz_mov_epi8(mask, _mm512_xor_si512(d, streams[j]));
      _mm512_mask_storeu_epi8(out + at, mask, c);
      hashed[j] = _mm512_shuffle_epi8(D == Direction::Seal ? c : d, reverse4);
    }
    ghash.absorb(hashed, static_cast<int>(registers), (rest + 15) / 16);
  }
  __m512i lengths = _mm512_zextsi128_si512(_mm_set_epi64x(
      static_cast<long long>(associated.size() * 8), static_cast<long long>(length * 8)));
  ghash.absorb(&lengths, 1, 1);
  return _mm_xor_si128(_mm_shuffle_epi8(ghash.hash(), reverse_mask()), j0_stream);
}

} // namespace

void vaes512_gcm_seal(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView plain, std::uint8_t* out) {
  seal_message<crypt<Direction::Seal>>(round_keys, h_powers, nonce, associated, plain, out);
}

bool vaes512_gcm_open(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView sealed, std::uint8_t* out) {
  return open_message<crypt<Direction::Open>>(round_keys, h_powers, nonce, associated, sealed, out);
}

} // namespace quorvel::crypto::detail
