#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/crypto/tls_client_context.h"

#include "quorvel/base/log.h"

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

} // namespace quorvel::mesh
