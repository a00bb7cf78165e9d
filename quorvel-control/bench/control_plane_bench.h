#pragma once
// What the benchmarks against the real control plane share: the relay and `quorvel_control run`
// with its store on disk and a network "bench" whose machines join with one reusable key, and
// threads of test devices that talk to it, so that the control plane is what is measured.

#include "quorvel/control/testing/saved_addresses.h"
#include "quorvel/control/testing/test_device.h"

#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/main/join_ticket_printer.h"
#include "quorvel/control/main/serving.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/settings/settings.h"
#include "quorvel/transport/testing/program.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control::bench {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::saved_addresses_name;
using testing::TestDevice;
using transport::testing::Program;

constexpr std::chrono::milliseconds PROGRAM_LIMIT = 30s;
constexpr std::chrono::milliseconds START_LIMIT = 180s;

inline std::string built(std::string_view program) {
  return std::string(QUORVEL_BINARY_DIR) + "/" + std::string(program);
}

inline std::string control_program() {
  return built("quorvel-control/quorvel_control");
}

// The control plane's peak resident memory in KiB, from its VmHWM; 0 when unreadable.
inline double peak_memory_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stod(line.substr(6));
    }
  }
  return 0;
}

// The resident memory of this process (the benchmark's devices) in KiB, from its VmRSS; 0 when
// unreadable.
inline double own_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stod(line.substr(6));
    }
  }
  return 0;
}

// The processor time that process `pid` used so far, user and system, in seconds; 0 when
// unreadable.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in brackets may hold spaces: count the fields after its closing bracket.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The relay and the control plane with a network whose machines join with one reusable key.
class RunningControlPlane {
public:
  // The relay, and a network whose machines join with one reusable key, before the control
  // plane runs. Empty on success, else what failed.
  std::string prepare() {
    const std::uint16_t port = transport::testing::free_port();
    relay_ = std::make_unique<Program>(
        std::vector<std::string>{built("quorvel-relay/quorvel_relay"), "--dev", "--hostname",
                                 "127.0.0.1", "--http-bind", fmt::format("127.0.0.1:{}", port)});
    if (!relay_->out().wait_for("use it with:", PROGRAM_LIMIT)) {
      return "the relay did not start";
    }
    relay_url_ = fmt::format("http://127.0.0.1:{}", port);
    if (!command({"relay", "set", relay_url_})) {
      return "the relay was not set";
    }
    std::optional<std::string> admin = command({"network", "create", "bench"});
    if (!admin) {
      return "the network was not made";
    }
    admin_ticket_ = std::move(*admin);
    const std::optional<std::string> ticket =
        command({"key", "create", "bench", "--agent", "--reusable", "--ttl", "0"});
    if (!ticket) {
      return "no join key";
    }
    auto target = testing::read_join_ticket(*ticket);
    if (!target) {
      return "the ticket does not read";
    }
    key_ = target->key;
    return {};
  }

  // Runs the control plane and learns where devices reach it. Empty on success, else what
  // failed.
  std::string serve() {
    const std::optional<std::string> id_line = command({"id"});
    if (!id_line) {
      return "no id";
    }
    const crypto::EndpointId id = mesh::parse_endpoint_id(*id_line).value();
    std::vector<std::string> relays;
    {
      Store store = open_store(db()).value();
      relays = get_relay_urls(store).value();
    }
    // With the line on devices' handshakes that it logs as it stops.
    server_ = std::make_unique<Program>(
        std::vector<std::string>{control_program(), "--state-dir", state_.string(), "run"},
        std::vector<std::string>{"SPDLOG_LEVEL=error,quorvel_control::handshakes=debug,"
                                 "quorvel_control=info"});
    const std::string banner = fmt::format("{}\n", fmt::join(banner_lines(id, db(), relays), "\n"));
    // A control plane with ten thousand devices takes longer to start on a busy machine.
    if (!server_->out().wait_for(banner, START_LIMIT)) {
      return "the control plane did not start: " + server_->err().text();
    }
    // Tickets name the addresses that the running control plane saved.
    if (!saved_addresses_name(db(), relay_url_)) {
      return "the control plane saved no addresses";
    }
    // Read from the store as a ticket names them, rather than from a new key's ticket: making
    // a key writes to the store, which a control plane with ten thousand devices keeps busy for
    // minutes after it starts.
    std::optional<proto::JoinTicket> ticket;
    for (auto until = std::chrono::steady_clock::now() + START_LIMIT;
         !ticket && std::chrono::steady_clock::now() < until;) {
      if (auto store = open_store(db())) {
        if (auto made = make_join_ticket(*store, id, std::nullopt, "bench")) {
          ticket = std::move(*made);
          break;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    if (!ticket) {
      return "the saved addresses do not read";
    }
    at_ = testing::ControlPlaneAt{id, mesh::transport_addresses_of(ticket->control_addrs)};
    return {};
  }

  ~RunningControlPlane() {
    stop_server();
    if (relay_) {
      relay_->signal(SIGTERM);
      (void)relay_->wait_at_most(PROGRAM_LIMIT);
    }
  }

  // Where devices reach the running control plane over UDP alone: its direct addresses once it
  // saved any (it saves its relay first), waiting for them up to START_LIMIT; none when it
  // saved none by then.
  std::optional<testing::ControlPlaneAt> direct_at() const {
    for (auto until = std::chrono::steady_clock::now() + START_LIMIT;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      auto store = open_store(db());
      if (!store) {
        continue;
      }
      auto saved = get_control_addrs(*store);
      if (!saved || saved->ips.empty()) {
        continue;
      }
      proto::DeviceAddrs direct;
      direct.direct = std::move(saved->ips);
      return testing::ControlPlaneAt{at_->id, mesh::transport_addresses_of(direct)};
    }
    return std::nullopt;
  }

  // Stops the control plane and waits for it, up to STOP_LIMIT: its log is whole after.
  void stop_server() {
    if (server_) {
      server_->signal(SIGTERM);
      (void)server_->wait_at_most(STOP_LIMIT);
    }
  }

  const std::string& key() const { return key_; }
  // The ticket of the network's first admin's device.
  const std::string& admin_ticket() const { return admin_ticket_; }
  const testing::ControlPlaneAt& at() const { return *at_; }
  std::filesystem::path db() const { return state_ / "control.db"; }
  pid_t server_pid() const { return server_->pid(); }
  std::string server_log() const { return server_->err().text() + server_->out().text(); }

private:
  std::optional<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), {control_program(), "--state-dir", state_.string()});
    Program program(args);
    if (program.wait_at_most(PROGRAM_LIMIT) != std::optional<int>(0)) {
      return std::nullopt;
    }
    program.out().wait_for_end();
    std::string out = program.out().text();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
      out.pop_back();
    }
    return out;
  }

  base::testing::TempFolder folder_;
  std::filesystem::path state_ = folder_.path() / "state";
  std::unique_ptr<Program> relay_;
  std::unique_ptr<Program> server_;
  std::string relay_url_;
  std::string key_;
  std::string admin_ticket_;
  std::optional<testing::ControlPlaneAt> at_;
};

// The counts of the line the control plane logs as it stops on what its endpoint did with
// devices' handshakes, each by the name it gives it ("3 Retries sent" gives "Retries sent" and
// 3); empty when it logged none.
inline std::vector<std::pair<std::string, double>> logged_handshake_counts(std::string_view log) {
  std::vector<std::pair<std::string, double>> counts;
  const std::size_t at = log.rfind(HANDSHAKES_LOG_PREFIX);
  if (at == std::string_view::npos) {
    return counts;
  }
  std::string_view line = log.substr(at + HANDSHAKES_LOG_PREFIX.size());
  line = line.substr(0, line.find('\n'));
  while (!line.empty()) {
    const std::string_view item = line.substr(0, line.find(", "));
    line.remove_prefix(std::min(line.size(), item.size() + 2));
    const std::size_t space = item.find(' ');
    if (space == std::string_view::npos) {
      break;
    }
    counts.emplace_back(std::string(item.substr(space + 1)),
                        std::stod(std::string(item.substr(0, space))));
  }
  return counts;
}

// Raises this process's limit of open descriptors to the most it may hold, which it gives:
// every device holds sockets of its own.
inline std::size_t raise_descriptor_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(files.rlim_cur);
}

// The descriptors this process holds open.
inline std::size_t open_descriptors() {
  std::error_code failed;
  const std::filesystem::directory_iterator entries("/proc/self/fd", failed);
  return failed ? 0 : static_cast<std::size_t>(std::distance(entries, {}));
}

// Descriptors kept free for what the benchmark opens besides the devices' relay sessions.
inline constexpr std::size_t SPARE_DESCRIPTORS = 256;

// How many of `devices`, whose UDP sockets are open already, may reach the control plane
// through the relay as well: each then holds a TCP connection to it besides its socket. Ten
// thousand devices with both need more than the 20 000 descriptors that machines the
// benchmarks run on allow a process.
inline std::size_t devices_with_relay(std::size_t devices) {
  const std::size_t limit = raise_descriptor_limit();
  const std::size_t held = open_descriptors() + SPARE_DESCRIPTORS;
  return std::min(devices, limit > held ? limit - held : 0);
}

// The devices' side runs on threads of its own, so that the control plane is what is measured.
inline constexpr std::size_t DEVICE_THREADS = 4;

// One thread of devices: its io_context, its devices, the times from question to answer.
// It runs from when its devices were made to the end of the benchmark, so that their
// connections are served between the phases too.
struct DeviceThread {
  DeviceThread() = default;
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;
  ~DeviceThread() {
    work.reset();
    io.stop();
    if (runner.joinable()) {
      runner.join();
    }
  }

  void start() {
    runner = std::thread([this] { io.run(); });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::list<TestDevice> devices;
  std::vector<double> latencies_us;
  std::uint64_t failures = 0;
  std::string first_failure;
  std::thread runner;
};

// `count` machines "machine-0", "machine-1", ... spread over `threads` in turn, each enrolled
// through `plane`'s store with its machines' key, as a Join with the key does it, before the
// control plane runs: joining is not what is measured, and the strangers' join limits would
// take minutes for many. With `apart`, each device sends from a loopback address of its own
// (127.1.0.1, 127.1.0.2, ...), as devices on many networks do; else all from this machine's.
// Their endpoints take `transport`'s settings. Empty on success, else what failed.
inline std::string make_enrolled_machines(std::list<DeviceThread>& threads, std::size_t count,
                                          RunningControlPlane& plane, bool apart = false,
                                          const transport::TransportSettings& transport = {}) {
  for (std::size_t i = 0; i < count; ++i) {
    DeviceThread& thread =
        *std::next(threads.begin(), static_cast<std::ptrdiff_t>(i % threads.size()));
    const base::IpAddress at =
        apart ? base::IpAddress(base::Ipv4Address{{127, 1, static_cast<std::uint8_t>(i / 200),
                                                   static_cast<std::uint8_t>(i % 200 + 1)}})
              : base::IpAddress::unspecified(base::IpFamily::V4);
    auto device = TestDevice::create(thread.io.get_executor(), at, transport);
    if (!device) {
      return "a device could not be made";
    }
    thread.devices.push_back(std::move(*device));
  }
  Store store = open_store(plane.db()).value();
  std::size_t n = 0;
  for (DeviceThread& thread : threads) {
    for (TestDevice& device : thread.devices) {
      const proto::DeviceInfo info{fmt::format("machine-{}", n++), "linux", "x86_64", "1.0"};
      if (!enrol_with_join_key(store, plane.key(), device.id(), info, base::unix_time_ms())) {
        return "a device could not be enrolled";
      }
    }
  }
  return {};
}

// Attempts at connecting each device and checking in once, when the ones before timed out or
// lost their connection.
inline constexpr std::size_t CONNECT_ATTEMPTS = 3;

// Connects `device` to `target` and has it ask once; empty on success, else what failed. A
// busy control plane may leave a handshake unanswered past its time-out, or close a connection
// whose handshake completed while its queue of new connections was full: the device then
// connects again, as devices do, CONNECT_ATTEMPTS times in all. A refusal is not retried.
inline asio::awaitable<std::string> connect_and_check_in(TestDevice& device,
                                                         const testing::ControlPlaneAt& target) {
  std::string failed;
  for (std::size_t attempt = 0; attempt < CONNECT_ATTEMPTS; ++attempt) {
    auto reached = co_await device.reach(target);
    if (!reached) {
      failed = "reaching: " + reached.error().chain_text();
      if (reached.error().is(base::ErrorKind::TimedOut)) {
        continue;
      }
      co_return failed;
    }
    proto::ControlRequest whoami{proto::ControlRequest::Whoami{}};
    auto first = co_await device.ask(std::move(whoami));
    if (!first) {
      failed = "first: " + first.error().chain_text();
      continue;
    }
    if (!std::holds_alternative<proto::ControlReply::Me>(first->value)) {
      co_return "the first check-in was refused";
    }
    co_return std::string();
  }
  co_return failed;
}

// Connects the thread's devices one after another and has each ask once, so that the measured
// check-ins find them connected. One at a time: a thousand handshakes at once overflow what the
// control plane's node holds for its acceptor, which then closes the newest connections. With
// `lanes` above 1, that many run side by side, each taking every `lanes`-th device from
// `first_lane` (the caller spawns one task per lane). The thread's devices from `relayed` on
// reach it over UDP alone.
inline asio::awaitable<void> connect_devices(DeviceThread& thread, testing::ControlPlaneAt at,
                                             std::size_t lanes = 1, std::size_t first_lane = 0,
                                             std::size_t relayed = SIZE_MAX,
                                             std::optional<testing::ControlPlaneAt> direct = {}) {
  std::size_t index = 0;
  for (TestDevice& device : thread.devices) {
    const bool with_relay = index < relayed;
    if (index++ % lanes != first_lane) {
      continue;
    }
    const testing::ControlPlaneAt& target = with_relay || !direct ? at : *direct;
    std::string failed = co_await connect_and_check_in(device, target);
    if (failed.empty()) {
      continue;
    }
    ++thread.failures;
    if (thread.first_failure.empty()) {
      thread.first_failure = std::move(failed);
    }
  }
}

// How many devices of `admin_thread` and `threads` failed to connect or check in first, and
// the first such failure; empty when none did.
inline std::string connect_failures(const std::list<DeviceThread>& admin_thread,
                                    const std::list<DeviceThread>& threads) {
  std::uint64_t failures = 0;
  std::string first;
  for (const std::list<DeviceThread>* list : {&admin_thread, &threads}) {
    for (const DeviceThread& thread : *list) {
      failures += thread.failures;
      if (first.empty()) {
        first = thread.first_failure;
      }
    }
  }
  return failures == 0 ? std::string()
                       : fmt::format("{} devices did not connect: {}", failures, first);
}

// Runs the tasks `make` gives on their threads and waits for all of them.
template <class Make>
void run_and_wait(std::list<DeviceThread>& threads, std::size_t tasks, Make make) {
  std::latch done(static_cast<std::ptrdiff_t>(tasks));
  auto spawn = [&done](DeviceThread& thread, asio::awaitable<void> task) {
    asio::co_spawn(thread.io, std::move(task), [&done](std::exception_ptr failed) {
      if (failed) {
        std::rethrow_exception(failed);
      }
      done.count_down();
    });
  };
  for (DeviceThread& thread : threads) {
    make(thread, spawn);
  }
  done.wait();
}

// Runs `make(thread, device)` for every device on its thread and waits for all of them.
template <class Make> void on_every_device(std::list<DeviceThread>& threads, Make make) {
  std::size_t devices = 0;
  for (const DeviceThread& thread : threads) {
    devices += thread.devices.size();
  }
  run_and_wait(threads, devices, [&](DeviceThread& thread, auto& spawn) {
    for (TestDevice& device : thread.devices) {
      spawn(thread, make(thread, device));
    }
  });
}

// Closes every device of `threads` once they run, so that no device is left with work on a
// thread that stops. Nothing before they were started.
inline void close_devices(std::list<DeviceThread>& threads) {
  if (threads.empty() || !threads.front().runner.joinable()) {
    return;
  }
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
}

// Watchers kept per device thread, in the order of its devices. A watcher type has
// `failure` (empty while it is well), `done_at` (when it saw the last change) and `received`.
template <class Watcher> using WatchersByThread = std::list<std::list<Watcher>>;

// One watcher per device of each thread, made from a pointer to its device.
template <class Watcher> WatchersByThread<Watcher> watchers_of(std::list<DeviceThread>& threads) {
  WatchersByThread<Watcher> watchers;
  for (DeviceThread& thread : threads) {
    std::list<Watcher>& own = watchers.emplace_back();
    for (TestDevice& device : thread.devices) {
      own.push_back({&device});
    }
  }
  return watchers;
}

// Runs `start(own)` for each thread's watchers on that thread and waits for all.
template <class Watcher, class Start>
void on_every_thread(std::list<DeviceThread>& threads, WatchersByThread<Watcher>& watchers,
                     Start start) {
  auto own = watchers.begin();
  run_and_wait(threads, threads.size(),
               [&](DeviceThread& thread, auto& spawn) { spawn(thread, start(*own++)); });
}

// Runs the task `make(watcher)` of every watcher on its device's thread and waits for all.
template <class Watcher, class Make>
void on_every_watcher(std::list<DeviceThread>& threads, WatchersByThread<Watcher>& watchers,
                      Make make) {
  std::size_t count = 0;
  for (const std::list<Watcher>& own : watchers) {
    count += own.size();
  }
  auto own = watchers.begin();
  run_and_wait(threads, count, [&](DeviceThread& thread, auto& spawn) {
    for (Watcher& watcher : *own++) {
      spawn(thread, make(watcher));
    }
  });
}

// The first watcher's failure, or empty.
template <class Watcher> std::string first_failure(const WatchersByThread<Watcher>& watchers) {
  for (const std::list<Watcher>& own : watchers) {
    for (const Watcher& watcher : own) {
      if (!watcher.failure.empty()) {
        return watcher.failure;
      }
    }
  }
  return {};
}

// When the last watcher was done, and not before `start`.
template <class Watcher>
std::chrono::steady_clock::time_point last_done(const WatchersByThread<Watcher>& watchers,
                                                std::chrono::steady_clock::time_point start) {
  auto last = start;
  for (const std::list<Watcher>& own : watchers) {
    for (const Watcher& watcher : own) {
      last = std::max(last, watcher.done_at);
    }
  }
  return last;
}

// What all watchers received in all.
template <class Watcher> std::uint64_t received_in_all(const WatchersByThread<Watcher>& watchers) {
  std::uint64_t received = 0;
  for (const std::list<Watcher>& own : watchers) {
    for (const Watcher& watcher : own) {
      received += watcher.received;
    }
  }
  return received;
}

// Connects the `machines` machines of `threads` to the running control plane of `plane` and has
// each ask once, `lanes` of each thread's machines side by side (`connect_devices`): those of
// every thread alike, the first ones through the relay, the rest (when there are more than
// descriptors for them) over UDP alone. Empty when the direct addresses needed are known, else
// what failed; the machines' own failures are left in their threads.
inline std::string connect_machines(RunningControlPlane& plane, std::list<DeviceThread>& threads,
                                    std::size_t machines, std::size_t lanes) {
  const testing::ControlPlaneAt at = plane.at();
  const std::size_t with_relay = devices_with_relay(machines);
  const std::size_t relayed = with_relay < machines ? with_relay / threads.size() : SIZE_MAX;
  std::optional<testing::ControlPlaneAt> direct;
  if (with_relay < machines) {
    direct = plane.direct_at();
    if (!direct) {
      return "no descriptors for every machine's relay session, and no direct address";
    }
  }
  run_and_wait(threads, threads.size() * lanes,
               [&at, lanes, relayed, &direct](DeviceThread& thread, auto& spawn) {
                 for (std::size_t lane = 0; lane < lanes; ++lane) {
                   spawn(thread, connect_devices(thread, at, lanes, lane, relayed, direct));
                 }
               });
  return {};
}

// The control plane of `plane` served with an admin's device on `admin_thread` (its only
// device) and `machines` enrolled machines spread over `threads`, all enrolled through the
// store before it runs and connected once it does, every device's endpoint with `transport`'s
// settings, `lanes` of each thread's machines connecting side by side (`connect_devices`).
// Empty on success, else what failed.
inline std::string serve_admin_and_machines(RunningControlPlane& plane,
                                            std::list<DeviceThread>& admin_thread,
                                            std::list<DeviceThread>& threads, std::size_t machines,
                                            const transport::TransportSettings& transport = {},
                                            std::size_t lanes = 1) {
  if (std::string failed = plane.prepare(); !failed.empty()) {
    return failed;
  }
  auto admin_made = TestDevice::create(admin_thread.front().io.get_executor(),
                                       base::IpAddress::unspecified(base::IpFamily::V4), transport);
  if (!admin_made) {
    return "the admin's device could not be made";
  }
  TestDevice& admin = admin_thread.front().devices.emplace_back(std::move(*admin_made));
  if (std::string failed = make_enrolled_machines(threads, machines, plane, false, transport);
      !failed.empty()) {
    return failed;
  }
  // The admin's device enrolled the same way.
  {
    Store store = open_store(plane.db()).value();
    const std::string admin_key = testing::read_join_ticket(plane.admin_ticket()).value().key;
    const proto::DeviceInfo laptop{"laptop", "linux", "x86_64", "1.0"};
    if (!enrol_with_join_key(store, admin_key, admin.id(), laptop, base::unix_time_ms())) {
      return "the admin's device could not be enrolled";
    }
  }
  admin_thread.front().start();
  for (DeviceThread& thread : threads) {
    thread.start();
  }
  if (std::string failed = plane.serve(); !failed.empty()) {
    return failed;
  }
  const testing::ControlPlaneAt at = plane.at();
  run_and_wait(admin_thread, 1, [&at](DeviceThread& thread, auto& spawn) {
    spawn(thread, connect_devices(thread, at));
  });
  if (std::string failed = connect_machines(plane, threads, machines, lanes); !failed.empty()) {
    return failed;
  }
  return connect_failures(admin_thread, threads);
}

} // namespace quorvel::control::bench
