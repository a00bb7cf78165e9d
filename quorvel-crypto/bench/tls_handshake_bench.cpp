// Full TLS 1.3 handshakes between two nodes in memory (Ed25519 certificates pinned both ways,
// TLS_AES_256_GCM_SHA384), with the hybrid group against X25519 alone. Contexts and keys are
// made once, as a node makes them; each iteration is two fresh connections and a handshake.
// items_per_second is handshakes per second.

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/memory_tls.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

namespace quorvel::crypto {
namespace {

void BM_TlsHandshake(benchmark::State& state, const char* client_groups,
                     const char* server_groups) {
  if (base::Result<void> init = init_crypto(); !init) {
    state.SkipWithError(init.error().chain_text().c_str());
    return;
  }
  base::Result<testing::TlsIdentity> client = testing::make_tls_identity();
  base::Result<testing::TlsIdentity> server = testing::make_tls_identity();
  if (!client || !server) {
    state.SkipWithError("making the test identities");
    return;
  }
  base::Result<SslCtxPtr> client_context = testing::make_tls_context(
      testing::TlsRole::Client, *client, server->key.public_key(), client_groups);
  base::Result<SslCtxPtr> server_context = testing::make_tls_context(
      testing::TlsRole::Server, *server, client->key.public_key(), server_groups);
  if (!client_context || !server_context) {
    state.SkipWithError("making the TLS contexts");
    return;
  }
  for (auto _ : state) {
    base::Result<testing::TlsPair> pair =
        testing::make_tls_pair(client_context->get(), server_context->get());
    base::Result<void> done =
        pair ? testing::run_tls_handshake(*pair) : base::Result<void>(pair.error());
    if (!done) {
      state.SkipWithError(done.error().chain_text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_TlsHandshake, X25519MLKEM768, testing::NODE_CLIENT_GROUPS,
                  testing::NODE_SERVER_GROUPS)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TlsHandshake, X25519, "X25519", "X25519")->Unit(benchmark::kMicrosecond);

// Time of a hybrid handshake over time of an X25519 one: what the hybrid group costs.
QUORVEL_BENCH_RATIO(tls_hybrid_vs_x25519_handshake, "BM_TlsHandshake/X25519MLKEM768",
                    "BM_TlsHandshake/X25519", base::testing::RatioOf::Time);

} // namespace
} // namespace quorvel::crypto
