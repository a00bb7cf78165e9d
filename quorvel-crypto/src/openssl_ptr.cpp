/*
 * Drops one reference to an SSL_CTX or SSL; null is ignored.
 */
#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/ssl.h>

namespace quorvel::crypto {

void free_ssl_ctx(SSL_CTX* context) {
  SSL_CTX_free(context);
}

void free_ssl(SSL* ssl) {
  SSL_free(ssl);
}

} // namespace quorvel::crypto
