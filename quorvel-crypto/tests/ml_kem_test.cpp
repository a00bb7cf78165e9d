/*
 * Tests ML-KEM-768 at two levels: the public key generation, encapsulation and decapsulation
 * calls, and the sampling, transform, reduction and encoding steps beneath them. Expected values
 * come from text files, where named hex values are looked up by name and occurrence, and from
 * digests over long deterministic runs. Results are compared as hex strings, so a mismatch prints
 * readable bytes. Suites that take a Form run twice, with a guard in the fixture choosing the
 * implementation before the test body starts. The remaining tests check properties instead:
 * agreement of secrets, implicit rejection, refusal of malformed input and numeric bounds.
 */
#include "quorvel/crypto/ml_kem.h"

#include "cpu_features.h"
#include "ml_kem_pke.h"
#include "ml_kem_poly.h"
#include "quorvel/crypto/sha3.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::crypto {
namespace {

using base::Bytes;
using base::ByteView;
using base::to_hex;
namespace kem = detail::ml_kem;

std::string vector_path(std::string_view name) {
  return std::string(QUORVEL_SOURCE_DIR) + "/quorvel-crypto/tests/vectors/" + std::string(name);
}

// The "name = value" lines of a known-answer file, in order (some names repeat, and some
// contain " = " themselves, so the value starts after the last one).
std::vector<std::pair<std::string, std::string>> read_assignments(std::string_view name) {
  std::ifstream in(vector_path(name));
  // An ASSERT cannot be used in a function that returns a value, so a file that does not open is
  // reported here and yields an empty list. Each later lookup then reports its own missing name.
  EXPECT_TRUE(in) << "cannot open " << vector_path(name);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    // For example, "dkPKE = NTT(s) = 0a1b" splits into the name "dkPKE = NTT(s)" and the value
    // "0a1b". Splitting at the first separator would leave "NTT(s) = 0a1b" as the value, which is
    // not hex.
    const std::size_t equals = line.rfind(" = ");
    if (equals != std::string::npos) {
      out.emplace_back(line.substr(0, equals), line.substr(equals + 3));
    }
  }
  return out;
}

// The hex value of the `occurrence`-th line called `name`.
Bytes value_of(const std::vector<std::pair<std::string, std::string>>& lines, std::string_view name,
               int occurrence = 0) {
  for (const auto& [key, value] : lines) {
    // The counter drops only on lines whose name matches, because && skips the decrement
    // otherwise. With occurrence 1, the first match lowers it to 0 and the second match is
    // returned.
    if (key == name && occurrence-- == 0) {
      auto bytes = base::from_hex(value);
      EXPECT_TRUE(bytes.has_value()) << name << " is not hex";
      return bytes.value_or(Bytes{});
    }
  }
  ADD_FAILURE() << "no value " << name;
  return {};
}

// The span borrows the storage of bytes, so the buffer must outlive every use of the result. The
// fixed extent lets the length be part of the type the callee takes.
template <std::size_t N> std::span<const std::uint8_t, N> fixed(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

// Twelve-bit fields cannot hold negative numbers, so comparing encodings compares residues modulo
// q. A noise coefficient of -1 has to appear as q - 1, whichever representative the polynomial
// holds.
std::string hex_of(const kem::PolyVector& v) {
  std::array<std::uint8_t, kem::VECTOR_BYTES> bytes{};
  kem::encode12(v, bytes);
  return to_hex(bytes);
}

std::string hex_of(const kem::Poly& p) {
  std::array<std::uint8_t, kem::POLY_BYTES> bytes{};
  kem::encode12(p, bytes);
  return to_hex(bytes);
}

// Rows are joined in order without a separator, so the text tells a matrix from its transpose.
std::string hex_of(const kem::Matrix& a) {
  std::string out;
  for (const kem::PolyVector& row : a) {
    out += hex_of(row);
  }
  return out;
}

// The known-answer tests run on each form of the code: the widest this CPU has (AVX2
// transforms, four-way Keccak on AVX2), and the portable one forced (portable transforms,
// four scalar permutations).
enum class Form { Widest, Portable };

// GoogleTest puts this text into the test name, so each value needs a distinct name made of
// letters, digits or underscores.
std::string form_test_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::Widest ? "Widest" : "Portable";
}

// Forces the portable form while it lives, when asked to.
class FormGuard {
public:
  // Widest leaves the optional empty, so nothing is forced and the normal choice for this CPU
  // stands.
  explicit FormGuard(Form form) {
    if (form == Form::Portable) {
      portable_.emplace();
    }
  }

private:
  std::optional<detail::ForcedPortableForms> portable_;
};

class MlKem768KnownAnswers : public ::testing::TestWithParam<Form> {
private:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() is valid in this
  // initializer. As a member, the guard covers the whole test body and ends with the fixture,
  // which keeps one test's form from leaking into the next.
  FormGuard form_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Forms, MlKem768KnownAnswers,
                         ::testing::Values(Form::Widest, Form::Portable), form_test_name);

// The intermediate-value file expands d with G(d), without the rank byte that FIPS 203 adds
// (G(d || 3)); everything after that expansion is the same. So K-PKE key generation starts
// here from the file's rho and sigma, and the KEM is checked on the file's keys.
TEST_P(MlKem768KnownAnswers, MatchesThePublishedIntermediateValues) {
  const auto lines = read_assignments("mlkem768-intermediate.txt");
  // Values go to bytes and back, so both sides of each comparison are text written by to_hex.
  const auto hex = [&](std::string_view name, int occurrence = 0) {
    return to_hex(value_of(lines, name, occurrence));
  };
  const Bytes rho_bytes = value_of(lines, "ρ");
  const Bytes sigma_bytes = value_of(lines, "σ");
  const kem::Seed rho = fixed<32>(rho_bytes);
  const kem::Seed sigma = fixed<32>(sigma_bytes);
  const Bytes ek = value_of(lines, "ek");
  const Bytes dk = value_of(lines, "dk");
  const Bytes m = value_of(lines, "m");
  const Bytes c = value_of(lines, "c");

  // K-PKE key generation, step by step.
  EXPECT_EQ(hex_of(kem::expand_matrix(rho, kem::MatrixOrder::Normal)), hex("A"));
  EXPECT_EQ(hex_of(kem::expand_matrix(rho, kem::MatrixOrder::Transposed)), hex("A^T"));
  // The second argument is the first nonce, and each polynomial of the vector uses the next one.
  // With K = 3, s takes nonces 0 to 2 and e takes 3 to 5. Overlapping ranges under one sigma would
  // make secret and noise polynomials equal.
  kem::PolyVector s = kem::sample_cbd2_vector(sigma, 0);
  kem::PolyVector e = kem::sample_cbd2_vector(sigma, kem::K);
  EXPECT_EQ(hex_of(s), hex("s"));
  EXPECT_EQ(hex_of(e), hex("e"));
  for (std::size_t i = 0; i < kem::K; ++i) {
    kem::ntt(s[i]);
    kem::ntt(e[i]);
  }
  EXPECT_EQ(hex_of(s), hex("dkPKE = NTT(s)"));
  EXPECT_EQ(hex_of(e), hex("NTT(e)"));
  std::array<std::uint8_t, kem::ENCRYPTION_KEY_BYTES> encryption_key{};
  std::array<std::uint8_t, kem::DECRYPTION_KEY_BYTES> decryption_key{};
  kem::pke_generate(rho, sigma, encryption_key, decryption_key);
  // An encryption key is the encoded t, in the transform domain, followed by rho, so its first
  // VECTOR_BYTES are compared with t alone before the whole key is checked.
  EXPECT_EQ(to_hex(std::span(encryption_key).first<kem::VECTOR_BYTES>()), hex("t"));
  EXPECT_EQ(to_hex(encryption_key), hex("ek"));
  // The K-PKE decryption key is nothing more than the encoded transform of s, so it must equal the
  // value already matched step by step above.
  EXPECT_EQ(to_hex(decryption_key), hex("dkPKE = NTT(s)"));
  EXPECT_EQ(to_hex(sha3_256(ek)), hex("H(ek)"));

  // Encryption: the randomness r and the noise drawn from it.
  const Bytes r_bytes = value_of(lines, "r", 0);
  const kem::Seed r = fixed<32>(r_bytes);
  kem::PolyVector r_vector = kem::sample_cbd2_vector(r, 0);
  // The file uses the name r twice: first for the 32-byte randomness, then for the noise vector
  // drawn from it, hence occurrence 1 here.
  EXPECT_EQ(hex_of(r_vector), hex("r", 1));
  for (kem::Poly& p : r_vector) {
    kem::ntt(p);
  }
  EXPECT_EQ(hex_of(r_vector), hex("NTT(r)"));
  EXPECT_EQ(hex_of(kem::sample_cbd2_vector(r, kem::K)), hex("e1"));
  // e2 is a single polynomial and takes the nonce after those of r and e1: 2 * 3 = 6, following 0
  // to 2 and 3 to 5.
  EXPECT_EQ(hex_of(kem::sample_cbd2(r, 2 * kem::K)), hex("e2"));
  EXPECT_EQ(hex_of(kem::decode_decompress_message(fixed<32>(m))), hex("μ"));
  std::array<std::uint8_t, kem::CIPHERTEXT_BYTES> ciphertext{};
  kem::pke_encrypt(fixed<kem::ENCRYPTION_KEY_BYTES>(ek), fixed<32>(m), r, ciphertext);
  // The ciphertext is the compressed u followed by the compressed v: 3 * 320 = 960 bytes for c1,
  // then 128 bytes for c2. Checking the halves apart shows which one went wrong.
  EXPECT_EQ(to_hex(std::span(ciphertext).first<kem::CIPHERTEXT_U_BYTES>()), hex("c1"));
  EXPECT_EQ(to_hex(std::span(ciphertext).last<kem::POLY_DV_BYTES>()), hex("c2"));

  // Decryption's view of the ciphertext.
  kem::PolyVector u{};
  for (std::size_t i = 0; i < kem::K; ++i) {
    // Polynomial i starts at i * POLY_DU_BYTES, so i = 1 covers bytes 320 to 639. The final
    // first<> turns the run-time subspan into one of fixed extent.
    u[i] = kem::decode_decompress_du(
        std::span(ciphertext).subspan(i * kem::POLY_DU_BYTES).first<kem::POLY_DU_BYTES>());
  }
  EXPECT_EQ(hex_of(u), hex("uᵈ"));
  for (kem::Poly& p : u) {
    kem::ntt(p);
  }
  EXPECT_EQ(hex_of(u), hex("NTT(uᵈ)"));
  EXPECT_EQ(hex_of(kem::decode_decompress_dv(std::span(ciphertext).last<kem::POLY_DV_BYTES>())),
            hex("vᵈ"));
  std::array<std::uint8_t, kem::MESSAGE_BYTES> decrypted{};
  // The KEM key dk holds the K-PKE key, the encapsulation key, its hash and z, in that order, so
  // only its leading part goes to K-PKE decryption.
  kem::pke_decrypt(std::span(dk).first<kem::DECRYPTION_KEY_BYTES>(),
                   fixed<kem::CIPHERTEXT_BYTES>(c), decrypted);
  EXPECT_EQ(to_hex(decrypted), hex("m"));

  // The KEM on the file's keys.
  auto encapsulation = ml_kem_768_encapsulate_with(ek, fixed<32>(m));
  // ASSERT rather than EXPECT, because the lines below read the value and must not run when there
  // is none.
  ASSERT_TRUE(encapsulation.has_value()) << encapsulation.error().chain_text();
  EXPECT_EQ(to_hex(encapsulation->ciphertext), hex("c"));
  EXPECT_EQ(to_hex(encapsulation->shared_secret.view()), hex("K"));
  auto shared = ml_kem_768_decapsulate(dk, c);
  ASSERT_TRUE(shared.has_value()) << shared.error().chain_text();
  EXPECT_EQ(to_hex(shared->view()), hex("K"));
}

// Deterministic randomness: SHAKE128 of the empty string, read in order.
class StreamGenerator {
public:
  // Squeezing advances the sponge, so each call returns the bytes after those of the previous
  // call. The order and sizes of the calls therefore decide what every caller gets.
  template <std::size_t N> std::array<std::uint8_t, N> next() {
    std::array<std::uint8_t, N> out{};
    xof_.squeeze(out);
    return out;
  }

private:
  Shake128 xof_;
};

// Runs `iterations` rounds of key generation, encapsulation and two decapsulations (one of
// a random ciphertext) on seeds from the generator and returns SHAKE128 of every output.
std::string accumulated_digest(int iterations) {
  // Both sponges are local, so each run starts at the beginning of the stream and its digest
  // depends on the iteration count alone.
  StreamGenerator generator;
  Shake128 accumulator;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    // The draw order d, z, m, ciphertext is part of the expected digests. One iteration takes 3 *
    // 32 + 1088 = 1184 bytes, and swapping or dropping a draw would change the inputs that follow.
    const auto d = generator.next<32>();
    const auto z = generator.next<32>();
    const auto m = generator.next<32>();
    const auto bad_ciphertext = generator.next<ML_KEM_768_CIPHERTEXT_BYTES>();

    const MlKem768KeyPair pair = ml_kem_768_key_pair_from_seed(d, z);
    auto encapsulation = ml_kem_768_encapsulate_with(pair.encapsulation_key, m);
    // Decapsulation runs only if there is a ciphertext to read. Otherwise an error takes its
    // place, so the single check below covers both failures.
    auto shared = encapsulation ? ml_kem_768_decapsulate(pair.decapsulation_key.view(),
                                                         encapsulation->ciphertext)
                                : base::Error("no encapsulation");
    // A random ciphertext of the right length gives a secret, not an error. Absorbing that secret
    // below brings the rejection path under the digest too.
    auto rejected = ml_kem_768_decapsulate(pair.decapsulation_key.view(), bad_ciphertext);
    if (!encapsulation || !shared || !rejected || !(*shared == encapsulation->shared_secret)) {
      ADD_FAILURE() << "iteration " << iteration << " did not agree on a secret";
      // An empty string cannot equal a 64-digit digest, so the caller's comparison fails as well.
      return {};
    }
    // The absorb order is also fixed by the expected digests: both keys, the ciphertext, the
    // agreed secret, then the rejection secret.
    accumulator.absorb(pair.encapsulation_key);
    accumulator.absorb(pair.decapsulation_key.view());
    accumulator.absorb(encapsulation->ciphertext);
    accumulator.absorb(encapsulation->shared_secret.view());
    accumulator.absorb(rejected->view());
  }
  std::array<std::uint8_t, 32> digest{};
  accumulator.squeeze(digest);
  return to_hex(digest);
}

TEST_P(MlKem768KnownAnswers, AccumulatedTenThousandIterationsMatch) {
  StreamGenerator generator;
  // Checks the start of the random stream first, so a SHAKE128 fault stops the test here instead
  // of appearing as an unexplained digest mismatch after ten thousand rounds. This generator is
  // separate from the one inside accumulated_digest and takes nothing from it.
  ASSERT_EQ(to_hex(generator.next<16>()), "7f9c2ba4e88f827d616045507605853e");
  EXPECT_EQ(accumulated_digest(10000),
            "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

// About a quarter of an hour; run by hand with --gtest_also_run_disabled_tests.
TEST(MlKem768, DISABLED_AccumulatedMillionIterationsMatch) {
  EXPECT_EQ(accumulated_digest(1000000),
            "3b108396a277f2952ff3243a985c9709bcb95788c39b7b36a2c4e19d1a41e51e");
}

// The lines of a gzip'd text file.
std::vector<std::string> read_gzip_lines(std::string_view name) {
  std::vector<std::string> lines;
  gzFile file = gzopen(vector_path(name).c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << vector_path(name);
    return lines;
  }
  std::string text;
  std::array<char, 65536> buffer{};
  int got = 0;
  // A chunk may end in the middle of a line, so everything is gathered before the text is split.
  while ((got = gzread(file, buffer.data(), buffer.size())) > 0) {
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // gzread returns 0 at the end of the data and -1 on an error, and both end the loop. Only this
  // check tells a complete file from a damaged one.
  EXPECT_EQ(got, 0) << "reading " << name;
  gzclose(file);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are dropped so that they do not disturb the count of keys the caller checks.
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(MlKem768, EncapsulationRefusesKeysWithACoefficientOutOfRange) {
  const std::vector<std::string> keys = read_gzip_lines("mlkem768-modulus.txt.gz");
  // Pins the number of keys, so a shortened or unreadable file cannot pass by looping over fewer
  // cases.
  ASSERT_EQ(keys.size(), 780u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    auto key = base::from_hex(keys[i]);
    ASSERT_TRUE(key.has_value());
    // A key of the wrong length would also be refused as InvalidData. Checking the length first
    // makes sure the refusal comes from the coefficients.
    ASSERT_EQ(key->size(), ML_KEM_768_ENCAPSULATION_KEY_BYTES);
    auto encapsulation = ml_kem_768_encapsulate(*key);
    ASSERT_FALSE(encapsulation.has_value());
    EXPECT_EQ(encapsulation.error().kind(), base::ErrorKind::InvalidData);
  }
}

// Each case's ciphertext is rejected, yet a comparison that stopped at the first zero byte
// would have accepted it: the implicit-rejection secret shows the whole ciphertext was compared.
TEST_P(MlKem768KnownAnswers, DecapsulationComparesTheWholeCiphertext) {
  const auto lines = read_assignments("mlkem768-strcmp.txt");
  ASSERT_EQ(lines.size() % 3, 0u);
  // Zero lines would satisfy the check on multiples of three, and the loop would then test
  // nothing.
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    SCOPED_TRACE(i / 3);
    // Each case is three consecutive lines. Checking the names stops the test at a misplaced line
    // rather than pairing a key with another case's ciphertext.
    ASSERT_EQ(lines[i].first, "dk");
    ASSERT_EQ(lines[i + 1].first, "c");
    ASSERT_EQ(lines[i + 2].first, "K");
    auto dk = base::from_hex(lines[i].second);
    auto c = base::from_hex(lines[i + 1].second);
    ASSERT_TRUE(dk.has_value() && c.has_value());
    auto shared = ml_kem_768_decapsulate(*dk, *c);
    ASSERT_TRUE(shared.has_value()) << shared.error().chain_text();
    EXPECT_EQ(to_hex(shared->view()), lines[i + 2].second);
  }
}

// A key whose matrix sampling needs more SHAKE128 output than the first three blocks. Like
// the intermediate-value file, this one expands d with G(d) alone, so the keys are made from
// that expansion.
TEST_P(MlKem768KnownAnswers, KeysWhoseMatrixNeedsExtraSamplingBlocksMatch) {
  const auto lines = read_assignments("mlkem768-unluckysample.txt");
  // The 64-byte hash is split below: the first 32 bytes are rho, the matrix seed, and the last 32
  // are sigma, the noise seed.
  const std::array<std::uint8_t, 64> rho_sigma = sha3_512(value_of(lines, "d"));
  const Bytes ek = value_of(lines, "ek");
  const Bytes dk = value_of(lines, "dk");
  const Bytes m = value_of(lines, "m");
  const Bytes c = value_of(lines, "c");

  std::array<std::uint8_t, kem::ENCRYPTION_KEY_BYTES> encryption_key{};
  std::array<std::uint8_t, kem::DECRYPTION_KEY_BYTES> decryption_key{};
  kem::pke_generate(std::span(rho_sigma).first<32>(), std::span(rho_sigma).last<32>(),
                    encryption_key, decryption_key);
  EXPECT_EQ(to_hex(encryption_key), to_hex(ek));
  EXPECT_EQ(to_hex(decryption_key), to_hex(std::span(dk).first<kem::DECRYPTION_KEY_BYTES>()));
  // pke_generate knows nothing of z, so the file's dk is checked directly: z must be its last 32
  // bytes for decapsulation to find it there.
  EXPECT_EQ(to_hex(std::span(dk).last<32>()), to_hex(value_of(lines, "z")));

  auto encapsulation = ml_kem_768_encapsulate_with(ek, fixed<32>(m));
  ASSERT_TRUE(encapsulation.has_value()) << encapsulation.error().chain_text();
  EXPECT_EQ(to_hex(encapsulation->ciphertext), to_hex(c));
  EXPECT_EQ(to_hex(encapsulation->shared_secret.view()), to_hex(value_of(lines, "K")));
  auto shared = ml_kem_768_decapsulate(dk, c);
  ASSERT_TRUE(shared.has_value()) << shared.error().chain_text();
  EXPECT_EQ(to_hex(shared->view()), to_hex(value_of(lines, "K")));
}

TEST(MlKem768, FreshKeysAgreeOnASharedSecret) {
  const MlKem768KeyPair alice = ml_kem_768_generate_key_pair();
  const MlKem768KeyPair bob = ml_kem_768_generate_key_pair();
  EXPECT_NE(to_hex(alice.encapsulation_key), to_hex(bob.encapsulation_key));

  auto first = ml_kem_768_encapsulate(alice.encapsulation_key);
  // A second encapsulation to the same key must draw new randomness, so both its ciphertext and
  // its secret have to differ from the first.
  auto second = ml_kem_768_encapsulate(alice.encapsulation_key);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(to_hex(first->ciphertext), to_hex(second->ciphertext));
  EXPECT_FALSE(first->shared_secret == second->shared_secret);

  auto shared = ml_kem_768_decapsulate(alice.decapsulation_key.view(), first->ciphertext);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, first->shared_secret);
  // Bob's key decapsulates Alice's ciphertext to an unrelated secret, without an error.
  auto wrong_key = ml_kem_768_decapsulate(bob.decapsulation_key.view(), first->ciphertext);
  ASSERT_TRUE(wrong_key.has_value());
  EXPECT_FALSE(*wrong_key == first->shared_secret);
}

TEST(MlKem768, AlteredCiphertextsGetTheRejectionSecretOfTheKey) {
  std::array<std::uint8_t, 32> d{};
  std::array<std::uint8_t, 32> z{};
  std::array<std::uint8_t, 32> m{};
  d.fill(1);
  z.fill(2);
  m.fill(3);
  const MlKem768KeyPair pair = ml_kem_768_key_pair_from_seed(d, z);
  auto encapsulation = ml_kem_768_encapsulate_with(pair.encapsulation_key, m);
  ASSERT_TRUE(encapsulation.has_value());

  // The same key with another z: z must matter only to rejected ciphertexts.
  Bytes other_z(pair.decapsulation_key.view().begin(), pair.decapsulation_key.view().end());
  // z fills the last 32 bytes of the key, after the stored hash, so this flip changes z alone and
  // the key still passes its hash check.
  other_z.back() ^= 1;

  struct Case {
    std::string_view name;
    std::size_t byte;
    std::uint8_t flip;
  };
  // The cases sit at the edges of both halves: bytes 0 and 959 for u, 960 and 1087 for v. A
  // comparison that left out either end or either half would accept one of them.
  const Case cases[] = {
      {"first byte of u", 0, 0x01},
      {"last byte of u", kem::K * kem::POLY_DU_BYTES - 1, 0x80},
      {"first byte of v", kem::K * kem::POLY_DU_BYTES, 0x10},
      {"last byte", ML_KEM_768_CIPHERTEXT_BYTES - 1, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto altered = encapsulation->ciphertext;
    altered[c.byte] ^= c.flip;
    auto rejected = ml_kem_768_decapsulate(pair.decapsulation_key.view(), altered);
    auto again = ml_kem_768_decapsulate(pair.decapsulation_key.view(), altered);
    auto with_other_z = ml_kem_768_decapsulate(other_z, altered);
    ASSERT_TRUE(rejected.has_value() && again.has_value() && with_other_z.has_value());
    // Three properties of implicit rejection follow: the secret differs from the real one, repeats
    // for the same key and ciphertext, and changes with z.
    EXPECT_FALSE(*rejected == encapsulation->shared_secret);
    EXPECT_EQ(*rejected, *again);
    EXPECT_FALSE(*rejected == *with_other_z);
  }
  // With the unaltered ciphertext the changed z has no effect, which shows that it enters the
  // result only on rejection.
  auto accepted = ml_kem_768_decapsulate(other_z, encapsulation->ciphertext);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, encapsulation->shared_secret);
}

TEST(MlKem768, MalformedInputsAreInvalidData) {
  const MlKem768KeyPair pair = ml_kem_768_generate_key_pair();
  auto encapsulation = ml_kem_768_encapsulate(pair.encapsulation_key);
  ASSERT_TRUE(encapsulation.has_value());
  const Bytes ek(pair.encapsulation_key.begin(), pair.encapsulation_key.end());
  const Bytes dk(pair.decapsulation_key.view().begin(), pair.decapsulation_key.view().end());
  const Bytes c(encapsulation->ciphertext.begin(), encapsulation->ciphertext.end());
  // The argument is taken by value, so the original stays intact. Shrinking cuts bytes from the
  // end and growing appends zeros.
  const auto resized = [](Bytes bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
  };
  // The stored encapsulation key altered without its hash, in t_hat and in rho.
  Bytes dk_bad_t = dk;
  // VECTOR_BYTES skips the K-PKE key, so the stored encapsulation key begins at byte 1152. Offset
  // 5 lies in its t_hat, its last byte (2335) belongs to rho, and the hash starts right after it,
  // at 2336.
  dk_bad_t[kem::VECTOR_BYTES + 5] ^= 1;
  Bytes dk_bad_rho = dk;
  dk_bad_rho[kem::VECTOR_BYTES + ML_KEM_768_ENCAPSULATION_KEY_BYTES - 1] ^= 1;
  Bytes dk_bad_hash = dk;
  dk_bad_hash[kem::VECTOR_BYTES + ML_KEM_768_ENCAPSULATION_KEY_BYTES] ^= 1;

  struct EncapsulateCase {
    std::string_view name;
    Bytes key;
  };
  const EncapsulateCase encapsulate_cases[] = {
      {"empty key", {}},
      {"key one byte short", resized(ek, ek.size() - 1)},
      {"key one byte long", resized(ek, ek.size() + 1)},
  };
  for (const EncapsulateCase& e : encapsulate_cases) {
    SCOPED_TRACE(e.name);
    std::array<std::uint8_t, 32> m{};
    auto with = ml_kem_768_encapsulate_with(e.key, m);
    // Both entry points are tried, since the one that draws its own randomness must refuse the
    // same keys as the one that is given m.
    auto fresh = ml_kem_768_encapsulate(e.key);
    ASSERT_FALSE(with.has_value() || fresh.has_value());
    EXPECT_EQ(with.error().kind(), base::ErrorKind::InvalidData);
    EXPECT_EQ(fresh.error().kind(), base::ErrorKind::InvalidData);
  }

  struct DecapsulateCase {
    std::string_view name;
    Bytes key;
    Bytes ciphertext;
  };
  // Each case has one defect and is otherwise valid, so the error can be traced to it. An altered
  // ciphertext of the right length is absent because it gives a rejection secret, not an error.
  const DecapsulateCase decapsulate_cases[] = {
      {"key one byte short", resized(dk, dk.size() - 1), c},
      {"key one byte long", resized(dk, dk.size() + 1), c},
      {"ciphertext one byte short", dk, resized(c, c.size() - 1)},
      {"ciphertext one byte long", dk, resized(c, c.size() + 1)},
      {"empty ciphertext", dk, {}},
      {"stored encapsulation key altered", dk_bad_t, c},
      {"stored matrix seed altered", dk_bad_rho, c},
      {"stored key hash altered", dk_bad_hash, c},
  };
  for (const DecapsulateCase& e : decapsulate_cases) {
    SCOPED_TRACE(e.name);
    auto shared = ml_kem_768_decapsulate(e.key, e.ciphertext);
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().kind(), base::ErrorKind::InvalidData);
  }
}

// Schoolbook multiplication in Z_q[X]/(X^256 + 1), the product the transform must give.
std::array<std::int32_t, kem::N> negacyclic_product(const kem::Poly& a, const kem::Poly& b) {
  std::array<std::int32_t, kem::N> out{};
  for (std::size_t i = 0; i < kem::N; ++i) {
    for (std::size_t j = 0; j < kem::N; ++j) {
      // Inputs may be negative and % keeps the sign, so term and the sums lie between -q and q
      // rather than in 0 to q - 1. Callers therefore compare through mod_q.
      const std::int32_t term = a.coeffs[i] * b.coeffs[j] % kem::Q;
      const std::size_t at = (i + j) % kem::N;
      // X^256 equals -1, so a product that passes the top degree wraps round with its sign
      // changed. For i = 200 and j = 100 the term belongs to X^300 = -X^44, so q - term is added
      // at index 44.
      out[at] = (out[at] + (i + j < kem::N ? term : kem::Q - term)) % kem::Q;
    }
  }
  return out;
}

std::int32_t mod_q(std::int32_t x) {
  // The remainder in C++ takes the sign of x, so -1 % q is -1. Adding q gives q - 1, and the
  // second remainder brings non-negative inputs back below q, as 5 + q becomes 5.
  return ((x % kem::Q) + kem::Q) % kem::Q;
}

class MlKemTransforms : public ::testing::TestWithParam<Form> {
private:
  FormGuard form_{GetParam()};
};

// Two polynomials with coefficients drawn from the whole range the transforms take, ±(q-1).
std::pair<kem::Poly, kem::Poly> random_polys(std::mt19937& random) {
  std::uniform_int_distribution<int> coefficient(-(kem::Q - 1), kem::Q - 1);
  std::pair<kem::Poly, kem::Poly> polys{};
  for (std::size_t i = 0; i < kem::N; ++i) {
    polys.first.coeffs[i] = static_cast<std::int16_t>(coefficient(random));
    polys.second.coeffs[i] = static_cast<std::int16_t>(coefficient(random));
  }
  return polys;
}

INSTANTIATE_TEST_SUITE_P(Forms, MlKemTransforms, ::testing::Values(Form::Widest, Form::Portable),
                         form_test_name);

TEST_P(MlKemTransforms, TransformMultiplicationIsNegacyclicMultiplication) {
  // The fixed seed repeats the same polynomials on each run, so a failing round can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [a, b] = random_polys(random);
    if (round == 0) {
      // Extremes: every coefficient at -(q-1) and q-1.
      a.coeffs.fill(-(kem::Q - 1));
      b.coeffs.fill(kem::Q - 1);
    }
    const auto want = negacyclic_product(a, b);
    // The transforms work in place, so they run on copies and a stays available for the round trip
    // below.
    kem::Poly a_hat = a;
    kem::Poly b_hat = b;
    kem::ntt(a_hat);
    kem::ntt(b_hat);
    kem::Poly product{};
    // No correction is needed after these steps: the factor 2^-16 left by the Montgomery
    // multiplication cancels the 2^16 that inverse_ntt brings in.
    kem::multiply_ntts(product, a_hat, b_hat);
    kem::inverse_ntt(product);
    for (std::size_t i = 0; i < kem::N; ++i) {
      ASSERT_LT(std::abs(product.coeffs[i]), kem::Q) << "coefficient " << i;
      ASSERT_EQ(mod_q(product.coeffs[i]), mod_q(want[i])) << "coefficient " << i;
    }
    // The inverse undoes the forward transform, up to its factor 2^16.
    kem::Poly back = a;
    kem::ntt(back);
    kem::inverse_ntt(back);
    for (std::size_t i = 0; i < kem::N; ++i) {
      // montgomery_reduce multiplies by 2^-16 modulo q, which removes the extra factor. A
      // coefficient 5 comes back as 5 * 2^16 and reduces to 5.
      ASSERT_EQ(mod_q(kem::montgomery_reduce(back.coeffs[i])), mod_q(a.coeffs[i])) << i;
    }
  }
}

TEST(MlKemArithmetic, Avx2AndPortableTransformsAgreeExactly) {
  // The test calls the AVX2 functions directly, without the usual choice by CPU, so it must not go
  // on where those instructions do not exist.
  if (!kem::avx2::is_available()) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  std::mt19937 random(13);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto [a, b] = random_polys(random);
    // Extremes of the inputs' range, where the lazy reductions come closest to overflowing.
    if (round == 0) {
      a.coeffs.fill(kem::Q - 1);
      b.coeffs.fill(-(kem::Q - 1));
    } else if (round == 1) {
      for (std::size_t i = 0; i < kem::N; ++i) {
        // Alternating signs make differences of neighbouring coefficients as large as possible,
        // while the equal values of round 0 do the same for sums.
        a.coeffs[i] = static_cast<std::int16_t>(i % 2 == 0 ? kem::Q - 1 : -(kem::Q - 1));
      }
      b = a;
    }
    kem::Poly forward_portable = a;
    kem::Poly forward_avx2 = a;
    kem::portable::ntt(forward_portable);
    kem::avx2::ntt(forward_avx2);
    // Coefficients are compared as stored, not modulo q, so both forms must pick the same
    // representative and not merely the same residue.
    ASSERT_EQ(forward_avx2.coeffs, forward_portable.coeffs);

    kem::Poly product_portable{};
    kem::Poly product_avx2{};
    // Both forms get the same inputs, so a mismatch here comes from the multiplication itself. b
    // goes in untransformed because any polynomial within the range will do for comparing the two.
    kem::portable::multiply_ntts(product_portable, forward_portable, b);
    kem::avx2::multiply_ntts(product_avx2, forward_portable, b);
    ASSERT_EQ(product_avx2.coeffs, product_portable.coeffs);

    kem::Poly inverse_portable = b;
    kem::Poly inverse_avx2 = b;
    kem::portable::inverse_ntt(inverse_portable);
    kem::avx2::inverse_ntt(inverse_avx2);
    ASSERT_EQ(inverse_avx2.coeffs, inverse_portable.coeffs);
  }
}

TEST(MlKemArithmetic, ReductionsGiveTheResidueInTheirRanges) {
  // Covers every 16-bit input. The counter is wider than that because an int16_t could never
  // exceed 32767 and the loop would not end.
  for (std::int32_t a = -32768; a <= 32767; ++a) {
    const std::int16_t r = kem::barrett_reduce(static_cast<std::int16_t>(a));
    // The result must be the residue nearest zero, within ±1664. For example, 1665 has to give
    // 1665 - 3329 = -1664.
    ASSERT_LE(std::abs(r), (kem::Q - 1) / 2) << a;
    ASSERT_EQ(mod_q(r), mod_q(a)) << a;
  }
  // 2^16 * 169 = 1 mod q, so montgomery_reduce(a) * 2^16 = a.
  const std::int32_t samples[] = {0,        1, -1, kem::Q * 32767, -kem::Q * 32767, 123456789 / 2,
                                  -98765432};
  for (const std::int32_t a : samples) {
    const std::int16_t r = kem::montgomery_reduce(a);
    ASSERT_LT(std::abs(r), kem::Q) << a;
    // Multiplying back by 2^16 checks the result without a modular inverse. For a = 1 the result
    // is 169 modulo q, and 169 * 65536 = 11075584 = 3327 * 3329 + 1, which leaves 1 again.
    ASSERT_EQ(mod_q(static_cast<std::int32_t>(std::int64_t{r} * 65536 % kem::Q)), mod_q(a)) << a;
  }
}

// ByteEncode12 of raw twelve-bit values, which may be q or more.
std::array<std::uint8_t, kem::POLY_BYTES> pack12(const std::array<std::uint16_t, kem::N>& values) {
  std::array<std::uint8_t, kem::POLY_BYTES> bytes{};
  for (std::size_t i = 0; i < kem::N / 2; ++i) {
    const std::uint16_t t0 = values[2 * i];
    const std::uint16_t t1 = values[2 * i + 1];
    // Two values share three bytes, low bits first: 0xABC and 0x123 become BC 3A 12. Values must
    // stay below 4096, or the high bits of the first would run into the second.
    bytes[3 * i] = static_cast<std::uint8_t>(t0);
    bytes[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    bytes[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
  return bytes;
}

TEST(MlKemEncoding, DecodingReducesTwelveBitValuesModQ) {
  struct Case {
    std::string_view name;
    std::size_t at;
    std::uint16_t value;
    std::int16_t decoded;
    bool canonical;
  };
  // Even and odd places use different halves of the shared middle byte, so the values around q are
  // tried in both. The largest value, 4095, must decode to 4095 - 3329 = 766.
  const Case cases[] = {
      {"zero", 0, 0, 0, true},
      {"q - 1 first", 0, kem::Q - 1, kem::Q - 1, true},
      {"q - 1 in an odd place", 1, kem::Q - 1, kem::Q - 1, true},
      {"q", 0, kem::Q, 0, false},
      {"q in an odd place", 1, kem::Q, 0, false},
      {"q + 1 last", kem::N - 1, kem::Q + 1, 1, false},
      {"largest twelve-bit value", 100, 4095, 4095 - kem::Q, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint16_t, kem::N> values{};
    // All other coefficients stay zero, so bits that spill into a neighbour show up in the loop
    // below.
    values[c.at] = c.value;
    const auto bytes = pack12(values);
    const kem::Poly p = kem::decode12(bytes);
    for (std::size_t i = 0; i < kem::N; ++i) {
      ASSERT_EQ(p.coeffs[i], i == c.at ? c.decoded : 0) << "coefficient " << i;
    }
    EXPECT_EQ(kem::is_canonical12(bytes), c.canonical);
    // Encoding the decoded polynomial gives the bytes back exactly when they were canonical.
    std::array<std::uint8_t, kem::POLY_BYTES> again{};
    kem::encode12(p, again);
    // For example, q = 0xD01 in place 0 is packed as 01 0D 00, decodes to 0 and is encoded again
    // as 00 00 00, so the bytes differ.
    EXPECT_EQ(to_hex(again) == to_hex(bytes), c.canonical);
  }
}

// Decompressing a compressed value lands within round(q / 2^(d+1)) of it.
TEST(MlKemEncoding, CompressionErrorIsBounded) {
  for (std::int16_t x = 0; x < kem::Q; ++x) {
    const auto distance = [x](std::int16_t y) {
      // Distance is measured round the circle of residues. x = q - 1 compresses to 0 with one bit,
      // and mod_q(0 - (q - 1)) is 1, whereas plain subtraction would report an error of q - 1.
      const std::int32_t diff = mod_q(y - x);
      return std::min(diff, kem::Q - diff);
    };
    ASSERT_LE(distance(kem::decompress<1>(kem::compress<1>(x))), 833) << x;
    ASSERT_LE(distance(kem::decompress<4>(kem::compress<4>(x))), 104) << x;
    ASSERT_LE(distance(kem::decompress<10>(kem::compress<10>(x))), 2) << x;
  }
}

TEST(MlKemSampling, NoiseCoefficientsAreWithinEta) {
  std::array<std::uint8_t, 32> seed{};
  for (int nonce = 0; nonce < 8; ++nonce) {
    // Each nonce gives a separate polynomial from the same seed, so eight nonces check 8 * 256 =
    // 2048 coefficients.
    const kem::Poly p = kem::sample_cbd2(seed, static_cast<std::uint8_t>(nonce));
    for (const std::int16_t c : p.coeffs) {
      // A coefficient is the sum of two bits minus the sum of two others, so it runs from 0 - 2 to
      // 2 - 0.
      ASSERT_GE(c, -2);
      ASSERT_LE(c, 2);
    }
  }
}

} // namespace
} // namespace quorvel::crypto
