/*
 * Turns the command line and the settings into one RelayConfig: how the relay serves, which
 * addresses it binds, the address it is known by, its TLS and its access keys. build_relay_config
 * picks the mode first, leaves certificate work to fixed_certificate or acme_certificate, and then
 * loads the access keys unless the relay is open or in development mode. Failures come back as
 * errors that name the step. A configured port may be 0, so use_bound_port has to run once the
 * real port is known and before the link is shown.
 */
#include "quorvel/relay/relay_config.h"

#include "acme_client.h"

#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/bytes.h"

#include <fmt/format.h>

namespace quorvel::relay {
namespace {

constexpr std::uint16_t DEV_PORT = 3340;
constexpr std::uint16_t HTTP_PORT = 80;
constexpr std::uint16_t HTTPS_PORT = 443;

// The parse result is unwrapped without a look, so `ip` has to be a literal that is known to
// parse.
base::SocketAddress address_of(std::string_view ip, std::uint16_t port) {
  return base::SocketAddress{base::IpAddress::parse(ip).value(), port};
}

// The https default is left out of the text: 443 adds nothing, 8443 adds ":8443".
std::string https_address(const std::string& hostname, std::uint16_t port) {
  if (port == HTTPS_PORT) {
    return "https://" + hostname;
  }
  return fmt::format("https://{}:{}", hostname, port);
}

// The error of `read_file` without its own "reading <path>" layer, for callers that name the
// step themselves.
base::Error cause_of(const base::Error& error) {
  return base::Error(error.root_cause(), error.kind());
}

// The server's words for a refused chain or key, in the relay's.
base::Error tls_refusal(base::Error error, const std::filesystem::path& cert,
                        const std::filesystem::path& key) {
  const auto* refusal = error.reason<transport::RelayTlsError>();
  if (refusal == nullptr) {
    return std::move(error).context("TLS setup");
  }
  switch (refusal->kind) {
  case transport::RelayTlsError::Kind::Certificates:
    return std::move(error).context("reading certificates from {}", cert.string());
  case transport::RelayTlsError::Kind::PrivateKey:
    return std::move(error).context("reading private key {}", key.string());
  case transport::RelayTlsError::Kind::Mismatch:
    return std::move(error).context("{}", CERTIFICATE_KEY_MISMATCH);
  case transport::RelayTlsError::Kind::Setup:
    return std::move(error).context("TLS setup");
  }
  return std::move(error).context("TLS setup");
}

base::Result<RelayTls> fixed_certificate(const std::filesystem::path& cert_path,
                                         const std::filesystem::path& key_path,
                                         const base::SocketAddress& https_bind) {
  auto chain = sys::read_file(cert_path);
  if (!chain) {
    return cause_of(chain.error()).context("opening {}", cert_path.string());
  }
  auto key = sys::read_file(key_path);
  if (!key) {
    // The chain is looked at first, so that a bad chain is named before a missing key.
    auto chain_alone = transport::RelayServerTls::from_pem(base::as_text(*chain), "");
    // Only a complaint about the certificates is taken from this probe. Any other outcome falls
    // through to the key's own read error.
    if (!chain_alone && chain_alone.error().reason<transport::RelayTlsError>() != nullptr &&
        chain_alone.error().reason<transport::RelayTlsError>()->kind ==
            transport::RelayTlsError::Kind::Certificates) {
      return tls_refusal(std::move(chain_alone.error()), cert_path, key_path);
    }
    return cause_of(key.error()).context("reading private key {}", key_path.string());
  }
  auto server = transport::RelayServerTls::from_pem(base::as_text(*chain), base::as_text(*key));
  if (!server) {
    return tls_refusal(std::move(server.error()), cert_path, key_path);
  }
  // With no ACME part, run_relay installs no challenge handler and starts no certificate task.
  return RelayTls{https_bind, std::move(*server), std::nullopt};
}

base::Result<RelayTls> acme_certificate(const Cli& cli, const std::string& hostname,
                                        const std::string& contact,
                                        const AcmeDirectories& directories) {
  auto state = relay_state_dir(cli);
  if (!state) {
    return state.error();
  }
  std::filesystem::path cache = *state / CERTS_FOLDER;
  if (auto made = sys::create_private_folder(*state); !made) {
    return made.error();
  }
  if (auto made = sys::create_private_folder(cache); !made) {
    return made.error();
  }
  // The server starts with this object, and run_relay hands the same one to
  // acme::keep_certificate.
  auto server = acme::placeholder_tls(hostname);
  if (!server) {
    return std::move(server.error()).context("TLS setup");
  }
  // Staging changes the directory alone; the cache folder and the roots are the same for both.
  AcmeConfig acme{cli.acme_staging ? directories.staging : directories.production,
                  "mailto:" + contact, hostname, cache, directories.roots};
  return RelayTls{cli.https_bind, std::move(*server), std::move(acme)};
}

} // namespace

base::Result<std::filesystem::path> relay_state_dir(const Cli& cli) {
  auto folder = sys::find_state_folder(sys::Program::Relay, sys::RunMode::User, cli.state_dir);
  if (!folder) {
    return std::move(folder.error()).context("{}", NO_LOCAL_DATA_DIR);
  }
  return folder;
}

std::string development_address(const Cli& cli, std::uint16_t port) {
  return fmt::format("http://{}:{}", cli.hostname.value_or("localhost"), port);
}

// Needed when a development relay was asked for port 0. Its address then ends in ":0" until the
// system has picked a port; with 49152 both address and link are rewritten to end in ":49152". The
// link can simply equal the address, as development mode has no access keys.
void use_bound_port(RelayConfig& config, const Cli& cli, std::uint16_t http_port) {
  if (config.mode != ServingMode::Development || config.http_bind.port != 0) {
    return;
  }
  config.relay_address = development_address(cli, http_port);
  config.link = config.relay_address;
}

// The order of the branches is the precedence: development mode wins and needs no hostname, a
// proxy wins over certificates, and an ACME contact wins over a given certificate and key.
base::Result<RelayConfig> build_relay_config(const Cli& cli, const RelaySettings& settings) {
  RelayConfig config;
  if (cli.dev) {
    config.mode = ServingMode::Development;
    config.http_bind = cli.http_bind.value_or(address_of("0.0.0.0", DEV_PORT));
    config.relay_address = development_address(cli, config.http_bind.port);
  } else if (!cli.hostname) {
    return base::Error(std::string(NEEDS_HOSTNAME), base::ErrorKind::InvalidInput);
  } else if (cli.behind_proxy) {
    config.mode = ServingMode::BehindProxy;
    // Loopback unless told otherwise. The public address is https although no TLS is set here,
    // since the proxy in front has to provide it.
    config.http_bind = cli.http_bind.value_or(address_of("127.0.0.1", DEV_PORT));
    config.relay_address = "https://" + *cli.hostname;
  } else {
    base::Result<RelayTls> tls = base::Error("");
    if (cli.acme_contact) {
      config.mode = ServingMode::Acme;
      tls = acme_certificate(cli, *cli.hostname, *cli.acme_contact, settings.acme);
    } else if (cli.cert && cli.key) {
      config.mode = ServingMode::FixedCertificate;
      tls = fixed_certificate(*cli.cert, *cli.key, cli.https_bind);
    } else {
      return base::Error(std::string(NEEDS_CERTIFICATE), base::ErrorKind::InvalidInput);
    }
    if (!tls) {
      return tls.error();
    }
    config.http_bind = cli.http_bind.value_or(address_of("0.0.0.0", HTTP_PORT));
    // Set in this branch alone, so development and proxied relays get no discovery address from
    // the command line.
    config.quic_bind = cli.quic_bind;
    config.relay_address = https_address(*cli.hostname, cli.https_bind.port);
    config.tls = std::move(*tls);
  }

  // Returning here means no key file is read or made, and `access` stays unset, which access_hook
  // turns into an empty hook.
  if (cli.open || cli.dev) {
    config.link = config.relay_address;
    return config;
  }
  auto state = relay_state_dir(cli);
  if (!state) {
    return state.error();
  }
  auto keys = load_access_keys(*state / ACCESS_KEYS_FILE);
  if (!keys) {
    return keys.error();
  }
  // The link has to be built first, because the next line moves the keys away.
  config.link = relay_link(config.relay_address, *keys);
  config.access = std::make_shared<const KeyAccess>(std::move(*keys));
  return config;
}

} // namespace quorvel::relay
