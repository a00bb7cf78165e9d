// Check-ins of the devices of a network of 10 000 on a database on disk in write-ahead-log

#include "bench_network.h"
// mode, as the control plane keeps it: each reads the device's record with its tags (the device
// check every request starts with) and records its last-seen time at the present wall-clock
// millisecond; beside them the same reads alone, so the ratio says what the write costs.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/store.h"

#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include "quorvel/base/clock.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using bench::NETWORK;
using bench::T0;
constexpr std::size_t DEVICES = 10'000;
// Every tenth device is a machine with two tags; the others are people's computers, four to
// a person, in a network with an age limit, so each read works out an expiry.
constexpr std::size_t DEVICES_PER_PERSON = 4;

proto::EndpointId device_id(std::size_t i) {
  proto::EndpointId::Array bytes{};
  for (std::size_t b = 0; b < bytes.size(); ++b) {
    bytes[b] = static_cast<std::uint8_t>((i >> (8 * (b % 4))) + b);
  }
  return proto::EndpointId(bytes);
}

bool fill_network(detail::SqliteConnection& conn) {
  base::Result<void> filled = detail::with_deferred_transaction(
      conn, [](detail::SqliteConnection& tx) -> base::Result<void> {
        if (base::Result<void> added =
                tx.query("INSERT INTO networks (id, name, created_ms, max_device_age_secs) VALUES "
                         "(?1, 'office', 1, 7776000)",
                         NETWORK)
                    .execute();
            !added) {
          return added;
        }
        for (std::size_t i = 0; i < DEVICES; ++i) {
          const bool machine = i % 10 == 0;
          const std::optional<std::int64_t> person =
              machine ? std::nullopt
                      : std::optional<std::int64_t>(
                            static_cast<std::int64_t>(1 + i / DEVICES_PER_PERSON));
          if (person && i % DEVICES_PER_PERSON == 1) {
            if (base::Result<void> added =
                    tx.query("INSERT OR IGNORE INTO users (id, network, email, name, role, "
                             "created_ms) VALUES (?1, ?2, ?3, '', 'member', 1)",
                             *person, NETWORK, "person" + std::to_string(*person) + "@example.com")
                        .execute();
                !added) {
              return added;
            }
          }
          const proto::EndpointId id = device_id(i);
          if (base::Result<void> added =
                  tx.query("INSERT INTO devices (id, network, name, kind, role, hostname, os, "
                           "arch, version, created_ms, user_id, host) VALUES (?1, ?2, ?3, ?4, "
                           "'member', ?3, 'linux', 'x86_64', '1.0 (build 200)', ?5, ?6, ?7)",
                           id.bytes(), NETWORK, "device-" + std::to_string(i),
                           machine ? "agent" : "client", T0, person,
                           static_cast<std::int64_t>(1 + i % 4093))
                      .execute();
              !added) {
            return added;
          }
          for (const char* tag : {"servers", "backup"}) {
            if (!machine) {
              break;
            }
            if (base::Result<void> added =
                    tx.query("INSERT INTO device_tags (device, tag) VALUES (?1, ?2)", id.bytes(),
                             tag)
                        .execute();
                !added) {
              return added;
            }
          }
        }
        return {};
      });
  return filled.has_value();
}

// Whether a check-in records the device's last-seen time or only reads the device.
enum class CheckIn { ReadOnly, ReadAndRecord };

void check_ins(benchmark::State& state, CheckIn kind) {
  base::testing::TempFolder folder;
  base::Result<Store> opened = open_store(folder.path() / STORE_FILE_NAME);
  if (!opened || !fill_network(opened->connection())) {
    state.SkipWithError("the store did not open");
    return;
  }
  Store& store = *opened;
  std::vector<proto::EndpointId> ids;
  ids.reserve(DEVICES);
  for (std::size_t i = 0; i < DEVICES; ++i) {
    ids.push_back(device_id(i));
  }
  for (auto _ : state) {
    for (const proto::EndpointId& id : ids) {
      const std::uint64_t now = base::unix_time_ms();
      base::Result<std::optional<DeviceRow>> device = get_device(store, id, now);
      if (!device || !device->has_value() ||
          (kind == CheckIn::ReadAndRecord && !set_device_last_seen(store, id, now))) {
        state.SkipWithError("a check-in failed");
        return;
      }
      benchmark::DoNotOptimize(device);
    }
  }
  state.counters["check_ins_per_second"] = benchmark::Counter(
      static_cast<double>(DEVICES * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["devices"] = DEVICES;
}

void BM_CheckInsOfTenThousandDevices(benchmark::State& state) {
  check_ins(state, CheckIn::ReadAndRecord);
}
BENCHMARK(BM_CheckInsOfTenThousandDevices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadsOnlyOfTenThousandDevices(benchmark::State& state) {
  check_ins(state, CheckIn::ReadOnly);
}
BENCHMARK(BM_ReadsOnlyOfTenThousandDevices)->Unit(benchmark::kMillisecond)->UseRealTime();

QUORVEL_BENCH_FIGURE(check_ins_per_second, "BM_CheckInsOfTenThousandDevices/real_time",
                     "check_ins_per_second");
// Both sides handle the same 10 000 devices an iteration, so the ratio of their times is the
// check-ins' rate over the reads' rate: 1 when recording costs nothing.
QUORVEL_BENCH_RATIO(check_ins_vs_reads_only, "BM_ReadsOnlyOfTenThousandDevices/real_time",
                    "BM_CheckInsOfTenThousandDevices/real_time",
                    quorvel::base::testing::RatioOf::Time);

} // namespace
} // namespace quorvel::control
