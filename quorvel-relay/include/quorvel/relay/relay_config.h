#pragma once
// From the command line to what the relay serves: its listeners, its TLS and where its
// certificate comes from, who may use it, and the relay link that the operator hands to the
// control plane.
//
//     mode               HTTP listener (default)   TLS and address discovery   relay address
//     --dev              0.0.0.0:3340               none                        http://HOST:PORT
//     --behind-proxy     127.0.0.1:3340             none (the proxy has TLS)    https://HOST
//     --cert --key       0.0.0.0:80                 --https-bind, --quic-bind   https://HOST[:PORT]
//     --acme-contact     0.0.0.0:80                 --https-bind, --quic-bind   https://HOST[:PORT]
//
// In the TLS modes the HTTP listener answers the certificate authority's challenges and
// captive-portal checks. Devices need one of the access keys unless the relay is --open or
// --dev.

#include "quorvel/relay/access_keys.h"
#include "quorvel/relay/command_line.h"
#include "quorvel/relay/relay_texts.h"

#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::relay {

// The folder of the ACME account and certificates, in the state folder.
inline constexpr std::string_view CERTS_FOLDER = "certs";

// Where the relay asks for certificates over ACME. Settings of the program, not of the
// command line; tests point them at a certificate authority of their own.
struct AcmeDirectories {
  std::string production = "https://acme-v02.api.letsencrypt.org/directory";
  std::string staging = "https://acme-staging-v02.api.letsencrypt.org/directory";
  // Roots to trust when talking to the authority, instead of the system's.
  std::optional<std::filesystem::path> roots;
};

struct RelaySettings {
  AcmeDirectories acme;
};

enum class ServingMode { Development, BehindProxy, FixedCertificate, Acme };

// What the ACME client is given.
struct AcmeConfig {
  std::string directory_url;
  // "mailto:" and the given e-mail, unchanged.
  std::string contact;
  std::string domain;
  // The account key, certificate and key live here.
  std::filesystem::path cache;
  std::optional<std::filesystem::path> roots;
};

struct RelayTls {
  base::SocketAddress https_bind;
  // The fixed certificate; in the ACME mode a self-signed one for the host name until the
  // ACME client puts the authority's in its place.
  std::shared_ptr<transport::RelayServerTls> server;
  std::optional<AcmeConfig> acme;
};

struct RelayConfig {
  ServingMode mode = ServingMode::Development;
  base::SocketAddress http_bind;
  std::optional<RelayTls> tls;
  // UDP address of QUIC address discovery, with the same TLS.
  std::optional<base::SocketAddress> quic_bind;
  // Nothing: every device is admitted.
  std::shared_ptr<const KeyAccess> access;
  std::string relay_address;
  std::string link;
};

// --state-dir, else QUORVEL_RELAY_DIR, else Quorvel/relay in the user's data folder. Fails with
// NO_LOCAL_DATA_DIR when there is none.
base::Result<std::filesystem::path> relay_state_dir(const Cli& cli);

// Fails with the first problem, before anything listens: NEEDS_HOSTNAME, NEEDS_CERTIFICATE,
// "opening <cert>", "reading certificates from <cert>", "reading private key <key>",
// "certificate and key do not match", "TLS setup: ...", "creating <folder>", NO_LOCAL_DATA_DIR or
// the texts of load_access_keys.
base::Result<RelayConfig> build_relay_config(const Cli& cli, const RelaySettings& settings = {});

// The address devices use for a development relay on `port` of this machine.
std::string development_address(const Cli& cli, std::uint16_t port);

// A development relay told to listen on port 0 is reached at the port the system chose.
void use_bound_port(RelayConfig& config, const Cli& cli, std::uint16_t http_port);

} // namespace quorvel::relay
