#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/crypto/tls_client_context.h"

#include "quorvel/base/log.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace quorvel::mesh {

std::shared_ptr<const UpstreamTls> build_upstream_tls_config() {
  base::Result<crypto::SslCtxPtr> system =
      crypto::make_tls_client_context({UPSTREAM_TLS_GROUPS, std::nullopt});
  if (system) {
    return std::make_shared<const UpstreamTls>(UpstreamTls{std::move(*system), true});
  }
  base::log::Logger(std::string(UPSTREAM_LOG_TARGET))
      .warn(NO_CERTIFICATES_TO_TRUST, system.error());
  base::Result<crypto::SslCtxPtr> none =
      crypto::make_tls_client_context({UPSTREAM_TLS_GROUPS, std::vector<base::Bytes>{}});
  if (!none) {
    // The same groups and versions were taken a moment ago; only an empty store differs.
    base::log::Logger(std::string(UPSTREAM_LOG_TARGET)).error("{}", none.error());
    std::abort();
  }
  return std::make_shared<const UpstreamTls>(UpstreamTls{std::move(*none), false});
}

bool apply_upstream_tls(const UpstreamTls& tls, SSL_CTX* connection) {
  const std::string groups(UPSTREAM_TLS_GROUPS);
  // The store is shared, not copied: the system's places are read as chains ask for them.
  SSL_CTX_set1_cert_store(connection, SSL_CTX_get_cert_store(tls.context.get()));
  return SSL_CTX_set1_groups_list(connection, groups.c_str()) == 1 &&
         SSL_CTX_set_min_proto_version(connection, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(connection, TLS1_3_VERSION) == 1;
}

} // namespace quorvel::mesh
