/*
 * Key generation, encryption and decryption on K-vectors of polynomials, with products taken in
 * the NTT domain and error terms added to hide the secrets. Encryption draws nothing at random
 * itself: the same key, message and r give the same bytes, which lets decapsulation re-encrypt and
 * compare. The secret vector is stored already transformed, so decryption transforms only u.
 */
#include "ml_kem_pke.h"

#include <algorithm>
#include <array>

namespace quorvel::crypto::detail::ml_kem {

void pke_generate(Seed rho, Seed sigma,
                  std::span<std::uint8_t, ENCRYPTION_KEY_BYTES> encryption_key,
                  std::span<std::uint8_t, DECRYPTION_KEY_BYTES> decryption_key) {
  PolyVector s{};
  PolyVector e{};
  WipeOnExit wipe(s, e);
  const Matrix a = expand_matrix(rho, MatrixOrder::Normal);
  const std::array<Poly*, 2 * K> noise = {&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]};
  // The place in the list fixes the nonce: s takes 0 to 2 and e takes 3 to 5, so reordering the
  // pointers changes the key a seed gives.
  sample_cbd2_many(sigma, 0, noise);
  for (std::size_t i = 0; i < K; ++i) {
    ntt(s[i]);
    ntt(e[i]);
  }
  // t_hat = A s_hat + e_hat. The inner products carry a factor 2^-16 that to_montgomery
  // cancels before the error is added.
  PolyVector t{};
  for (std::size_t i = 0; i < K; ++i) {
    inner_product_ntts(t[i], a[i], s);
    to_montgomery(t[i]);
    add(t[i], e[i]);
    reduce(t[i]);
  }
  encode12(t, encryption_key.first<VECTOR_BYTES>());
  std::copy(rho.begin(), rho.end(), encryption_key.begin() + VECTOR_BYTES);
  encode12(s, decryption_key);
}

void pke_encrypt(std::span<const std::uint8_t, ENCRYPTION_KEY_BYTES> key, Message m, Seed r,
                 std::span<std::uint8_t, CIPHERTEXT_BYTES> c) {
  PolyVector r_hat{};
  PolyVector u{};
  Poly product{};
  Poly v{};
  Poly e2{};
  Poly mu{};
  WipeOnExit wipe(r_hat, u, product, v, e2, mu);
  const PolyVector t_hat = decode12(key.first<VECTOR_BYTES>());
  // Entry (i, j) here is entry (j, i) of the matrix in pke_generate, got by swapping the two index
  // bytes after rho.
  const Matrix a_transposed = expand_matrix(key.last<SEED_BYTES>(), MatrixOrder::Transposed);

  // r, then e1 (in u, to which A^T r is added), then e2.
  const std::array<Poly*, 2 * K + 1> noise = {&r_hat[0], &r_hat[1], &r_hat[2], &u[0],
                                              &u[1],     &u[2],     &e2};
  // Nonces 0 to 2 go to r, 3 to 5 to e1 and 6 to e2.
  sample_cbd2_many(r, 0, noise);
  for (Poly& p : r_hat) {
    ntt(p);
  }
  // u = NTT^-1(A^T r_hat) + e1; the inverse transform's factor 2^16 cancels the products'.
  for (std::size_t i = 0; i < K; ++i) {
    inner_product_ntts(product, a_transposed[i], r_hat);
    inverse_ntt(product);
    add(u[i], product);
    reduce(u[i]);
    compress_encode_du(u[i], c.subspan(i * POLY_DU_BYTES).first<POLY_DU_BYTES>());
  }
  // v = NTT^-1(t_hat . r_hat) + e2 + Decompress_1(m).
  mu = decode_decompress_message(m);
  inner_product_ntts(v, t_hat, r_hat);
  inverse_ntt(v);
  add(v, e2);
  add(v, mu);
  reduce(v);
  compress_encode_dv(v, c.subspan<CIPHERTEXT_U_BYTES, POLY_DV_BYTES>());
}

void pke_decrypt(std::span<const std::uint8_t, DECRYPTION_KEY_BYTES> key,
                 std::span<const std::uint8_t, CIPHERTEXT_BYTES> c,
                 std::span<std::uint8_t, MESSAGE_BYTES> m) {
  PolyVector s_hat{};
  PolyVector u{};
  Poly w{};
  WipeOnExit wipe(s_hat, u, w);
  s_hat = decode12(key);
  for (std::size_t i = 0; i < K; ++i) {
    u[i] = decode_decompress_du(c.subspan(i * POLY_DU_BYTES).first<POLY_DU_BYTES>());
    ntt(u[i]);
  }
  inner_product_ntts(w, s_hat, u);
  inverse_ntt(w);
  // Leaves v - w in w, not w - v: the first argument is the one subtracted.
  subtract_from(w, decode_decompress_dv(c.subspan<CIPHERTEXT_U_BYTES, POLY_DV_BYTES>()));
  reduce(w);
  // Rounding removes the remaining noise: with q = 3329, a coefficient from 833 to 2496 gives bit
  // 1 and the others give 0.
  compress_encode_message(w, m);
}

} // namespace quorvel::crypto::detail::ml_kem
