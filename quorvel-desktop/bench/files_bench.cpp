// What the Files page costs with a large folder and a large file.
//
// files_listing_100k_first_frame_ms: a listing of 100 000 entries arrives in a folder pane's
// load slot, as the listing action leaves it, and the window thread's CPU time runs to the end
// of the first frame that draws it: applying the outcome (ordering the entries) and drawing the
// list headless. The agent sends at most 20 000 entries; the page must not rely on that.
// files_listing_100k_scroll_frame_ms: the CPU time of one frame of that list while it is
// scrolled a page a frame.
//
// files_queue_vs_raw_download and files_queue_vs_raw_upload: 512 MiB moved on loopback between
// the app's node and a test agent, through the transfer list (its run, slot, destination claim,
// progress reports and the window's repaints, each repaint drawing the transfer rows) against
// download_agent_file or upload_agent_file alone, interleaved so that both sides meet the same
// load of the machine: the fastest raw time over the fastest queue time of ten rounds, after one
// round that warms both up. On a shared machine a transfer that writes 512 MiB now and then
// takes twice its time behind the disk or other programs, on either side; the fastest of each
// side is what the side itself costs. The agent's bytes do not compress, as most large files do
// not, and the agent checks the upload's hash as a machine does.

#include "bench_app.h"

#include "quorvel/desktop/files/browser/folder_browser.h"
#include "quorvel/desktop/files/list/file_list.h"
#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers/transfer_panel.h"
#include "quorvel/desktop/files/transfers/transfer_summary.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/agent_client/files/download.h"
#include "quorvel/mesh/agent_client/files/upload.h"
#include "quorvel/mesh/agent_client/packed_stream.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/sample_data.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t LISTED_ENTRIES = 100'000;
const ImVec2 WINDOW_SIZE{1280, 800};

// 5 Mar 2024, 09:07 UTC: the entries' times lie in the two years before it.
constexpr std::uint64_t LISTED_AT_MS = 1'709'629'620'000;
constexpr std::uint64_t DAY_MS = 86'400'000;

// The names a well-used home or photo folder holds: numbered camera files and documents with
// numbers in their names (which the natural order compares by value), versioned archives, names
// with letters outside ASCII, folders and a few hidden entries, in no particular order.
std::vector<ListedEntry> sample_entries(std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<ListedEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = i / 10;
    ListedEntry entry;
    entry.kind = proto::FileKind::File;
    switch (i % 10) {
    case 0:
      entry.name = fmt::format("IMG_{:04}.jpg", n);
      break;
    case 1:
      entry.name = fmt::format("report {}.pdf", n);
      break;
    case 2:
      entry.name = fmt::format("DSC{:05}.JPG", n);
      break;
    case 3:
      entry.name = fmt::format("Project {}", n);
      entry.kind = proto::FileKind::Dir;
      break;
    case 4:
      entry.name = fmt::format("Screenshot 2024-03-05 at 09.07.{}.png", n);
      break;
    case 5:
      entry.name = fmt::format("invoice_2023_{:04}.pdf", n);
      break;
    case 6:
      entry.name = fmt::format("track {:02} - take {}.flac", n % 100, n);
      break;
    case 7:
      entry.name = fmt::format("backup-v{}.{}.tar.gz", n / 100, n % 100);
      break;
    case 8:
      entry.name = n % 2 == 0 ? fmt::format("Résumé {}.docx", n) : fmt::format("notes-{}.txt", n);
      break;
    case 9:
      entry.name = n % 10 == 0 ? fmt::format(".cache-{}", n) : fmt::format("photos {}", n);
      entry.kind = proto::FileKind::Dir;
      break;
    }
    entry.lower_name = base::lower_case(entry.name);
    entry.size = entry.kind == proto::FileKind::Dir ? 4096 : random() % (std::uint64_t{50} << 20);
    const std::uint64_t age = i % 20 == 0 ? random() % DAY_MS : random() % (730 * DAY_MS);
    entry.modified_ms = LISTED_AT_MS - age;
    entries.push_back(std::move(entry));
  }
  std::shuffle(entries.begin(), entries.end(), random);
  return entries;
}

const Listing& sample_listing() {
  static const Listing listing{"/home/ann/Pictures", sample_entries(LISTED_ENTRIES), std::nullopt,
                               false};
  return listing;
}

MachineEntry online_machine() {
  MachineEntry machine;
  machine.name = "build-box";
  machine.online = true;
  machine.can_read = true;
  machine.can_write = true;
  return machine;
}

// A pane that has just navigated into the folder, its load's slot holding `listing` as the
// finished listing action leaves it.
FolderBrowser browser_with_arrived(Listing listing) {
  FolderBrowser browser = new_folder_browser(MachineTarget{"build-box", std::nullopt, {}}, {});
  browser.path = listing.path;
  browser.fresh_folder = true;
  // The load's task has ended, so nothing runs on its executor: taking the outcome only posts
  // the task's abort there.
  static asio::io_context unused;
  auto task = std::make_shared<ActionTask::State>(unused.get_executor());
  task->ended.store(true);
  auto slot = std::make_shared<TypedActionSlot<ListingOutcome>>();
  slot->put(ListingOutcome{std::move(listing)});
  browser.pending_load = StartedTypedAction<ListingOutcome>{std::move(slot), ActionTask(task)};
  return browser;
}

struct ListPage {
  testing::HeadlessUi ui{WINDOW_SIZE};
  MachineEntry machine = online_machine();
  SortSetting sort;
  PageActions actions;

  // Applies what arrived, as every frame does first, and draws the list.
  void frame(FolderBrowser& browser) {
    apply_finished_load(browser, sort);
    ui.frame(
        [&] { draw_file_list(browser, machine, false, sort, actions, base::Clock::time_point{}); });
    actions.clear();
  }
};

// The list's scroll area, once a frame has drawn it.
ImGuiWindow* entries_window(ImGuiContext& context) {
  for (ImGuiWindow* window : context.Windows) {
    const std::string_view name = window->Name;
    if (name.find("files-page-list") != std::string_view::npos &&
        name.find("/entries_") != std::string_view::npos) {
      return window;
    }
  }
  return nullptr;
}

void BM_FilesListing100kFirstFrame(benchmark::State& state) {
  ListPage page;
  // The page was on show before the folder arrived.
  FolderBrowser small = browser_with_arrived(Listing{"/home/ann", sample_entries(50), {}, false});
  page.frame(small);
  double apply_spent = 0;
  double spent = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FolderBrowser browser = browser_with_arrived(sample_listing());
    state.ResumeTiming();
    const double before = bench::thread_cpu_ms();
    apply_finished_load(browser, page.sort);
    const double applied = bench::thread_cpu_ms();
    page.frame(browser);
    const double drawn = bench::thread_cpu_ms();
    apply_spent += applied - before;
    spent += drawn - before;
    ++frames;
    if (!browser.view || browser.view->entries.size() != LISTED_ENTRIES ||
        !page.ui.find_text(browser.view->entries[browser.view->visible_order[0]].name)) {
      state.SkipWithError("the first frame did not draw the listing");
      return;
    }
    state.PauseTiming();
    browser = FolderBrowser{};
    state.ResumeTiming();
  }
  state.counters["files_listing_100k_first_frame_ms"] = spent / static_cast<double>(frames);
  state.counters["applying_ms"] = apply_spent / static_cast<double>(frames);
}
BENCHMARK(BM_FilesListing100kFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);
QUORVEL_BENCH_FIGURE(files_listing_100k_first_frame_ms,
                     "BM_FilesListing100kFirstFrame/iterations:20",
                     "files_listing_100k_first_frame_ms");

void BM_FilesListing100kScrollFrame(benchmark::State& state) {
  ListPage page;
  FolderBrowser browser = browser_with_arrived(sample_listing());
  page.frame(browser);
  ImGuiWindow* entries = entries_window(*page.ui.context());
  if (entries == nullptr) {
    state.SkipWithError("the list drew no scroll area");
    return;
  }
  const float page_height = entries->InnerRect.GetHeight();
  double spent = 0;
  std::int64_t frames = 0;
  float scroll = 0;
  float furthest = 0;
  for (auto _ : state) {
    scroll += page_height;
    if (entries->ScrollMax.y > 0 && scroll > entries->ScrollMax.y) {
      scroll = 0;
    }
    ImGui::SetCurrentContext(page.ui.context());
    ImGui::SetScrollY(entries, scroll);
    const double before = bench::thread_cpu_ms();
    page.frame(browser);
    spent += bench::thread_cpu_ms() - before;
    furthest = std::max(furthest, entries->Scroll.y);
    ++frames;
  }
  // The last frame drew the rows at its scroll position.
  const FolderView& view = *browser.view;
  const auto row = static_cast<std::size_t>(entries->Scroll.y / FILE_LIST_ROW_HEIGHT) + 1;
  if (furthest < page_height * 100 ||
      !page.ui.find_text(view.entries[view.visible_order[row]].name)) {
    state.SkipWithError("the list did not scroll");
    return;
  }
  state.counters["files_listing_100k_scroll_frame_ms"] = spent / static_cast<double>(frames);
}
BENCHMARK(BM_FilesListing100kScrollFrame)->Unit(benchmark::kMicrosecond)->Iterations(2000);
QUORVEL_BENCH_FIGURE(files_listing_100k_scroll_frame_ms,
                     "BM_FilesListing100kScrollFrame/iterations:2000",
                     "files_listing_100k_scroll_frame_ms");
// The files pane is the folder pane of the Files page: its steady frame is the scrolling one.
QUORVEL_BENCH_FIGURE(files_pane_frame_ms, "BM_FilesListing100kScrollFrame/iterations:2000",
                     "files_listing_100k_scroll_frame_ms");

constexpr std::uint64_t FILE_BYTES = std::uint64_t{512} << 20;
constexpr std::size_t CHUNK = std::size_t{1} << 20;
// The file repeats this sample, far beyond the compressor's window.
constexpr std::size_t FILE_SAMPLE_BYTES = std::size_t{16} << 20;
constexpr std::string_view REMOTE_FILE = "/srv/big.bin";
constexpr std::string_view REMOTE_FOLDER = "/srv/in";
constexpr std::string_view UPLOADED_NAME = "big.bin";

const base::Bytes& file_sample() {
  static const base::Bytes bytes = mesh::testing::random_bytes(FILE_SAMPLE_BYTES, 7);
  return bytes;
}

const proto::Digest32& file_hash() {
  static const proto::Digest32 hash = [] {
    auto hasher = crypto::Blake3::hasher();
    for (std::uint64_t at = 0; at < FILE_BYTES; at += FILE_SAMPLE_BYTES) {
      hasher.update(file_sample());
    }
    return hasher.finalize();
  }();
  return hash;
}

// The machine's side: downloads of REMOTE_FILE from where they ask, uploads read and checked
// against their trailer without keeping them, and empty folder listings.
asio::awaitable<void> serve_download(mesh::testing::AgentCall& call,
                                     const proto::DownloadRequest& asked) {
  const std::uint64_t offset = std::min(asked.offset, FILE_BYTES);
  const proto::AgentReply ready{proto::AgentReply::DownloadReady{asked.path, FILE_BYTES, offset}};
  if (!co_await proto::send_typed_message(call.stream.send, ready)) {
    co_return;
  }
  const base::Bytes& bytes = file_sample();
  for (std::uint64_t at = offset; at < FILE_BYTES;) {
    const std::size_t from = static_cast<std::size_t>(at % bytes.size());
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>({FILE_BYTES - at, CHUNK, bytes.size() - from}));
    if (!co_await mesh::testing::write_data(call.stream.send,
                                            base::ByteView(bytes.data() + from, length))) {
      co_return;
    }
    at += length;
  }
  if (co_await proto::send_typed_message(call.stream.send, file_hash())) {
    (void)co_await call.stream.send.finish();
  }
}

asio::awaitable<void> serve_upload(mesh::testing::AgentCall& call,
                                   const proto::UploadRequest& asked) {
  const proto::AgentReply ready{proto::AgentReply::UploadReady{asked.path, 0}};
  if (!co_await proto::send_typed_message(call.stream.send, ready) ||
      !co_await call.stream.send.end_message()) {
    co_return;
  }
  auto hasher = crypto::Blake3::hasher();
  base::Bytes buffer(CHUNK);
  for (std::uint64_t left = asked.size; left > 0;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
    const std::span<std::uint8_t> piece(buffer.data(), length);
    if (!co_await mesh::read_packed_block(call.stream.recv, piece)) {
      co_return;
    }
    hasher.update(base::ByteView(piece.data(), piece.size()));
    left -= length;
  }
  auto trailer = co_await proto::receive_typed_message<proto::Digest32>(call.stream.recv);
  if (!trailer) {
    co_return;
  }
  const proto::AgentReply answer =
      *trailer == proto::Digest32(hasher.finalize())
          ? proto::AgentReply{proto::AgentReply::UploadDone{asked.path, asked.size}}
          : proto::AgentReply{proto::ErrorBody{proto::AgentErrorCode::IntegrityFailed,
                                               "uploaded data did not match"}};
  (void)co_await mesh::testing::answer_and_finish(call.stream, answer);
}

asio::awaitable<void> serve(mesh::testing::AgentCall call) {
  const auto& command = call.request.request.value;
  if (const auto* download = std::get_if<proto::DownloadRequest>(&command)) {
    co_await serve_download(call, *download);
  } else if (const auto* upload = std::get_if<proto::UploadRequest>(&command)) {
    co_await serve_upload(call, *upload);
  } else if (const auto* list = std::get_if<proto::ListRequest>(&command)) {
    const proto::AgentReply listed{proto::DirListing{list->path, {}, false}};
    (void)co_await mesh::testing::answer_and_finish(call.stream, listed);
  }
}

asio::awaitable<void> close_agent(mesh::testing::TestAgent agent) {
  co_await agent.close();
}

// The window thread's wake-ups: the runs' repaint requests, from any thread.
struct Repaints {
  std::mutex mu;
  std::condition_variable asked;
  // Guarded by mu.
  bool pending = false;

  void request() {
    {
      const std::lock_guard lock(mu);
      pending = true;
    }
    asked.notify_one();
  }
  void wait() {
    std::unique_lock lock(mu);
    asked.wait_for(lock, 100ms, [this] { return pending; });
    pending = false;
  }
};

// The app's node and a test agent on threads of their own, on loopback, with a temporary
// folder for the local files, which goes with it.
struct LoopbackMachine {
  Repaints repaints;
  base::testing::TempFolder folder;
  transport::testing::IoThread agent_thread;
  transport::testing::IoThread device_thread;
  asio::thread_pool blocking{2};
  std::shared_ptr<transport::MemoryLookup> lookup = std::make_shared<transport::MemoryLookup>();
  const mesh::DeviceKey key = *mesh::DeviceKey::generate();
  std::optional<mesh::testing::TestAgent> agent;
  std::optional<transport::Endpoint> endpoint;
  std::optional<mesh::MeshNode> node;
  // The frames the window thread drew for queued transfers.
  std::uint64_t frames = 0;

  // False when an endpoint could not be bound.
  bool start() {
    auto started =
        mesh::testing::TestAgent::start(agent_thread.io.get_executor(), lookup,
                                        [](mesh::testing::AgentCall call) -> asio::awaitable<void> {
                                          co_await serve(std::move(call));
                                        });
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup};
    auto bound =
        transport::Endpoint::bind(device_thread.io.get_executor(), *key.transport_key(), config);
    if (!started || !bound) {
      return false;
    }
    agent.emplace(std::move(*started));
    endpoint.emplace(std::move(*bound));
    node.emplace(mesh::MeshNode{mesh::NodeRuntime{device_thread.io.get_executor(),
                                                  blocking.get_executor(),
                                                  &base::SystemClock::instance(),
                                                  {},
                                                  {}},
                                {},
                                *endpoint,
                                lookup});
    return true;
  }

  ~LoopbackMachine() {
    node.reset();
    if (endpoint) {
      device_thread.run(transport::testing::close_endpoint(*endpoint));
    }
    if (agent) {
      agent_thread.run(close_agent(std::move(*agent)));
    }
    blocking.join();
  }
};

bool write_upload_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) {
    return false;
  }
  bool written = true;
  for (std::uint64_t at = 0; at < FILE_BYTES && written; at += FILE_SAMPLE_BYTES) {
    written = std::fwrite(file_sample().data(), 1, FILE_SAMPLE_BYTES, file) == FILE_SAMPLE_BYTES;
  }
  return std::fclose(file) == 0 && written;
}

enum class Way { Download, Upload };

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// What one transfer took: the window thread's wait, and the CPU time of the whole program
// (the agent's share is the same on both sides).
struct Spent {
  double seconds = 0;
  double cpu_seconds = 0;
};

// One side of the comparison; none when it failed.
using Side = std::optional<Spent>;

class Stopwatch {
public:
  Spent spent() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(),
            process_cpu_seconds() - cpu_started_};
  }

private:
  static double process_cpu_seconds() {
    return transport::testing::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  }
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  double cpu_started_ = process_cpu_seconds();
};

Side raw_transfer(LoopbackMachine& machine, Way way, const fs::path& local) {
  const Stopwatch stopwatch;
  bool done = false;
  if (way == Way::Download) {
    const mesh::DownloadOptions options;
    done = machine.device_thread
               .run(mesh::download_agent_file(*machine.node, machine.key, machine.agent->id(),
                                              std::string(REMOTE_FILE), local, options, {}))
               .has_value();
  } else {
    const mesh::UploadOptions options;
    const std::string destination = fmt::format("{}/{}", REMOTE_FOLDER, UPLOADED_NAME);
    done = machine.device_thread
               .run(mesh::upload_agent_file(*machine.node, machine.key, machine.agent->id(), local,
                                            destination, options, {}))
               .has_value();
  }
  if (!done) {
    return std::nullopt;
  }
  return stopwatch.spent();
}

// Through the list as the page adds it, the window thread drawing the transfer rows on every
// repaint until the transfer has ended.
Side queued_transfer(LoopbackMachine& machine, TransferList& list, testing::HeadlessUi& ui, Way way,
                     const fs::path& local) {
  TransferDirection direction;
  if (way == Way::Download) {
    direction.value =
        TransferDirection::Download{std::string(REMOTE_FILE), local.parent_path(), std::nullopt};
  } else {
    direction.value = TransferDirection::Upload{local, std::string(REMOTE_FOLDER)};
  }
  TransfersPanelState panel;
  const Stopwatch stopwatch;
  list.add("build-box", std::nullopt, machine.agent->id(),
           {TransferRequest{std::move(direction), FILE_BYTES}});
  for (;;) {
    machine.repaints.wait();
    const auto now = base::SystemClock::instance().now();
    const TransferSummary summary = summarize_transfers(list.transfers(), now);
    ui.frame([&] { (void)draw_transfer_rows(panel, list.transfers(), summary, now); });
    ++machine.frames;
    const Transfer& transfer = list.transfers().back();
    const std::lock_guard lock(transfer.state->mu);
    if (!transfer.state->state.status.active()) {
      if (!std::holds_alternative<TransferStatus::Finished>(transfer.state->state.status.value)) {
        return std::nullopt;
      }
      break;
    }
  }
  const Spent spent = stopwatch.spent();
  list.clear_finished();
  return spent;
}

void queue_against_raw(benchmark::State& state, Way way, const char* ratio_name) {
  (void)file_hash();
  LoopbackMachine machine;
  if (!machine.start()) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  const fs::path raw_folder = machine.folder.path() / "raw";
  const fs::path queue_folder = machine.folder.path() / "queue";
  fs::create_directories(raw_folder);
  fs::create_directories(queue_folder);
  const fs::path upload_file = machine.folder.path() / std::string(UPLOADED_NAME);
  if (way == Way::Upload && !write_upload_file(upload_file)) {
    state.SkipWithError("writing the file to upload");
    return;
  }
  const fs::path raw_local =
      way == Way::Download ? raw_folder / std::string(UPLOADED_NAME) : upload_file;
  const fs::path queue_local =
      way == Way::Download ? queue_folder / std::string(UPLOADED_NAME) : upload_file;
  testing::HeadlessUi ui{WINDOW_SIZE};
  TransferList list(TransferRuntime{*machine.node, machine.key, [&machine] {
                                      machine.repaints.request();
                                    }});
  // A round of both, not counted, so that neither side alone meets a cold start.
  if (!raw_transfer(machine, way, raw_local) ||
      !queued_transfer(machine, list, ui, way, queue_local)) {
    state.SkipWithError("the first transfers failed");
    return;
  }
  if (way == Way::Download) {
    fs::remove(raw_local);
    fs::remove(queue_local);
  }
  machine.frames = 0;
  std::vector<double> raw_seconds;
  std::vector<double> queue_seconds;
  std::vector<double> raw_cpu_seconds;
  std::vector<double> queue_cpu_seconds;
  // Raw over queue, of the two transfers of each round, which meet much the same load.
  std::vector<double> round_ratios;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    // Each side goes first every other round.
    Side raw;
    Side queued;
    if (rounds % 2 == 0) {
      raw = raw_transfer(machine, way, raw_local);
      queued = queued_transfer(machine, list, ui, way, queue_local);
    } else {
      queued = queued_transfer(machine, list, ui, way, queue_local);
      raw = raw_transfer(machine, way, raw_local);
    }
    if (!raw || !queued) {
      state.SkipWithError(raw ? "the queued transfer failed" : "the raw transfer failed");
      return;
    }
    raw_seconds.push_back(raw->seconds);
    queue_seconds.push_back(queued->seconds);
    raw_cpu_seconds.push_back(raw->cpu_seconds);
    queue_cpu_seconds.push_back(queued->cpu_seconds);
    round_ratios.push_back(raw->seconds / queued->seconds);
    ++rounds;
    if (way == Way::Download) {
      fs::remove(raw_local);
      fs::remove(queue_local);
    }
  }
  const double mebibytes = static_cast<double>(FILE_BYTES >> 20);
  state.counters["raw_MiB_per_s"] = mebibytes / fastest(raw_seconds);
  state.counters["queue_MiB_per_s"] = mebibytes / fastest(queue_seconds);
  state.counters["cpu_raw_over_queue"] = fastest(raw_cpu_seconds) / fastest(queue_cpu_seconds);
  state.counters["median_round_ratio"] = median(round_ratios);
  state.counters["frames_per_queued_transfer"] =
      static_cast<double>(machine.frames) / static_cast<double>(rounds);
  state.counters[ratio_name] = fastest(raw_seconds) / fastest(queue_seconds);
}

void BM_FilesQueueVsRawDownload(benchmark::State& state) {
  queue_against_raw(state, Way::Download, "files_queue_vs_raw_download");
}
void BM_FilesQueueVsRawUpload(benchmark::State& state) {
  queue_against_raw(state, Way::Upload, "files_queue_vs_raw_upload");
}
BENCHMARK(BM_FilesQueueVsRawDownload)->Iterations(10)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FilesQueueVsRawUpload)->Iterations(10)->UseRealTime()->Unit(benchmark::kSecond);
// Raw time over queue time: 1 when the queue costs nothing.
QUORVEL_BENCH_MEASURED_RATIO(files_queue_vs_raw_download,
                             "BM_FilesQueueVsRawDownload/iterations:10/real_time",
                             "files_queue_vs_raw_download");
QUORVEL_BENCH_MEASURED_RATIO(files_queue_vs_raw_upload,
                             "BM_FilesQueueVsRawUpload/iterations:10/real_time",
                             "files_queue_vs_raw_upload");

} // namespace
} // namespace quorvel::desktop::files
