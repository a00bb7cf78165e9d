#include "quorvel/crypto/sha3.h"

#include "cpu_features.h"
#include "keccak_bmi.h"
#include "keccak_x4.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto {
namespace {

using base::Bytes;
using base::ByteView;

enum class Function : std::uint8_t { Sha3Digest256, Sha3Digest512, Shake128, Shake256 };

Bytes digest(Function function, ByteView data, std::size_t length) {
  switch (function) {
  case Function::Sha3Digest256: {
    auto out = sha3_256(data);
    return {out.begin(), out.end()};
  }
  case Function::Sha3Digest512: {
    auto out = sha3_512(data);
    return {out.begin(), out.end()};
  }
  case Function::Shake128: {
    Shake128 xof;
    xof.absorb(data);
    Bytes out(length);
    xof.squeeze(out);
    return out;
  }
  case Function::Shake256: {
    Shake256 xof;
    xof.absorb(data);
    Bytes out(length);
    xof.squeeze(out);
    return out;
  }
  }
  return {};
}

// The same function computed by OpenSSL, as an independent implementation.
Bytes openssl_digest(Function function, ByteView data, std::size_t length) {
  const EVP_MD* md = nullptr;
  bool xof = false;
  switch (function) {
  case Function::Sha3Digest256:
    md = EVP_sha3_256();
    break;
  case Function::Sha3Digest512:
    md = EVP_sha3_512();
    break;
  case Function::Shake128:
    md = EVP_shake128();
    xof = true;
    break;
  case Function::Shake256:
    md = EVP_shake256();
    xof = true;
    break;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(xof ? length : static_cast<std::size_t>(EVP_MD_get_size(md)));
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, data.data(), data.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  } else {
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(ok) << "OpenSSL digest failed";
  return out;
}

Bytes counting_bytes(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return bytes;
}

TEST(Sha3, MatchesPublishedDigests) {
  struct Case {
    std::string_view name;
    Function function;
    std::string_view input;
    std::size_t length;
    std::string_view want;
  };
  const std::string a3_message(200, '\xa3');
  const Case cases[] = {
      {"sha3-256 empty", Function::Sha3Digest256, "", 32,
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3-256 abc", Function::Sha3Digest256, "abc", 32,
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3-256 200 x a3", Function::Sha3Digest256, a3_message, 32,
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {"sha3-512 empty", Function::Sha3Digest512, "", 64,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"sha3-512 abc", Function::Sha3Digest512, "abc", 64,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {"shake128 empty", Function::Shake128, "", 32,
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"shake256 empty", Function::Shake256, "", 64,
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::to_hex(digest(c.function, base::as_bytes(c.input), c.length)), c.want);
  }
}

// Every input length through three blocks and outputs past three blocks agree with OpenSSL,
// which covers the padding landing in every position of a block and in a block of its own.
TEST(Sha3, AgreesWithOpenSslAcrossBlockBoundaries) {
  struct Case {
    std::string_view name;
    Function function;
    std::size_t rate;
  };
  const Case cases[] = {
      {"sha3-256", Function::Sha3Digest256, 136},
      {"sha3-512", Function::Sha3Digest512, 72},
      {"shake128", Function::Shake128, Shake128::RATE},
      {"shake256", Function::Shake256, Shake256::RATE},
  };
  const Bytes input = counting_bytes(3 * 168 + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t output_length = 3 * c.rate + 5;
    for (std::size_t length = 0; length <= 3 * c.rate + 1; ++length) {
      SCOPED_TRACE(length);
      const ByteView data = ByteView(input).first(length);
      ASSERT_EQ(digest(c.function, data, output_length),
                openssl_digest(c.function, data, output_length));
    }
  }
}

template <class Xof> Bytes squeeze_once(ByteView input, std::size_t length) {
  Xof xof;
  xof.absorb(input);
  Bytes out(length);
  xof.squeeze(out);
  return out;
}

template <class Xof> void check_squeezing_in_pieces() {
  const Bytes input = counting_bytes(50);
  const Bytes want = squeeze_once<Xof>(input, 4 * Xof::RATE);
  // Piece sizes chosen to stop just before, on and just after block boundaries.
  const std::vector<std::size_t> piece_sizes = {
      1, 7, 8, Xof::RATE - 1, Xof::RATE, Xof::RATE + 1, 2 * Xof::RATE, 3};
  for (const std::size_t piece : piece_sizes) {
    SCOPED_TRACE(piece);
    Xof xof;
    xof.absorb(input);
    Bytes got(want.size());
    for (std::size_t at = 0; at < got.size(); at += piece) {
      xof.squeeze(std::span(got).subspan(at, std::min(piece, got.size() - at)));
    }
    EXPECT_EQ(got, want);
  }
  // An empty squeeze neither pads twice nor moves the stream.
  Xof xof;
  xof.absorb(input);
  Bytes got(want.size());
  xof.squeeze(std::span(got).first(0));
  xof.squeeze(std::span(got).first(10));
  xof.squeeze(std::span(got).first(0));
  xof.squeeze(std::span(got).subspan(10));
  EXPECT_EQ(got, want);
}

TEST(Shake, SqueezingInPiecesContinuesOneStream) {
  {
    SCOPED_TRACE("shake128");
    check_squeezing_in_pieces<Shake128>();
  }
  {
    SCOPED_TRACE("shake256");
    check_squeezing_in_pieces<Shake256>();
  }
}

template <class Xof> void check_absorbing_in_pieces() {
  const Bytes input = counting_bytes(2 * Xof::RATE + 3);
  const Bytes want = squeeze_once<Xof>(input, 64);
  // Two pieces split at every position, including both rate boundaries.
  for (std::size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    Xof xof;
    xof.absorb(ByteView(input).first(split));
    xof.absorb(ByteView(input).subspan(split));
    Bytes got(want.size());
    xof.squeeze(got);
    ASSERT_EQ(got, want);
  }
  // One byte at a time.
  Xof xof;
  for (const std::uint8_t byte : input) {
    xof.absorb(ByteView(&byte, 1));
  }
  Bytes got(want.size());
  xof.squeeze(got);
  EXPECT_EQ(got, want);
}

TEST(Shake, AbsorbingInPiecesEqualsAbsorbingAtOnce) {
  {
    SCOPED_TRACE("shake128");
    check_absorbing_in_pieces<Shake128>();
  }
  {
    SCOPED_TRACE("shake256");
    check_absorbing_in_pieces<Shake256>();
  }
}

// Four streams at once equal four single sponges, on each form of the four-way permutation,
// for inputs from empty to one byte short of a block, over several blocks of output.
template <class Xof> void check_four_way_streams() {
  constexpr std::size_t BLOCKS = 3;
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{34},
                                   std::size_t{Xof::RATE - 1}}) {
    SCOPED_TRACE(length);
    // Each stream its own input, so that a mixed-up lane shows.
    std::array<Bytes, 4> inputs;
    std::array<const std::uint8_t*, 4> input_pointers{};
    for (std::size_t j = 0; j < 4; ++j) {
      inputs[j] = counting_bytes(length);
      for (std::uint8_t& byte : inputs[j]) {
        byte = static_cast<std::uint8_t>(byte * 7 + j);
      }
      input_pointers[j] = inputs[j].data();
    }
    detail::KeccakSpongeX4 four(Xof::RATE, 0x1f, input_pointers.data(), length);
    std::array<Bytes, 4> got;
    std::array<std::uint8_t*, 4> outputs{};
    for (std::size_t j = 0; j < 4; ++j) {
      got[j].resize(BLOCKS * Xof::RATE);
      outputs[j] = got[j].data();
    }
    // The first block alone, then the others together: one stream either way.
    four.squeeze_blocks(outputs.data(), 1);
    for (std::uint8_t*& out : outputs) {
      out += Xof::RATE;
    }
    four.squeeze_blocks(outputs.data(), BLOCKS - 1);
    for (std::size_t j = 0; j < 4; ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(got[j], squeeze_once<Xof>(inputs[j], BLOCKS * Xof::RATE));
    }
  }
}

TEST(KeccakX4, EachStreamEqualsASingleSponge) {
  for (const bool scalar : {false, true}) {
    SCOPED_TRACE(scalar ? "scalar" : "widest");
    std::optional<detail::ForcedPortableForms> forced;
    if (scalar) {
      forced.emplace();
    }
    EXPECT_EQ(detail::avx2_forms_allowed(), !scalar && __builtin_cpu_supports("avx2"));
    {
      SCOPED_TRACE("shake128");
      check_four_way_streams<Shake128>();
    }
    {
      SCOPED_TRACE("shake256");
      check_four_way_streams<Shake256>();
    }
  }
}

// Each vector form of the four-way permutation gives, in every one of its four states, what
// the single permutation gives: on the all-zero state, the all-ones one, and states whose
// four lanes differ, so that a mixed-up lane or a wrong rotation shows.
TEST(KeccakX4, EveryVectorPermutationEqualsFourSingleOnes) {
  struct Form {
    const char* name;
    bool available;
    void (*permute)(std::uint64_t*);
  };
  const Form forms[] = {
      {"avx2", detail::cpu_has_avx2(), detail::keccak_f1600_x4_avx2},
      {"avx512vl", detail::cpu_has_avx512vl(), detail::keccak_f1600_x4_avx512vl},
  };
  std::uint64_t seed = 0x0123'4567'89ab'cdefu;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed;
  };
  std::vector<std::array<std::uint64_t, detail::KECCAK_X4_WORDS>> states(4);
  states[1].fill(~std::uint64_t{0});
  for (std::size_t s = 2; s < states.size(); ++s) {
    for (std::uint64_t& word : states[s]) {
      word = next();
    }
  }
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    if (!form.available) {
      continue;
    }
    for (std::size_t s = 0; s < states.size(); ++s) {
      SCOPED_TRACE(s);
      std::array<std::uint64_t, detail::KECCAK_X4_WORDS> got = states[s];
      // Twice, so that a second run from a permuted state is checked too.
      form.permute(got.data());
      form.permute(got.data());
      for (std::size_t j = 0; j < 4; ++j) {
        std::array<std::uint64_t, 25> one{};
        for (std::size_t i = 0; i < one.size(); ++i) {
          one[i] = states[s][4 * i + j];
        }
        detail::keccak_f1600(one);
        detail::keccak_f1600(one);
        for (std::size_t i = 0; i < one.size(); ++i) {
          ASSERT_EQ(got[4 * i + j], one[i]) << "state " << j << ", lane " << i;
        }
      }
    }
  }
}

// The one-way permutation built for BMI gives what the portable one gives, from the
// all-zero state, the all-ones one and a random one, twice over.
TEST(Keccak, BmiPermutationEqualsThePortableOne) {
  if (!detail::cpu_has_bmi2()) {
    GTEST_SKIP() << "this processor has no BMI2";
  }
  std::uint64_t seed = 0xfedc'ba98'7654'3210u;
  std::array<std::uint64_t, 25> random{};
  for (std::uint64_t& word : random) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    word = seed;
  }
  std::array<std::uint64_t, 25> ones{};
  ones.fill(~std::uint64_t{0});
  for (const auto& start : {std::array<std::uint64_t, 25>{}, ones, random}) {
    std::array<std::uint64_t, 25> expected = start;
    {
      detail::ForcedPortableForms portable;
      detail::keccak_f1600(expected);
      detail::keccak_f1600(expected);
    }
    std::array<std::uint64_t, 25> got = start;
    detail::keccak_f1600_bmi(got.data());
    detail::keccak_f1600_bmi(got.data());
    EXPECT_EQ(got, expected);
  }
}

} // namespace
} // namespace quorvel::crypto
