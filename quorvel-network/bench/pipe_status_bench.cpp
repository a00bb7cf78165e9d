// `Status` answers per second over the network service's pipe, from 8 connections that each
// ask again as soon as their answer is in, against a bare Unix-socket echo that answers every
// question frame with a frame as long as the service's answer, on the same kind of socket and
// the same client threads:
//
//     service:  client -> socket -> peer check -> read within 10 s -> status while the lock is
//               free -> write
//     bare:     client -> socket -> read one frame -> write a frame of the answer's length
//
// The service answers each connection on one of its pipe loops (PIPE_THREADS), beside its main
// loop, which has the program's threads (one); the echo answers each connection on a thread of
// its own.
//
// answers_per_second counts the answers the clients read whole. Without a membership the
// status reads no file, as on a computer that has not joined.

#include "quorvel/network/run/service_run.h"

#include "quorvel/ip/program/account_places.h"

#include "quorvel/base/loop_threads.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::network {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As many as the service lets one account hold: the clients all run as this process's account.
constexpr int CONNECTIONS = static_cast<int>(ip::ACCOUNT_CONNECTIONS);
constexpr std::size_t ANSWERS_EACH = 4000;
constexpr std::chrono::seconds LONGEST_RUN{20};
// As the program's loop: with more, every hand-off between its coroutines wakes another thread
// and the figure measured those wake-ups instead of the service.
constexpr unsigned IO_THREADS = base::PACKET_LOOP_THREADS;
// `Status`: a message frame of one byte, variant 0.
constexpr std::uint8_t STATUS_QUESTION[] = {0x00, 0x01, 0x01, 0x00};

enum class Server { NetworkService, BareEcho };

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return fd;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  return -1;
}

bool read_all(int fd, std::uint8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one frame whole; its length with the header, or nothing.
std::optional<std::size_t> read_frame(int fd, std::vector<std::uint8_t>& body) {
  std::uint8_t header[3];
  if (!read_all(fd, header, sizeof header)) {
    return std::nullopt;
  }
  body.resize(std::size_t{header[0]} << 8 | header[1]);
  if (!read_all(fd, body.data(), body.size())) {
    return std::nullopt;
  }
  return body.size() + sizeof header;
}

// One connection's questions, one after the other; how many answers came back.
std::size_t ask_status(const fs::path& path, std::chrono::steady_clock::time_point until) {
  const int fd = connect_to(path);
  if (fd < 0) {
    return 0;
  }
  std::vector<std::uint8_t> body;
  std::size_t answers = 0;
  while (answers < ANSWERS_EACH && std::chrono::steady_clock::now() < until) {
    // A closed connection fails the count rather than ending the program with a signal.
    if (::send(fd, STATUS_QUESTION, sizeof STATUS_QUESTION, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof STATUS_QUESTION) ||
        !read_frame(fd, body)) {
      break;
    }
    ++answers;
  }
  ::close(fd);
  return answers;
}

// Answers on all connections at once, every question with a frame of `answer_size` bytes.
class BareEcho {
public:
  BareEcho(const fs::path& path, std::size_t answer_size) : answer_(answer_size, 0) {
    answer_[0] = static_cast<std::uint8_t>((answer_size - 3) >> 8);
    answer_[1] = static_cast<std::uint8_t>(answer_size - 3);
    answer_[2] = 1;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    (void)::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    (void)::listen(listener_, CONNECTIONS);
    accepting_ = std::thread([this] {
      for (int i = 0; i < CONNECTIONS; ++i) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          return;
        }
        answering_.emplace_back([this, fd] { answer(fd); });
      }
    });
  }
  ~BareEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    for (std::thread& thread : answering_) {
      thread.join();
    }
    ::close(listener_);
  }

private:
  void answer(int fd) {
    std::vector<std::uint8_t> body;
    while (read_frame(fd, body)) {
      if (::write(fd, answer_.data(), answer_.size()) != static_cast<ssize_t>(answer_.size())) {
        break;
      }
    }
    ::close(fd);
  }

  std::vector<std::uint8_t> answer_;
  int listener_ = -1;
  std::thread accepting_;
  std::vector<std::thread> answering_;
};

// Runs the service on threads of its own until the object goes away.
class RunningService {
public:
  explicit RunningService(const fs::path& folder) : stop_(io_) {
    RunOptions options;
    options.state_dir = folder / "state";
    options.pipe = folder / "network" / "quorvel-network";
    options.net_pipe = folder / "protected" / "quorvel-net";
    // Root may always ask; another account only when allowed.
    options.allow = {std::to_string(::getuid())};
    fs::create_directories(options.state_dir);
    fs::create_directories(options.pipe.parent_path());
    pipe_ = options.pipe;
    stop_.expires_at(asio::steady_timer::time_point::max());
    StopSignal stop = [this]() -> asio::awaitable<void> {
      (void)co_await stop_.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    base::spawn(io_.get_executor(), "network service",
                run_network_service(
                    options, std::move(stop), [this] { serving_.set_value(); },
                    ServiceRuntime{io_.get_executor(), &blocking_}),
                [](base::Result<void>) {});
    for (unsigned i = 0; i < IO_THREADS; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~RunningService() {
    asio::post(io_, [this] { stop_.cancel(); });
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  bool wait_serving() { return serving_.get_future().wait_for(10s) == std::future_status::ready; }
  const fs::path& pipe() const { return pipe_; }

private:
  asio::io_context io_{static_cast<int>(IO_THREADS)};
  asio::thread_pool blocking_{2};
  asio::steady_timer stop_;
  std::promise<void> serving_;
  fs::path pipe_;
  std::vector<std::thread> threads_;
};

// Answers per second from CONNECTIONS clients; zero when a server did not answer.
double answers_per_second(const fs::path& pipe) {
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + LONGEST_RUN;
  std::vector<std::future<std::size_t>> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    clients.push_back(
        std::async(std::launch::async, [&pipe, until] { return ask_status(pipe, until); }));
  }
  std::size_t answers = 0;
  for (auto& client : clients) {
    answers += client.get();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return static_cast<double>(answers) / took.count();
}

// The length of the service's `Status` answer frame, as the echo must match it.
std::size_t status_answer_size() {
  base::testing::TempFolder folder;
  RunningService service(folder.path());
  if (!service.wait_serving()) {
    return 0;
  }
  const int fd = connect_to(service.pipe());
  std::vector<std::uint8_t> body;
  std::optional<std::size_t> size;
  if (fd >= 0 && ::write(fd, STATUS_QUESTION, sizeof STATUS_QUESTION) ==
                     static_cast<ssize_t>(sizeof STATUS_QUESTION)) {
    size = read_frame(fd, body);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return size.value_or(0);
}

void BM_PipeStatus(benchmark::State& state, Server server) {
  for (auto _ : state) {
    base::testing::TempFolder folder;
    double rate = 0;
    if (server == Server::NetworkService) {
      RunningService service(folder.path());
      if (service.wait_serving()) {
        rate = answers_per_second(service.pipe());
      }
    } else if (const std::size_t size = status_answer_size(); size != 0) {
      const fs::path pipe = folder.path() / "echo";
      BareEcho echo(pipe, size);
      rate = answers_per_second(pipe);
    }
    if (rate == 0) {
      state.SkipWithError("the pipe did not answer");
      return;
    }
    state.counters["answers_per_second"] = rate;
    state.SetIterationTime(static_cast<double>(ANSWERS_EACH * CONNECTIONS) / rate);
  }
}

BENCHMARK_CAPTURE(BM_PipeStatus, network_service, Server::NetworkService)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipeStatus, bare_echo, Server::BareEcho)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

QUORVEL_BENCH_COUNTER_RATIO(network_pipe_status_vs_echo,
                            "BM_PipeStatus/network_service/iterations:1/manual_time",
                            "BM_PipeStatus/bare_echo/iterations:1/manual_time",
                            "answers_per_second");

} // namespace
} // namespace quorvel::network
