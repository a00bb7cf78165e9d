// The Activity page against a control plane in this process that answers `QueryAudit` from
// 100 000 signed records by its rules (ascending by id after `after`, or newest first), so that
// what is measured is the app's own work:
// activity_first_frame_ms_100k: from opening the page (the first read, its items made and
// checked, merged, the lines built) to the end of the first frame that draws rows.
// activity_filter_ms_100k: the lines built again for a search over 100 000 held records.
// activity_frame_ms_100k: CPU time of one frame mid-list with three details open, no GPU.
// activity_check_records_per_s: the whole-log check's pace over the 100 000 records.

#include "bench_app.h"

#include "quorvel/desktop/activity/activity_actions.h"
#include "quorvel/desktop/activity/activity_page.h"

#include "quorvel/mesh/audit/reads/whole_log_read.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop::activity_page_bench {
namespace {

// Measures the Activity page and the whole-log check by running their real code against a log held
// in memory. The log is built once, on the first use of `store()`, and reads reach it through the
// fetch function of `read_query`, driven to their end by `run_on`. The filter and frame benchmarks
// share the one page of `full_page`, so each has to set up the state it measures. Building the log
// and checking the results stay outside the clocks.
constexpr std::uint64_t RECORDS = 100'000;

// The control plane's store: one machine's chained, signed records, a second apart.
struct RecordStore {
  // Sorted by id without gaps: the record with id n sits at index n - 1, which `answer` relies on.
  std::vector<proto::AuditEntry> entries;
  proto::EndpointId machine;
  proto::EndpointId control;

  // Each record holds the hash of the one before it, the first the zeroed `prev`, and is signed
  // once its fields are set. Changing `record` after that breaks its signature and the next
  // record's link.
  RecordStore() {
    const crypto::Ed25519SecretKey key = crypto::Ed25519SecretKey::generate().value();
    machine = crypto::EndpointId(key.public_key());
    control = crypto::EndpointId(crypto::EndpointId::Array{9});
    std::array<std::uint8_t, 32> prev{};
    entries.reserve(RECORDS);
    for (std::uint64_t id = 1; id <= RECORDS; ++id) {
      proto::AuditEntry entry;
      entry.id = id;
      entry.source = "build-01";
      entry.source_id = machine;
      // Peers repeat every 40 ids and services every 97: id 139 has laptop-19 and service-42.
      entry.peer = fmt::format("laptop-{} (person{}@example.com)", id % 40, id % 40);
      entry.chain_ok = true;
      proto::AuditEvent::Exec exec;
      exec.argv = {"systemctl", "restart", fmt::format("service-{}", id % 97)};
      entry.signed_record.record = {1,    id,           1'700'000'000'000 + id * 1000,
                                    prev, std::nullopt, {std::move(exec)}};
      // Only now, after the record has taken the old `prev`, may it be replaced for the next turn.
      prev = proto::hash_audit_record(entry.signed_record.record);
      const auto sig = key.sign(proto::audit_signing_message(entry.signed_record.record)).value();
      entry.signed_record.sig.assign(sig.begin(), sig.end());
      entries.push_back(std::move(entry));
    }
  }

  // A newest-first page starts at the last record whatever `after` holds, and sets no `next`.
  proto::AuditPage answer(const proto::AuditQuery& query) const {
    proto::AuditPage page;
    if (!query.oldest_first) {
      // Newest first: the ids grow with the time here.
      for (auto entry = entries.rbegin();
           entry != entries.rend() && page.entries.size() < query.limit; ++entry) {
        page.entries.push_back(*entry);
      }
      return page;
    }
    const std::uint64_t after = query.after.value_or(0);
    for (std::uint64_t id = after + 1; id <= entries.size(); ++id) {
      // Reached only while a further record exists, so a full last page gets no `next`. With a
      // limit of 1000, `after` 0 gives ids 1 to 1000 and `next` 1000; `after` 99 000 gives the
      // last 1000 and no `next`.
      if (page.entries.size() == query.limit) {
        page.next = page.entries.back().id;
        break;
      }
      page.entries.push_back(entries[id - 1]);
    }
    return page;
  }
};

// The first call pays for signing all the records, so a benchmark has to make it before its clock
// starts.
const RecordStore& store() {
  static const RecordStore records;
  return records;
}

// Takes the query by value, so that the coroutine's frame owns it. It awaits nothing, so no
// network time enters the figures.
boost::asio::awaitable<base::Result<proto::AuditPage>> answer_page(proto::AuditQuery query) {
  co_return store().answer(query);
}

mesh::ActivityReadQuery read_query() {
  return {{}, store().control, [](proto::AuditQuery query) {
            return answer_page(query);
          }};
}

// Runs `task` on this thread until `io` has no work left, then hands out its result. The task and
// the result slot go in as parameters, not captures, because the lambda object may be gone while
// its coroutine still runs.
template <class T> T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
      }(std::move(task), result),
      boost::asio::detached);
  // A finished `run` leaves the context stopped; without this, the second call on the same `io`
  // would return at once with no result.
  io.restart();
  io.run();
  return std::move(*result);
}

void draw_page(testing::HeadlessUi& ui, ActivityPage& page, const ActivityView& view) {
  ui.frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("activity-bench");
    (void)draw_activity(page, view);
    ImGui::End();
  });
}

ActivityView view_now() {
  // Five seconds after the newest record, whatever the machine's clock says. The records span 100
  // 000 seconds, nearly 28 hours, so they cross at least one midnight.
  const std::uint64_t now = 1'700'000'000'000 + RECORDS * 1000 + 5000;
  return {.member = true, .has_own_id = true, .now_ms = now, .today = local_time_of(now)};
}

// Uses wall time, since part of the read may run on the pool's thread. Each iteration gets an
// empty page, while the headless window is reused.
void BM_ActivityFirstFrame(benchmark::State& state) {
  (void)store();
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  testing::HeadlessUi ui({1200, 800});
  double spent = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    ActivityPage page;
    const auto start = std::chrono::steady_clock::now();
    ActivityReadContext context{read_query(), std::nullopt, pool.get_executor()};
    base::Result<ActivityPageRead> first = run_on(io, run_first_read(std::move(context)));
    if (!first) {
      state.SkipWithError("the first read failed");
      break;
    }
    page.model.cursor = first->cursor;
    merge_activity_batch(page.model, std::move(first->items));
    draw_page(ui, page, view_now());
    // Stopped before the texts are searched, so that the check below costs nothing in the figure.
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!ui.find_text("Today") && ui.texts().size() < 10) {
      state.SkipWithError("no rows drawn");
      break;
    }
    spent += took.count();
    ++runs;
  }
  // The mean over the completed runs; the lower bound of 1 turns a run skipped at once into 0
  // instead of a division by zero.
  state.counters["activity_first_frame_ms_100k"] =
      spent / static_cast<double>(std::max<std::uint64_t>(runs, 1));
}
BENCHMARK(BM_ActivityFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);
// Google Benchmark appends the fixed iteration count to the name, so this string has to change
// together with `Iterations` above.
QUORVEL_BENCH_FIGURE(activity_first_frame_ms_100k, "BM_ActivityFirstFrame/iterations:10",
                     "activity_first_frame_ms_100k");

// A page holding all 100 000 records as items.
ActivityPage& full_page() {
  static ActivityPage page;
  // A static's initialiser runs once, so later calls return the page as the previous benchmark
  // left it, with its search, lines and open records.
  [[maybe_unused]] static const bool filled = [] {
    std::vector<ActivityItem> items;
    items.reserve(RECORDS);
    for (const proto::AuditEntry& entry : store().entries) {
      items.push_back(make_activity_item(entry, store().control, std::nullopt));
    }
    page.model.cursor = 1;
    merge_activity_batch(page.model, std::move(items));
    return true;
  }();
  return page;
}

void BM_ActivityFilter(benchmark::State& state) {
  ActivityModel& model = full_page().model;
  const std::uint64_t now = view_now().now_ms;
  double spent = 0;
  std::uint64_t runs = 0;
  std::uint64_t turn = 0;
  for (auto _ : state) {
    // Alternates so that each rebuild meets a search other than the last one. "service-42" occurs
    // in 1031 records, "laptop-7 " in 2500.
    model.filter.search = (turn++ % 2) == 0 ? "service-42" : "laptop-7 ";
    const double before = bench::thread_cpu_ms();
    rebuild_activity_lines(model, now);
    spent += bench::thread_cpu_ms() - before;
    ++runs;
  }
  // Clears the search only: the shared page keeps the lines of the last one until they are
  // rebuilt.
  model.filter.search.clear();
  state.counters["activity_filter_ms_100k"] =
      spent / static_cast<double>(std::max<std::uint64_t>(runs, 1));
}
BENCHMARK(BM_ActivityFilter)->Unit(benchmark::kMillisecond)->Iterations(20);
QUORVEL_BENCH_FIGURE(activity_filter_ms_100k, "BM_ActivityFilter/iterations:20",
                     "activity_filter_ms_100k");

void BM_ActivityFrame(benchmark::State& state) {
  ActivityPage& page = full_page();
  testing::HeadlessUi ui({1200, 800});
  const ActivityView view = view_now();
  // Needed because the filter benchmark may have left the lines of its last search on this page.
  rebuild_activity_lines(page.model, view.now_ms);
  // Mid-list, with three records open.
  const std::size_t middle = page.model.items.size() / 2;
  for (std::size_t i = 0; i < 3; ++i) {
    page.model.open_ids.insert(page.model.items[middle + i].entry.id);
  }
  // Anchors the list at the first of the three open records; with 100 000 items that is index 50
  // 000.
  page.model.anchor = ListAnchor{page.model.items[middle].entry.id, 0};
  // Uncounted frames, so that work done only when the page is first drawn stays out of the mean.
  for (int settle = 0; settle < 4; ++settle) {
    draw_page(ui, page, view);
  }
  double spent = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    const double before = bench::thread_cpu_ms();
    draw_page(ui, page, view);
    spent += bench::thread_cpu_ms() - before;
    ++runs;
  }
  // Outside the measure: the frame drew the records of the middle of the list.
  const auto texts = ui.texts();
  if (std::none_of(texts.begin(), texts.end(), [](const testing::DrawnText& text) {
        return text.text.find("service-") != std::string::npos;
      })) {
    state.SkipWithError("no rows drawn mid-list");
  }
  state.counters["activity_frame_ms_100k"] =
      spent / static_cast<double>(std::max<std::uint64_t>(runs, 1));
}
BENCHMARK(BM_ActivityFrame)->Unit(benchmark::kMillisecond)->Iterations(100);
QUORVEL_BENCH_FIGURE(activity_frame_ms_100k, "BM_ActivityFrame/iterations:100",
                     "activity_frame_ms_100k");

void BM_ActivityCheck(benchmark::State& state) {
  boost::asio::io_context io;
  double records_per_s = 0;
  for (auto _ : state) {
    mesh::AuditCheck check;
    // Also builds the store before the clock starts when this benchmark runs alone.
    check.control_key = store().control;
    auto progress = std::make_shared<mesh::LogCheckProgress>();
    const auto start = std::chrono::steady_clock::now();
    base::Result<mesh::WholeLogResult> result =
        run_on(io, mesh::run_whole_log_check(read_query().fetch, std::move(check), progress, {}));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A read that stops early or reports a problem must not pass for a fast one.
    if (!result || result->records != RECORDS || !result->problems.empty()) {
      state.SkipWithError("the check did not read every record cleanly");
      break;
    }
    // Overwritten on each turn: with more than one iteration, the last pace would be reported, not
    // the mean.
    records_per_s = static_cast<double>(RECORDS) / took.count();
  }
  state.counters["activity_check_records_per_s"] = records_per_s;
}
BENCHMARK(BM_ActivityCheck)->Unit(benchmark::kMillisecond)->Iterations(1);
QUORVEL_BENCH_FIGURE(activity_check_records_per_s, "BM_ActivityCheck/iterations:1",
                     "activity_check_records_per_s");

} // namespace
} // namespace quorvel::desktop::activity_page_bench
