#pragma once
// The cryptographic settings a node gives its TLS layer: which key-exchange groups it offers
// and accepts, and in which order it prefers the cipher suites.
//
// As the TLS server (another device connects to it) a node completes a key exchange only with
// the hybrid post-quantum group X25519MLKEM768: the classic groups are wrapped as client-only,
// so they are offered when the node dials a server that lacks the hybrid group (a relay, say)
// and never accepted from a client. Among the cipher suites TLS_AES_128_GCM_SHA256 comes last,
// so AES-256-GCM is preferred and ChaCha20-Poly1305 comes before AES-128-GCM.

#include "quorvel/transport/settings/settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// A key-exchange group of the TLS layer, by its standard name and code point; possibly wrapped
// as client-only.
class KeyExchangeGroup {
public:
  // The TLS layer's built-in groups.
  static KeyExchangeGroup x25519_mlkem768();
  static KeyExchangeGroup x25519();
  static KeyExchangeGroup secp256r1();
  static KeyExchangeGroup secp384r1();
  // `inner` as a group that behaves as it does, except that it never completes a key exchange
  // as the server. Wrapping a client-only group again changes nothing but its debug text.
  static KeyExchangeGroup client_only(const KeyExchangeGroup& inner);

  // The name and code point of TLS's group registry ("X25519MLKEM768", 0x11ec).
  std::string_view name() const;
  std::uint16_t code_point() const;
  // OpenSSL's name of the group ("P-256" for secp256r1).
  std::string_view openssl_name() const;
  bool is_client_only() const { return client_only_; }
  // Whether the node may complete a key exchange with this group from a client's key share.
  bool completes_as_server() const { return !client_only_; }
  // The built-in group's debug text is its name; a client-only group's is "ClientOnly(" and
  // the inner group's debug text and ")".
  const std::string& debug_text() const { return debug_text_; }

  friend bool operator==(const KeyExchangeGroup&, const KeyExchangeGroup&) = default;

private:
  struct BuiltIn;
  KeyExchangeGroup(const BuiltIn* built_in, bool client_only, std::string debug_text)
      : built_in_(built_in), client_only_(client_only), debug_text_(std::move(debug_text)) {}

  // One of the static built-in groups; never null.
  const BuiltIn* built_in_;
  bool client_only_;
  std::string debug_text_;
};

// The groups every node passes, in this order: X25519MLKEM768, then X25519, secp256r1 and
// secp384r1, each client-only.
std::vector<KeyExchangeGroup> node_key_exchange_groups();

// The default cipher suites of the TLS layer, in its order: three of TLS 1.3, then six TLS 1.2
// ECDHE suites (ECDSA, then RSA, each with AES-256-GCM, AES-128-GCM and ChaCha20-Poly1305) that
// QUIC never uses.
inline constexpr std::string_view DEFAULT_CIPHER_SUITES[] = {
    "TLS_AES_256_GCM_SHA384",
    "TLS_AES_128_GCM_SHA256",
    "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
};

// The suite that a node prefers least.
inline constexpr std::string_view LEAST_PREFERRED_SUITE = "TLS_AES_128_GCM_SHA256";

// The TLS settings of a node, made once and shared by the endpoint and the relay probes.
class TlsProvider {
public:
  TlsProvider(std::vector<std::string_view> cipher_suites, std::vector<KeyExchangeGroup> groups)
      : cipher_suites_(std::move(cipher_suites)), groups_(std::move(groups)) {}

  // In preference order.
  const std::vector<std::string_view>& cipher_suites() const { return cipher_suites_; }
  // In preference order, as the caller gave them.
  const std::vector<KeyExchangeGroup>& key_exchange_groups() const { return groups_; }

  // The transport's group lists: as a server only the groups that complete as the server,
  // as a client all of them, each in the given order.
  transport::KeyExchangeGroups endpoint_groups() const;

private:
  std::vector<std::string_view> cipher_suites_;
  std::vector<KeyExchangeGroup> groups_;
};

// The settings with the default cipher suites, TLS_AES_128_GCM_SHA256 moved behind all the
// others (which keep their order), and exactly `groups`. Cannot fail.
std::shared_ptr<const TlsProvider> build_tls_provider(std::vector<KeyExchangeGroup> groups);

} // namespace quorvel::mesh
