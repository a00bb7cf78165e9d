// The activity log on disk, in write-ahead-log mode as the control plane keeps it: the intake

#include "bench_network.h"
// of 100 000 records of one device in the batches of 256 that the control service hands in,
// each checked for its signature and its chain; and the newest page of 1000 records of a
// network that holds 1 000 000 (the file is built once per run).

#include "quorvel/control/activity/activity.h"

#include "activity/activity_records.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/control/testing/activity_log.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using bench::NETWORK;
using bench::T0;
constexpr std::size_t INTAKE_RECORDS = 100'000;
constexpr std::size_t INTAKE_BATCH = 256;
constexpr std::size_t NETWORK_RECORDS = 1'000'000;
// Record i goes to source i % 16, so the million rows divide evenly: 62 500 per source.
constexpr std::size_t NETWORK_SOURCES = 16;
constexpr std::uint32_t PAGE = 1000;

// The same keys sign the intake's records, give the id of the stored device row and name the
// sender. All three must agree for the records to count as that device's own. Made on the first
// call and kept for the run.
const mesh::SigningKeys& machine_keys() {
  static const mesh::SigningKeys keys = mesh::testing::device_keys(1);
  return keys;
}

// The path cycles through 97 values, so neighbouring records differ while their sizes stay nearly
// equal.
proto::AuditEvent command(std::size_t i) {
  return {proto::AuditEvent::Exec{{"ls", "-la", "/srv/share/" + std::to_string(i % 97)},
                                  std::string("/home/ann"),
                                  {proto::Outcome::Ok{"exit 0"}}}};
}

// Signing happens once, on the first call. The benchmark makes that call ahead of its timed loop,
// so the cost of 100 000 signatures stays out of the figure.
const std::vector<proto::SignedRecord>& intake_records() {
  static const std::vector<proto::SignedRecord> records = [] {
    testing::DeviceLog log(machine_keys());
    const proto::EndpointId peer = mesh::testing::device_keys(2).id();
    std::vector<proto::SignedRecord> made;
    made.reserve(INTAKE_RECORDS);
    for (std::size_t i = 0; i < INTAKE_RECORDS; ++i) {
      // One log makes all the records in order, one millisecond apart, so they must be handed in
      // by ascending index for the chain to hold.
      made.push_back(log.next(T0 + i, command(i), peer));
    }
    return made;
  }();
  return records;
}

// The device row names the network, so the network goes in first; a failed first insert skips the
// second and gives false.
bool add_network_and_machine(Store& store) {
  detail::SqliteConnection& conn = store.connection();
  return conn.query("INSERT INTO networks (id, name, created_ms) VALUES (?1, 'office', 1)", NETWORK)
             .execute() &&
         conn.query("INSERT INTO devices (id, network, name, kind, role, hostname, os, arch, "
                    "version, created_ms) VALUES (?1, ?2, 'nas', 'agent', 'member', 'nas', "
                    "'linux', 'x86_64', '1', 1)",
                    machine_keys().id().bytes(), NETWORK)
             .execute();
}

// Every iteration stores the same records into a new database, so none meets rows left by the one
// before.
void BM_IntakeOfAHundredThousandActivityRecords(benchmark::State& state) {
  const std::vector<proto::SignedRecord>& records = intake_records();
  const proto::Device sender{.id = machine_keys().id(), .name = "nas"};
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<base::testing::TempFolder>();
    base::Result<Store> opened = open_store(folder->path() / "control.db");
    if (!opened || !add_network_and_machine(*opened)) {
      state.SkipWithError("the store did not open");
      return;
    }
    // Held in an optional so that the store can be destroyed at a chosen point, before its folder.
    std::optional<Store> store(std::move(*opened));
    state.ResumeTiming();
    std::uint64_t stored = 0;
    for (std::size_t at = 0; at < records.size(); at += INTAKE_BATCH) {
      // 100 000 is not a multiple of 256: after 390 full batches (99 840 records) the last one
      // holds 160.
      const std::size_t count = std::min(INTAKE_BATCH, records.size() - at);
      base::Result<ActivityIntake> intake = store_device_activity(
          *store, NETWORK, sender, std::span(records).subspan(at, count), T0 + at);
      if (!intake) {
        state.SkipWithError("the intake failed");
        return;
      }
      stored += intake->stored;
    }
    state.PauseTiming();
    // An intake can succeed and still report fewer records stored than it was given; the rate
    // below counts them all, so a shortfall ends the run as an error.
    if (stored != records.size()) {
      state.SkipWithError("records were left out");
      return;
    }
    // The store goes before the folder that holds its file, both while the clock is paused.
    store.reset();
    folder.reset();
    // The library stops the timer itself after the last iteration and expects to find it running.
    state.ResumeTiming();
  }
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(INTAKE_RECORDS * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IntakeOfAHundredThousandActivityRecords)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// The name spells out the registration above: changing its iteration count or its clock changes
// the name, and this string must follow.
QUORVEL_BENCH_FIGURE(activity_intake_per_second,
                     "BM_IntakeOfAHundredThousandActivityRecords/iterations:3/real_time",
                     "records_per_second");

// A network of 1 000 000 stored records from 16 machines, written straight into the table.
Store& network_of_a_million() {
  // Declared before the store, so it is destroyed after it at exit.
  static base::testing::TempFolder folder;
  static Store store = [] {
    base::Result<Store> opened = open_store(folder.path() / "control.db");
    if (!opened) {
      std::abort();
    }
    // One transaction spans all the inserts, which spares a commit per row.
    base::Result<void> filled = detail::with_immediate_transaction(
        opened->connection(), [](detail::SqliteConnection& conn) -> base::Result<void> {
          std::vector<std::string> sources;
          for (std::size_t s = 0; s < NETWORK_SOURCES; ++s) {
            sources.push_back(detail::device_source(mesh::testing::device_keys(10 + s).id()));
          }
          const detail::ActivityPeer peer{"laptop", "ann@example.com"};
          for (std::size_t i = 0; i < NETWORK_RECORDS; ++i) {
            // The second field counts from 1 within each source: i = 35 goes to source 3 as its
            // number 3. The signature is 64 filler bytes, as the rows go straight into the table
            // and not through the intake.
            const proto::SignedRecord signed_record{
                {7, i / NETWORK_SOURCES + 1, T0 + i, {}, std::nullopt, command(i)},
                std::vector<std::uint8_t>(64, 0x5a)};
            base::Result<void> inserted =
                detail::insert_activity_row(conn, NETWORK, sources[i % NETWORK_SOURCES],
                                            "machine-" + std::to_string(i % NETWORK_SOURCES), peer,
                                            signed_record, true, T0 + i);
            if (!inserted) {
              return inserted;
            }
          }
          return {};
        });
    if (!filled) {
      std::abort();
    }
    return std::move(*opened);
  }();
  return store;
}

// The library may call this several times while it settles on an iteration count; the static store
// means the fill runs once, outside the timed loop.
void BM_NewestPageOfAMillionRecords(benchmark::State& state) {
  Store& store = network_of_a_million();
  for (auto _ : state) {
    base::Result<proto::AuditPage> page = query_activity(store, NETWORK, {.limit = PAGE});
    // The rate counts PAGE records per iteration, so a shorter page would overstate it.
    if (!page || page->entries.size() != PAGE) {
      state.SkipWithError("the page is not full");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(PAGE * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NewestPageOfAMillionRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorvel::control
