// AES-256-GCM with 256-bit AES rounds (VAES) and carry-less multiplication (VPCLMULQDQ), two
// blocks to a register, for CPUs that have those instructions without AVX-512. Built with
// AVX2 enabled and called only where the CPU has it (see aes_gcm.cpp). The key preparation
// lives here, built for the smaller instruction set, and serves the AVX-512 form as well.

#include "aes_gcm_steps.h"
#include "aes_gcm_vaes.h"

#include "quorvel/crypto/secret.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace quorvel::crypto::detail {
namespace {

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

void expand_key(Aes256Key key, __m128i* keys) {
  keys[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  keys[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  schedule_pair<0x01>(keys, 2);
  schedule_pair<0x02>(keys, 4);
  schedule_pair<0x04>(keys, 6);
  schedule_pair<0x08>(keys, 8);
  schedule_pair<0x10>(keys, 10);
  schedule_pair<0x20>(keys, 12);
  schedule_pair<0x40>(keys, 14);
}

__m256i reverse_mask2() {
  return _mm256_broadcastsi128_si256(reverse_mask());
}

[[gnu::always_inline]] inline __m128i fold_lanes(__m256i lanes) {
  return _mm_xor_si128(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
}

// The two lanes of `blocks` (byte-reversed) times the two lanes of `powers`, unreduced,
// added into the sums.
[[gnu::always_inline]] inline void multiply_add2(__m256i blocks, __m256i powers, __m256i& low,
                                                 __m256i& high, __m256i& middle) {
  low = _mm256_xor_si256(low, _mm256_clmulepi64_epi128(blocks, powers, 0x00));
  high = _mm256_xor_si256(high, _mm256_clmulepi64_epi128(blocks, powers, 0x11));
  middle = _mm256_xor_si256(middle, _mm256_clmulepi64_epi128(blocks, powers, 0x10));
  middle = _mm256_xor_si256(middle, _mm256_clmulepi64_epi128(blocks, powers, 0x01));
}

[[gnu::always_inline]] inline __m128i reduce_lanes(__m256i low, __m256i high, __m256i middle) {
  return reduce_folded(fold_lanes(low), fold_lanes(high), fold_lanes(middle));
}

struct Keys {
  __m256i round[ROUNDS + 1];
};

Keys broadcast_keys(const std::uint8_t* round_keys) {
  Keys keys;
  for (int i = 0; i <= ROUNDS; ++i) {
    keys.round[i] = _mm256_broadcastsi128_si256(load_block(round_keys + 16 * i));
  }
  return keys;
}

[[gnu::always_inline]] inline __m256i encrypt2(const Keys& keys, __m256i block) {
  block = _mm256_xor_si256(block, keys.round[0]);
  for (int round = 1; round < ROUNDS; ++round) {
    block = _mm256_aesenc_epi128(block, keys.round[round]);
  }
  return _mm256_aesenclast_epi128(block, keys.round[ROUNDS]);
}

// The 256-bit registers for GhashRuns.
struct Form {
  using Vector = __m256i;
  static constexpr int LANES = 2;
  static constexpr int REGISTERS = 8;
  static Vector zero() { return _mm256_setzero_si256(); }
  static Vector add_hash(Vector x, __m128i hash) {
    return _mm256_xor_si256(x, _mm256_zextsi128_si256(hash));
  }
  static Vector load_powers(const std::uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  }
  static void multiply_add(Vector x, Vector powers, Vector& low, Vector& high, Vector& middle) {
    multiply_add2(x, powers, low, high, middle);
  }
  static __m128i reduce_lanes(Vector low, Vector high, Vector middle) {
    return detail::reduce_lanes(low, high, middle);
  }
};

// Counter blocks are kept byte-reversed, where the 32-bit counter is the lowest word of each
// lane and wraps there, as GCM's increment does.
struct Counter {
  __m256i reversed; // lanes hold counters n, n+1
  __m256i next2() {
    __m256i blocks = _mm256_shuffle_epi8(reversed, reverse_mask2());
    reversed = _mm256_add_epi32(reversed, _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2));
    return blocks;
  }
};

// Blocks in the main loop's group: eight registers of two.
constexpr int GROUP_REGISTERS = 8;
constexpr std::size_t GROUP_BYTES = 32 * GROUP_REGISTERS;
constexpr int GROUP_BLOCKS = 2 * GROUP_REGISTERS;
static_assert(GROUP_BLOCKS == 16, "a GHASH run ends at a whole group (ghash_run)");

// The pass over the message and its tag (a TagPass).
template <Direction D>
__m128i crypt(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
              base::ByteView associated, const std::uint8_t* in, std::uint8_t* out,
              std::size_t length) {
  const __m256i reverse2 = reverse_mask2();
  const Keys keys = broadcast_keys(round_keys);
  const __m128i j0 = first_counter_block(nonce);
  // J0's key stream goes through the rounds first, beside the message's rather than after them.
  __m128i block_keys[ROUNDS + 1];
  for (int i = 0; i <= ROUNDS; ++i) {
    block_keys[i] = _mm256_castsi256_si128(keys.round[i]);
  }
  const __m128i j0_stream = encrypt_block(block_keys, j0);

  // GHASH in runs (ghash_run): a packet's ciphertext and lengths block are at most two, so
  // few reductions between its groups hold the next products up.
  GhashRuns<Form> ghash(h_powers, (length + 15) / 16 + 1,
                        ghash_tail(_mm_setzero_si128(), load_block(h_power(h_powers, 1)),
                                   associated.data(), associated.size()));

  Counter counter{
      _mm256_add_epi32(_mm256_broadcastsi128_si256(_mm_shuffle_epi8(j0, reverse_mask())),
                       _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 1))};
  // Sealing hashes each group's ciphertext while the next group goes through the rounds:
  // hashed at once, the products would wait on the rounds that make them, and the waiting
  // products fill the processor's queue ahead of the next rounds. Opening hashes what it reads,
  // which never waits.
  __m256i pending[GROUP_REGISTERS];
  bool has_pending = false;
  std::size_t done = 0;
  // The loops over the group's registers are unrolled at every optimisation level: only then
  // do the blocks stay in registers, rather than going through the stack after every round
  // (which halves the speed of a build at -O2, the default one).
  for (; done + GROUP_BYTES <= length; done += GROUP_BYTES) {
    __m256i blocks[GROUP_REGISTERS];
#pragma GCC unroll 8
    for (__m256i& block : blocks) {
      block = _mm256_xor_si256(counter.next2(), keys.round[0]);
    }
    for (int round = 1; round < ROUNDS; ++round) {
#pragma GCC unroll 8
      for (__m256i& block : blocks) {
        block = _mm256_aesenc_epi128(block, keys.round[round]);
      }
    }
#pragma GCC unroll 8
    for (__m256i& block : blocks) {
      block = _mm256_aesenclast_epi128(block, keys.round[ROUNDS]);
    }
    if (D == Direction::Seal && has_pending) {
      ghash.absorb(pending, GROUP_REGISTERS, GROUP_BLOCKS);
    }
    // GHASH runs over the ciphertext: what was written when sealing, what was read when
    // opening.
    __m256i hashed[GROUP_REGISTERS];
    __m256i* x = D == Direction::Seal ? pending : hashed;
#pragma GCC unroll 8
    for (int i = 0; i < GROUP_REGISTERS; ++i) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 32 * i));
      const __m256i c = _mm256_xor_si256(d, blocks[i]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done + 32 * i), c);
      x[i] = _mm256_shuffle_epi8(D == Direction::Seal ? c : d, reverse2);
    }
    if (D == Direction::Seal) {
      has_pending = true;
    } else {
      ghash.absorb(hashed, GROUP_REGISTERS, GROUP_BLOCKS);
    }
  }
  if (D == Direction::Seal && has_pending) {
    ghash.absorb(pending, GROUP_REGISTERS, GROUP_BLOCKS);
  }
  // The rest, fewer than sixteen blocks and the last perhaps partial.
  for (; done + 32 <= length; done += 32) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i c = _mm256_xor_si256(d, encrypt2(keys, counter.next2()));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), c);
    __m256i x = _mm256_shuffle_epi8(D == Direction::Seal ? c : d, reverse2);
    ghash.absorb(&x, 1, 2);
  }
  if (done < length) {
    // Through a copy, so that nothing beyond the message is read or written; GHASH takes
    // the ciphertext padded with zeros.
    const std::size_t rest = length - done;
    alignas(32) std::array<std::uint8_t, 32> input{};
    alignas(32) std::array<std::uint8_t, 32> output{};
    std::memcpy(input.data(), in + done, rest);
    const __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(input.data()));
    _mm256_store_si256(reinterpret_cast<__m256i*>(output.data()),
                       _mm256_xor_si256(d, encrypt2(keys, counter.next2())));
    std::memcpy(out + done, output.data(), rest);
    std::memset(output.data() + rest, 0, output.size() - rest);
    __m256i x = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(
                                        D == Direction::Seal ? output.data() : input.data())),
                                    reverse2);
    ghash.absorb(&x, 1, (rest + 15) / 16);
    secure_zero(D == Direction::Seal ? input : output);
  }
  __m256i lengths = _mm256_zextsi128_si256(_mm_set_epi64x(
      static_cast<long long>(associated.size() * 8), static_cast<long long>(length * 8)));
  ghash.absorb(&lengths, 1, 1);
  return _mm_xor_si128(_mm_shuffle_epi8(ghash.hash(), reverse_mask()), j0_stream);
}

} // namespace

void vaes_gcm_prepare(Aes256Key key, std::uint8_t* round_keys, std::uint8_t* h_powers) {
  __m128i keys[ROUNDS + 1];
  expand_key(key, keys);
  for (int i = 0; i <= ROUNDS; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(round_keys + 16 * i), keys[i]);
  }
  const __m128i h = _mm_shuffle_epi8(encrypt_block(keys, _mm_setzero_si128()), reverse_mask());
  // Four chains, each a step of H^4, so that a key's many powers cost a quarter of the
  // multiplications' latency: every connection makes several keys.
  __m128i chains[4] = {h};
  for (int j = 1; j < 4; ++j) {
    chains[j] = gf_multiply(chains[j - 1], h);
  }
  const __m128i h4 = chains[3];
  for (int k = 1; k <= VAES_GCM_POWERS; k += 4) {
    for (int j = 0; j < 4 && k + j <= VAES_GCM_POWERS; ++j) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h_powers + 16 * (VAES_GCM_POWERS - k - j)),
                       chains[j]);
      chains[j] = gf_multiply(chains[j], h4);
    }
  }
  std::memset(h_powers + 16 * VAES_GCM_POWERS, 0, VAES_GCM_POWER_BYTES - 16 * VAES_GCM_POWERS);
  secure_zero({reinterpret_cast<std::uint8_t*>(keys), sizeof(keys)});
}

void aes256_expand_key(Aes256Key key, std::uint8_t* round_keys) {
  __m128i keys[ROUNDS + 1];
  expand_key(key, keys);
  for (int i = 0; i <= ROUNDS; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(round_keys + 16 * i), keys[i]);
  }
  secure_zero({reinterpret_cast<std::uint8_t*>(keys), sizeof(keys)});
}

void aes256_encrypt_block(const std::uint8_t* round_keys, const std::uint8_t* in,
                          std::uint8_t* out) {
  __m128i block = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys)));
  for (int i = 1; i < ROUNDS; ++i) {
    block = _mm_aesenc_si128(
        block, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * i)));
  }
  block = _mm_aesenclast_si128(
      block, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * ROUNDS)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
}

void vaes256_gcm_seal(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView plain, std::uint8_t* out) {
  seal_message<crypt<Direction::Seal>>(round_keys, h_powers, nonce, associated, plain, out);
}

bool vaes256_gcm_open(const std::uint8_t* round_keys, const std::uint8_t* h_powers, GcmNonce nonce,
                      base::ByteView associated, base::ByteView sealed, std::uint8_t* out) {
  return open_message<crypt<Direction::Open>>(round_keys, h_powers, nonce, associated, sealed, out);
}

} // namespace quorvel::crypto::detail
