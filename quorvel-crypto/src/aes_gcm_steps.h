#pragma once
// The 128-bit steps of AES-256-GCM that both vector forms share: one block's encryption,
// GHASH's multiplication in the field, and sealing and opening around a form's pass over the
// message and its tag. Each form's file is built for its own
// instruction set, so these have internal linkage: every file compiles its own copy for its
// instructions, and no copy built for AVX-512 can stand in for the AVX2 form's.
//
// GHASH works on byte-reversed blocks, where a carry-less product needs one shift left and
// a reduction modulo x^128 + x^7 + x^2 + x + 1; both are linear, so products of several
// blocks by descending powers of H are summed first and reduced once.

#include "aes_gcm_vaes.h"

#include "quorvel/crypto/aes_gcm.h"

#include <immintrin.h>

#include <cstring>

namespace quorvel::crypto::detail {
namespace {

constexpr int ROUNDS = 14;

__m128i reverse_mask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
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

[[gnu::always_inline]] inline Wide multiply(__m128i a, __m128i b) {
  __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i middle =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return {_mm_xor_si128(low, _mm_slli_si128(middle, 8)),
          _mm_xor_si128(high, _mm_srli_si128(middle, 8))};
}

// A product (or a sum of products) of byte-reversed values reduced to the field element.
[[gnu::always_inline]] inline __m128i reduce(Wide product) {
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

[[gnu::always_inline]] inline __m128i gf_multiply(__m128i a, __m128i b) {
  return reduce(multiply(a, b));
}

// Products summed lane by lane, folded to one 128-bit value and reduced.
[[gnu::always_inline]] inline __m128i reduce_folded(__m128i low, __m128i high, __m128i middle) {
  return reduce({_mm_xor_si128(low, _mm_slli_si128(middle, 8)),
                 _mm_xor_si128(high, _mm_srli_si128(middle, 8))});
}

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

__m128i load_block(const std::uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// The first counter block, J0, of a 96-bit nonce.
__m128i first_counter_block(GcmNonce nonce) {
  alignas(16) std::uint8_t j0_bytes[16] = {};
  std::memcpy(j0_bytes, nonce.data(), GCM_NONCE_BYTES);
  j0_bytes[15] = 1;
  return _mm_load_si128(reinterpret_cast<const __m128i*>(j0_bytes));
}

// GHASH sums each block times the power of H it reaches by the end of its run and reduces once
// per run, the hash so far added to the run's first block; the powers kept per key bound a
// run. The blocks of a run that starts with a unit of `blocks` blocks (the associated data, a
// group of 16, a register of the rest, the lengths block) while `left` blocks remain: all of
// them where the powers reach, else the unit and as many whole groups after it as they do.
constexpr std::size_t ghash_run(std::size_t left, std::size_t blocks) {
  constexpr std::size_t MOST = VAES_GCM_POWERS;
  return left <= MOST ? left : blocks + 16 * ((MOST - blocks) / 16);
}

// GHASH's sums over runs for a form whose registers of `Form::Vector` hold `Form::LANES`
// blocks, at most `Form::REGISTERS` registers to a call. `Form` gives `zero`, `add_hash` (the
// hash into a register's first block), `load_powers` (lanes H^k, H^(k-1), ... from the table),
// `multiply_add` and `reduce_lanes`.
template <class Form> class GhashRuns {
public:
  using Vector = typename Form::Vector;

  // `blocks` blocks to hash in all; `hash` what came before them.
  GhashRuns(const std::uint8_t* h_powers, std::size_t blocks, __m128i hash)
      : h_powers_(h_powers), left_(blocks), hash_(hash) {}

  // Takes `registers` byte-reversed registers of `blocks` blocks, zeros beyond them.
  [[gnu::always_inline]] void absorb(Vector* x, int registers, std::size_t blocks) {
    if (top_ == 0) {
      if (in_run_) {
        hash_ = Form::reduce_lanes(low_, high_, middle_);
        low_ = Form::zero();
        high_ = Form::zero();
        middle_ = Form::zero();
      }
      top_ = ghash_run(left_, blocks);
      x[0] = Form::add_hash(x[0], hash_);
      in_run_ = true;
    }
#pragma GCC unroll 8
    for (int r = 0; r < Form::REGISTERS; ++r) {
      if (r < registers) {
        const int k = static_cast<int>(top_) - Form::LANES * r;
        Form::multiply_add(x[r], Form::load_powers(h_power(h_powers_, k)), low_, high_, middle_);
      }
    }
    top_ -= blocks;
    left_ -= blocks;
  }

  // GHASH of everything taken.
  [[gnu::always_inline]] __m128i hash() const {
    return in_run_ ? Form::reduce_lanes(low_, high_, middle_) : hash_;
  }

private:
  const std::uint8_t* h_powers_;
  std::size_t left_;
  __m128i hash_;
  std::size_t top_ = 0; // the power of H for the run's next block; 0 before a run
  bool in_run_ = false; // products are summed in low_, high_ and middle_
  Vector low_ = Form::zero();
  Vector high_ = Form::zero();
  Vector middle_ = Form::zero();
};

enum class Direction { Seal, Open };

// A form's whole message: encrypts or decrypts `length` bytes from `in` to `out` (which may be
// the same) and returns the tag.
using TagPass = __m128i (*)(const std::uint8_t* round_keys, const std::uint8_t* h_powers,
                            GcmNonce nonce, base::ByteView associated, const std::uint8_t* in,
                            std::uint8_t* out, std::size_t length);

// `plain` sealed into `out`, the tag after the ciphertext.
template <TagPass Tag>
void seal_message(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                  base::ByteView associated, base::ByteView plain, std::uint8_t* out) {
  const __m128i tag = Tag(round_keys, h_powers, nonce, associated, plain.data(), out, plain.size());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + plain.size()), tag);
}

// `sealed` opened into `out`; whether its tag matched.
template <TagPass Tag>
bool open_message(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                  base::ByteView associated, base::ByteView sealed, std::uint8_t* out) {
  const std::size_t length = sealed.size() - GCM_TAG_BYTES;
  // The tag is read first: `out` may be the sealed bytes themselves.
  const __m128i expected = load_block(sealed.data() + length);
  const __m128i tag = Tag(round_keys, h_powers, nonce, associated, sealed.data(), out, length);
  const __m128i difference = _mm_xor_si128(tag, expected);
  return _mm_testz_si128(difference, difference) != 0;
}

} // namespace
} // namespace quorvel::crypto::detail
