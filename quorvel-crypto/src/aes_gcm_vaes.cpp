// AES-256-GCM with 512-bit AES rounds (VAES) and carry-less multiplication (VPCLMULQDQ).
// Built with AVX-512 enabled and called only where the CPU has it (see aes_gcm.cpp).
//
// GHASH works on byte-reversed blocks, where a carry-less product needs one shift left and
// a reduction modulo x^128 + x^7 + x^2 + x + 1; both are linear, so sixteen (or four) blocks
// multiplied by descending powers of H are summed first and reduced once.

#include "aes_gcm_vaes.h"

// g++ 12 takes the deliberately undefined upper lanes inside its own AVX-512 intrinsics for
// uninitialized variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstring>

namespace quorvel::crypto::detail {
namespace {

constexpr int ROUNDS = 14;

__m128i reverse_mask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

__m512i reverse_mask4() {
  return _mm512_broadcast_i32x4(reverse_mask());
}

// One step of the AES-256 key schedule: the key words before, xored in turn, and the
// assist word.
__m128i schedule_step(__m128i previous, __m128i assist) {
  __m128i shifted = _mm_slli_si128(previous, 4);
  previous = _mm_xor_si128(previous, shifted);
  shifted = _mm_slli_si128(shifted, 4);
  previous = _mm_xor_si128(previous, shifted);
  shifted = _mm_slli_si128(shifted, 4);
  previous = _mm_xor_si128(previous, shifted);
  return _mm_xor_si128(previous, assist);
}

template <int Rcon> void schedule_pair(__m128i* keys, int at) {
  keys[at] = schedule_step(keys[at - 2],
                           _mm_shuffle_epi32(_mm_aeskeygenassist_si128(keys[at - 1], Rcon), 0xff));
  if (at + 1 <= ROUNDS) {
    keys[at + 1] = schedule_step(
        keys[at - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(keys[at], 0x00), 0xaa));
  }
}

__m128i encrypt_block(const __m128i* keys, __m128i block) {
  block = _mm_xor_si128(block, keys[0]);
  for (int round = 1; round < ROUNDS; ++round) {
    block = _mm_aesenc_si128(block, keys[round]);
  }
  return _mm_aesenclast_si128(block, keys[ROUNDS]);
}

// The unreduced 256-bit carry-less product of two 128-bit values, as its low and high halves.
struct Wide {
  __m128i low;
  __m128i high;
};

Wide multiply(__m128i a, __m128i b) {
  __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i middle =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return {_mm_xor_si128(low, _mm_slli_si128(middle, 8)),
          _mm_xor_si128(high, _mm_srli_si128(middle, 8))};
}

// A product (or a sum of products) of byte-reversed values reduced to the field element.
__m128i reduce(Wide product) {
  __m128i low = product.low;
  __m128i high = product.high;
  // Shift the 256 bits left by one.
  __m128i low_carry = _mm_srli_epi32(low, 31);
  __m128i high_carry = _mm_srli_epi32(high, 31);
  low = _mm_slli_epi32(low, 1);
  high = _mm_slli_epi32(high, 1);
  __m128i across = _mm_srli_si128(low_carry, 12);
  high_carry = _mm_slli_si128(high_carry, 4);
  low_carry = _mm_slli_si128(low_carry, 4);
  low = _mm_or_si128(low, low_carry);
  high = _mm_or_si128(high, high_carry);
  high = _mm_or_si128(high, across);
  // Reduce modulo the field polynomial.
  __m128i a = _mm_slli_epi32(low, 31);
  __m128i b = _mm_slli_epi32(low, 30);
  __m128i c = _mm_slli_epi32(low, 25);
  a = _mm_xor_si128(a, b);
  a = _mm_xor_si128(a, c);
  b = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  low = _mm_xor_si128(low, a);
  __m128i d = _mm_srli_epi32(low, 1);
  __m128i e = _mm_srli_epi32(low, 2);
  __m128i f = _mm_srli_epi32(low, 7);
  d = _mm_xor_si128(d, e);
  d = _mm_xor_si128(d, f);
  d = _mm_xor_si128(d, b);
  low = _mm_xor_si128(low, d);
  return _mm_xor_si128(high, low);
}

__m128i gf_multiply(__m128i a, __m128i b) {
  return reduce(multiply(a, b));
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
  __m128i m = fold_lanes(middle);
  return reduce({_mm_xor_si128(fold_lanes(low), _mm_slli_si128(m, 8)),
                 _mm_xor_si128(fold_lanes(high), _mm_srli_si128(m, 8))});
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

__m128i ghash_tail(__m128i hash, __m128i h, const std::uint8_t* data, std::size_t length) {
  const __m128i reverse = reverse_mask();
  while (length > 0) {
    std::size_t n = length < 16 ? length : 16;
    alignas(16) std::uint8_t block[16] = {};
    std::memcpy(block, data, n);
    __m128i x = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), reverse);
    hash = gf_multiply(_mm_xor_si128(hash, x), h);
    data += n;
    length -= n;
  }
  return hash;
}

enum class Direction { Seal, Open };

// Encrypts or decrypts `length` bytes from `in` to `out` (which may be the same) and returns
// GHASH over the associated data and the ciphertext, before the lengths block.
template <Direction D>
__m128i crypt(const std::uint8_t* round_keys, const std::uint8_t* h_powers, __m128i j0_reversed,
              base::ByteView associated, const std::uint8_t* in, std::uint8_t* out,
              std::size_t length) {
  const __m512i reverse4 = reverse_mask4();
  auto power = [h_powers](int k) { // H^k, k from 1 to 16
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(h_powers + 16 * (k - 1)));
  };
  const __m128i h = power(1);
  auto powers4 = [&](int top) { // lanes H^top, H^top-1, H^top-2, H^top-3
    __m512i lanes = _mm512_zextsi128_si512(power(top));
    lanes = _mm512_inserti32x4(lanes, power(top - 1), 1);
    lanes = _mm512_inserti32x4(lanes, power(top - 2), 2);
    return _mm512_inserti32x4(lanes, power(top - 3), 3);
  };
  const __m512i p16 = powers4(16);
  const __m512i p12 = powers4(12);
  const __m512i p8 = powers4(8);
  const __m512i p4 = powers4(4);
  const Keys keys = broadcast_keys(round_keys);

  __m128i hash = ghash_tail(_mm_setzero_si128(), h, associated.data(), associated.size());
  Counter counter{
      _mm512_add_epi32(_mm512_broadcast_i32x4(j0_reversed),
                       _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1))};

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
    __m512i x0 = _mm512_shuffle_epi8(D == Direction::Seal ? c0 : d0, reverse4);
    __m512i x1 = _mm512_shuffle_epi8(D == Direction::Seal ? c1 : d1, reverse4);
    __m512i x2 = _mm512_shuffle_epi8(D == Direction::Seal ? c2 : d2, reverse4);
    __m512i x3 = _mm512_shuffle_epi8(D == Direction::Seal ? c3 : d3, reverse4);
    x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(hash));
    __m512i low = _mm512_setzero_si512();
    __m512i high = _mm512_setzero_si512();
    __m512i middle = _mm512_setzero_si512();
    multiply_add4(x0, p16, low, high, middle);
    multiply_add4(x1, p12, low, high, middle);
    multiply_add4(x2, p8, low, high, middle);
    multiply_add4(x3, p4, low, high, middle);
    hash = reduce_lanes(low, high, middle);
  }
  for (; done + 64 <= length; done += 64) {
    __m512i k = encrypt4(keys, counter.next4());
    __m512i d = _mm512_loadu_si512(in + done);
    __m512i c = _mm512_xor_si512(d, k);
    _mm512_storeu_si512(out + done, c);
    __m512i x = _mm512_shuffle_epi8(D == Direction::Seal ? c : d, reverse4);
    x = _mm512_xor_si512(x, _mm512_zextsi128_si512(hash));
    __m512i low = _mm512_setzero_si512();
    __m512i high = _mm512_setzero_si512();
    __m512i middle = _mm512_setzero_si512();
    multiply_add4(x, p4, low, high, middle);
    hash = reduce_lanes(low, high, middle);
  }
  if (done < length) {
    // Fewer than four blocks, the last perhaps partial: masked, so nothing beyond is touched.
    std::size_t rest = length - done;
    __mmask64 mask = rest == 64 ? ~__mmask64{0} : ((__mmask64{1} << rest) - 1);
    __m512i k = encrypt4(keys, counter.next4());
    __m512i d = _mm512_maskz_loadu_epi8(mask, in + done);
    __m512i c = _mm512_maskz_xor_epi64(0xff, d, k);
    c = _mm512_maskz_mov_epi8(mask, c);
    _mm512_mask_storeu_epi8(out + done, mask, c);
    alignas(64) std::uint8_t tail[64];
    _mm512_store_si512(tail, D == Direction::Seal ? c : d);
    hash = ghash_tail(hash, h, tail, rest);
  }
  return hash;
}

template <Direction D>
__m128i tag_of(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
               base::ByteView associated, const std::uint8_t* in, std::uint8_t* out,
               std::size_t length) {
  alignas(16) std::uint8_t j0_bytes[16] = {};
  std::memcpy(j0_bytes, nonce.data(), GCM_NONCE_BYTES);
  j0_bytes[15] = 1;
  const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(j0_bytes));
  __m128i hash = crypt<D>(round_keys, h_powers, _mm_shuffle_epi8(j0, reverse_mask()), associated,
                          in, out, length);
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h_powers));
  __m128i lengths = _mm_set_epi64x(static_cast<long long>(associated.size() * 8),
                                   static_cast<long long>(length * 8));
  hash = gf_multiply(_mm_xor_si128(hash, lengths), h);
  __m128i keys[ROUNDS + 1];
  for (int i = 0; i <= ROUNDS; ++i) {
    keys[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * i));
  }
  return _mm_xor_si128(_mm_shuffle_epi8(hash, reverse_mask()), encrypt_block(keys, j0));
}

} // namespace

void vaes_gcm_prepare(Aes256Key key, std::uint8_t* round_keys, std::uint8_t* h_powers) {
  __m128i keys[ROUNDS + 1];
  keys[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  keys[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  schedule_pair<0x01>(keys, 2);
  schedule_pair<0x02>(keys, 4);
  schedule_pair<0x04>(keys, 6);
  schedule_pair<0x08>(keys, 8);
  schedule_pair<0x10>(keys, 10);
  schedule_pair<0x20>(keys, 12);
  schedule_pair<0x40>(keys, 14);
  for (int i = 0; i <= ROUNDS; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(round_keys + 16 * i), keys[i]);
  }
  const __m128i h = _mm_shuffle_epi8(encrypt_block(keys, _mm_setzero_si128()), reverse_mask());
  __m128i power = h;
  for (int k = 1; k <= VAES_GCM_POWERS; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h_powers + 16 * (k - 1)), power);
    power = gf_multiply(power, h);
  }
}

void vaes_gcm_seal(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                   base::ByteView associated, base::ByteView plain, std::uint8_t* out) {
  __m128i tag = tag_of<Direction::Seal>(round_keys, h_powers, nonce, associated, plain.data(), out,
                                        plain.size());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + plain.size()), tag);
}

bool vaes_gcm_open(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                   base::ByteView associated, base::ByteView sealed, std::uint8_t* out) {
  const std::size_t length = sealed.size() - GCM_TAG_BYTES;
  // The tag is read first: `out` may be the sealed bytes themselves.
  const __m128i expected =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(sealed.data() + length));
  __m128i tag =
      tag_of<Direction::Open>(round_keys, h_powers, nonce, associated, sealed.data(), out, length);
  __m128i difference = _mm_xor_si128(tag, expected);
  return _mm_testz_si128(difference, difference) != 0;
}

} // namespace quorvel::crypto::detail
