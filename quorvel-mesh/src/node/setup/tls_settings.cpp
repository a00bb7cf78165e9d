/*
 * Builds the node's TLS provider from an ordered list of key-exchange groups and the default
 * cipher suites, and writes the groups out as the lists that the transport endpoint takes. Group
 * values point to constant rows of names and code points, and a client-only wrapper shares the row
 * of the group it wraps. The order of the group vector carries through to both lists.
 */
#include "quorvel/mesh/node/setup/tls_settings.h"

#include <algorithm>
#include <iterator>

namespace quorvel::mesh {

struct KeyExchangeGroup::BuiltIn {
  std::string_view name;
  std::uint16_t code_point;
  std::string_view openssl_name;
};

// Code points of TLS's supported-groups registry.
KeyExchangeGroup KeyExchangeGroup::x25519_mlkem768() {
  // Static, because the returned value keeps a pointer to this row and may be copied anywhere.
  static constexpr BuiltIn group{"X25519MLKEM768", 0x11ec, "X25519MLKEM768"};
  return KeyExchangeGroup(&group, false, std::string(group.name));
}

KeyExchangeGroup KeyExchangeGroup::x25519() {
  static constexpr BuiltIn group{"X25519", 0x001d, "X25519"};
  return KeyExchangeGroup(&group, false, std::string(group.name));
}

KeyExchangeGroup KeyExchangeGroup::secp256r1() {
  static constexpr BuiltIn group{"secp256r1", 0x0017, "P-256"};
  return KeyExchangeGroup(&group, false, std::string(group.name));
}

KeyExchangeGroup KeyExchangeGroup::secp384r1() {
  static constexpr BuiltIn group{"secp384r1", 0x0018, "P-384"};
  return KeyExchangeGroup(&group, false, std::string(group.name));
}

KeyExchangeGroup KeyExchangeGroup::client_only(const KeyExchangeGroup& inner) {
  return KeyExchangeGroup(inner.built_in_, true, "ClientOnly(" + inner.debug_text_ + ")");
}

std::string_view KeyExchangeGroup::name() const {
  return built_in_->name;
}

std::uint16_t KeyExchangeGroup::code_point() const {
  return built_in_->code_point;
}

std::string_view KeyExchangeGroup::openssl_name() const {
  return built_in_->openssl_name;
}

std::vector<KeyExchangeGroup> node_key_exchange_groups() {
  return {
      KeyExchangeGroup::x25519_mlkem768(),
      KeyExchangeGroup::client_only(KeyExchangeGroup::x25519()),
      KeyExchangeGroup::client_only(KeyExchangeGroup::secp256r1()),
      KeyExchangeGroup::client_only(KeyExchangeGroup::secp384r1()),
  };
}

// Joins OpenSSL names with ':' and no trailing separator. For node_key_exchange_groups() the
// client list is "X25519MLKEM768:X25519:P-256:P-384"; the server list holds just the groups whose
// completes_as_server() is true.
transport::KeyExchangeGroups TlsProvider::endpoint_groups() const {
  transport::KeyExchangeGroups lists{"", ""};
  for (const KeyExchangeGroup& group : groups_) {
    const auto add = [&](std::string& list) {
      if (!list.empty()) {
        list += ':';
      }
      list += group.openssl_name();
    };
    if (group.completes_as_server()) {
      add(lists.server);
    }
    add(lists.client);
  }
  return lists;
}

std::shared_ptr<const TlsProvider> build_tls_provider(std::vector<KeyExchangeGroup> groups) {
  std::vector<std::string_view> suites(std::begin(DEFAULT_CIPHER_SUITES),
                                       std::end(DEFAULT_CIPHER_SUITES));
  // Moves one suite to the end and keeps the others in order: with L least preferred, {A, L, B}
  // becomes {A, B, L}.
  std::stable_partition(suites.begin(), suites.end(),
                        [](std::string_view suite) { return suite != LEAST_PREFERRED_SUITE; });
  return std::make_shared<const TlsProvider>(std::move(suites), std::move(groups));
}

} // namespace quorvel::mesh
