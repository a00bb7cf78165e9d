// The audit log on this machine's disk: appends of a typical command record, each forced to
// disk before the next, and the cost of the once-a-minute checkpoint signature beside the
// plain one that every other record carries.

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/mesh/audit/audit_signature.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace quorvel::agent {
namespace {

const mesh::DeviceKey& machine_key() {
  static const mesh::DeviceKey key = *mesh::DeviceKey::generate();
  return key;
}

proto::AuditEvent command() {
  return {proto::AuditEvent::Exec{
      {"ls", "-la", "/srv/share"}, std::string("/home/ann"), {proto::Outcome::Ok{"exit 0"}}}};
}

void BM_AuditAppendWithFsync(benchmark::State& state) {
  base::testing::TempFolder folder;
  auto log =
      open_audit_log(folder.path() / AUDIT_LOG_FILE, machine_key(), base::SystemClock::instance());
  if (!log) {
    state.SkipWithError("the log did not open");
    return;
  }
  const proto::EndpointId peer = machine_key().id();
  for (auto _ : state) {
    (*log)->append(peer, command());
  }
  if ((*log)->file_bytes() == 0) {
    state.SkipWithError("nothing reached the file");
  }
  state.counters["appends_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuditAppendWithFsync)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
QUORVEL_BENCH_FIGURE(audit_appends_per_second, "BM_AuditAppendWithFsync/min_time:2.000/real_time",
                     "appends_per_second");

void sign(benchmark::State& state, mesh::AuditSignatureForm form) {
  const auto keys = mesh::device_signing_keys(machine_key());
  if (!keys) {
    state.SkipWithError("no keys");
    return;
  }
  proto::AuditRecord record{1, 1, 1700000000000, {}, machine_key().id(), command()};
  for (auto _ : state) {
    ++record.seq;
    auto sig = mesh::sign_activity_record(*keys, record, form);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signatures_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AuditPlainSignature(benchmark::State& state) {
  sign(state, mesh::AuditSignatureForm::Short);
}
void BM_AuditCheckpointSignature(benchmark::State& state) {
  sign(state, mesh::AuditSignatureForm::Full);
}
BENCHMARK(BM_AuditPlainSignature)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditCheckpointSignature)->Unit(benchmark::kMicrosecond);
QUORVEL_BENCH_RATIO(audit_checkpoint_vs_plain_signature, "BM_AuditCheckpointSignature",
                    "BM_AuditPlainSignature", base::testing::RatioOf::Time);
QUORVEL_BENCH_FIGURE(audit_checkpoint_signatures_per_second, "BM_AuditCheckpointSignature",
                     "signatures_per_second");

} // namespace
} // namespace quorvel::agent
