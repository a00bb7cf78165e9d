// TCP through the private network against one QUIC stream, in the same run: one connection from the
// computer's namespace to the machine's private address (TUN, `quorvel_net`, the engine of
// `quorvel_network`, the QUIC link, the machine's agent, its `quorvel_net` and TUN), then one QUIC
// stream from an endpoint in the computer's namespace to one in the machine agent's, over the same
// veths and router that their link takes, without any adapter; each carries the same 256 MiB. The
// two run in pairs, one right after the other and in turns which goes first, so that both sides of
// a pair meet the same load of the machine: on a shared machine either rate alone swings between
// runs by more than a change to the path moves it. Prints
// `ratio private_network_tcp_vs_quic_stream` (the median over the pairs of TCP bytes per second
// over the stream's) with the lowest pair's, the median of each rate as figures, the share of the
// computer's TCP segments that were sent again, and `figure private_network_ping_us`, the median
// round trip of an echo from the computer's namespace to the machine's private address, echoes
// 20 ms apart as a person's ping sends them; beside it the same echoes back to back, where every
// program on the way is still awake, and echoes to the computer's own gateway on the underlay.
//
// Beside them, to tell which stage limits the rate: for each of the four programs on the way
// (the computer's `quorvel_net` and `quorvel_network`, the machine's `quorveld` and its
// `quorvel_net`) the busiest thread's processor time and its time waiting for a processor,
// in milliseconds per second of transfer (one that waits longer than it runs is held back by
// the machine's load; as the programs' loops poll for a while after each packet rather than
// sleep, every stage that carries a transfer runs near 1000, saturated or not), and the median
// round trip of echoes sent during a transfer, whose excess over the idle one is the queue
// the transfer keeps on the way.
//
// Then a download from the internet through the machine as the computer's exit against the
// machine downloading the same from the same server itself, in pairs as above: prints
// `ratio exit_tcp_vs_direct`. Needs root for the namespaces; prints nothing without them.

#include "computer_machine_fixture.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"

#include "quorvel/base/testing/median.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {
namespace {

namespace asio = boost::asio;

// What the TCP connection and the QUIC stream each carry: the same, so that both rates include
// the same share of their start, when the windows are still small.
constexpr std::size_t TRANSFER_BYTES = 256 << 20;
constexpr std::size_t STREAM_CHUNK = 1 << 20;
constexpr const char* STREAM_PROTOCOL = "quorvel/bench/1";
// Odd, so that the median is one pair's.
constexpr int PAIRS = 5;
constexpr int ECHOES = 101;
// Echoes this far apart meet a path that sleeps between packets, as a person's ping does.
constexpr std::chrono::milliseconds ECHO_GAP{20};
constexpr std::size_t DOWNLOAD_BYTES = 64 << 20;
constexpr std::uint16_t DOWNLOAD_PORT = 9100;
constexpr int DOWNLOAD_PAIRS = 3;

asio::awaitable<base::Result<std::uint64_t>> receive_stream(transport::Connection connection) {
  auto stream = co_await connection.accept_uni();
  if (!stream) {
    co_return stream.error();
  }
  base::Bytes buffer(STREAM_CHUNK);
  std::uint64_t total = 0;
  for (;;) {
    auto [error, n] =
        co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (error == asio::error::eof) {
      co_return total;
    }
    if (error) {
      co_return base::Error(error.message());
    }
  }
}

asio::awaitable<base::Result<void>> send_stream(transport::Connection connection,
                                                std::uint64_t bytes) {
  auto stream = co_await connection.open_uni();
  if (!stream) {
    co_return stream.error();
  }
  base::Bytes chunk(STREAM_CHUNK);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  }
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    auto [error, n] = co_await asio::async_write(*stream, asio::buffer(chunk),
                                                 asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return base::Error(error.message());
    }
  }
  co_return co_await stream->finish();
}

// An endpoint config serving `protocols` on `address`, any port.
transport::EndpointConfig config_on(std::string_view address, std::vector<std::string> protocols) {
  transport::EndpointConfig config = transport::testing::loopback_config(std::move(protocols));
  config.bind = {{base::IpAddress::parse(address).value(), 0}};
  return config;
}

// The seconds one QUIC stream takes to move `bytes` from an endpoint of the computer's
// namespace `computer_ns` to one of the hub, where the test and the machine's agent run, over
// the way the private network's link between them takes (the computer's veth, the internet's
// router, the hub's veth); each endpoint on a thread of its own. None when a step failed.
std::optional<double> quic_stream_seconds(const std::string& computer_ns, std::uint64_t bytes) {
  transport::testing::IoThread sender;
  transport::testing::IoThread receiver;
  auto server =
      transport::Endpoint::bind(receiver.io.get_executor(), *transport::SecretKey::generate(),
                                config_on(MACHINE_ON_INTERNET, {STREAM_PROTOCOL}));
  std::optional<base::Result<transport::Endpoint>> client;
  in_netns(computer_ns, [&] {
    client = transport::Endpoint::bind(sender.io.get_executor(), *transport::SecretKey::generate(),
                                       config_on(COMPUTER_ON_INTERNET, {}));
  });
  if (!server || !client || !*client) {
    return std::nullopt;
  }
  auto pair = sender.run(transport::testing::connect_pair(**client, *server, STREAM_PROTOCOL));
  if (!pair) {
    return std::nullopt;
  }
  const auto started = std::chrono::steady_clock::now();
  auto got = asio::co_spawn(
      receiver.io, transport::testing::optional_of(receive_stream(pair->server)), asio::use_future);
  const base::Result<void> sent = sender.run(send_stream(pair->client, bytes));
  const std::optional<base::Result<std::uint64_t>> received = got.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sender.run(transport::testing::close_endpoint(**client));
  receiver.run(transport::testing::close_endpoint(*server));
  if (!sent || !received || !*received || **received != bytes) {
    return std::nullopt;
  }
  return seconds;
}

// The TCP segments a namespace has sent, and sent again, as its counters say.
struct TcpSegments {
  double sent = 0;
  double resent = 0;
};

TcpSegments tcp_segments(const std::string& netns) {
  TcpSegments segments;
  const std::string command = "ip netns exec " + netns + " cat /proc/net/snmp";
  FILE* counters = ::popen(command.c_str(), "re");
  if (counters == nullptr) {
    return segments;
  }
  std::vector<std::string> lines;
  char line[4096];
  while (std::fgets(line, sizeof line, counters) != nullptr) {
    if (std::string_view(line).starts_with("Tcp:")) {
      lines.emplace_back(line);
    }
  }
  ::pclose(counters);
  if (lines.size() < 2) {
    return segments;
  }
  // A line of names, then a line of values.
  std::istringstream names(lines[0]);
  std::istringstream values(lines[1]);
  std::string name;
  std::string value;
  while (names >> name && values >> value) {
    if (name == "OutSegs") {
      segments.sent = std::stod(value);
    } else if (name == "RetransSegs") {
      segments.resent = std::stod(value);
    }
  }
  return segments;
}

// Processor time and time waiting for one, in nanoseconds, as the scheduler counts them.
struct ThreadTimes {
  double running = 0;
  double waiting = 0;
};

// The parent of process `pid`; 0 when it has gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold spaces; the state and the parent follow its end.
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) {
    return 0;
  }
  std::istringstream rest(line.substr(end + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Every thread of the packet programs that this bench started, by process then thread id,
// with the program's name.
struct PacketThreads {
  std::map<pid_t, std::string> programs;
  std::map<std::pair<pid_t, pid_t>, ThreadTimes> threads;
};

bool descends_from_here(pid_t pid) {
  const pid_t here = ::getpid();
  for (int depth = 0; pid > 1 && depth < 16; ++depth) {
    pid = parent_of(pid);
    if (pid == here) {
      return true;
    }
  }
  return false;
}

PacketThreads packet_threads() {
  PacketThreads seen;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string program = first_line(entry.path() / "comm");
    if (program != "quorvel_net" && program != "quorvel_network" && program != "quorveld") {
      continue;
    }
    const pid_t pid = std::stoi(name);
    if (!descends_from_here(pid)) {
      continue;
    }
    seen.programs[pid] = program;
    for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", error)) {
      std::istringstream times(first_line(task.path() / "schedstat"));
      ThreadTimes thread;
      if (times >> thread.running >> thread.waiting) {
        seen.threads[{pid, std::stoi(task.path().filename().string())}] = thread;
      }
    }
  }
  return seen;
}

// What each program's busiest thread did between two looks, per second of `seconds`: the name
// of the program (the computer's helper told from the machine's by `computer_helper`), its
// running and waiting milliseconds per second.
std::map<std::string, ThreadTimes> busiest_threads(const PacketThreads& before,
                                                   const PacketThreads& after, double seconds,
                                                   pid_t computer_helper) {
  std::map<std::string, ThreadTimes> busiest;
  for (const auto& [key, times] : after.threads) {
    auto earlier = before.threads.find(key);
    if (earlier == before.threads.end() || seconds <= 0) {
      continue;
    }
    std::string program = after.programs.at(key.first);
    if (program == "quorvel_net") {
      program = key.first == computer_helper ? "computer_net" : "machine_net";
    }
    const ThreadTimes per_second{(times.running - earlier->second.running) / 1e6 / seconds,
                                 (times.waiting - earlier->second.waiting) / 1e6 / seconds};
    ThreadTimes& held = busiest[program];
    if (per_second.running > held.running) {
      held = per_second;
    }
  }
  return busiest;
}

// The median microseconds of ECHOES echoes from `netns` to `to`, each `gap` after the last
// answer; none when one went unanswered.
std::optional<double> median_echo_us(const std::string& netns, const base::Ipv4Address& to,
                                     std::chrono::milliseconds gap) {
  Pinger pinger(netns);
  std::vector<double> round_trips;
  for (int echo = 0; echo < ECHOES; ++echo) {
    std::this_thread::sleep_for(gap);
    const auto sent = std::chrono::steady_clock::now();
    if (!pinger.echo(to)) {
      return std::nullopt;
    }
    round_trips.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  return base::testing::median(round_trips);
}

// The seconds a socket of `netns` takes to download DOWNLOAD_BYTES from a server of
// `server_ns` at `address`, from the connect to the end; none when fewer arrived.
std::optional<double> download_seconds(const std::string& netns, const std::string& server_ns,
                                       const base::Ipv4Address& address) {
  const int listener = listen_in(server_ns, DOWNLOAD_PORT);
  if (listener < 0) {
    return std::nullopt;
  }
  set_timeouts(listener, std::chrono::seconds(10));
  std::thread server([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    set_timeouts(fd, std::chrono::seconds(10));
    const std::vector<char> chunk(1 << 16, 'q');
    for (std::size_t sent = 0; fd >= 0 && sent < DOWNLOAD_BYTES;) {
      const ssize_t put =
          ::send(fd, chunk.data(), std::min(chunk.size(), DOWNLOAD_BYTES - sent), MSG_NOSIGNAL);
      if (put <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  const int fd = socket_in(netns, SOCK_STREAM, 0);
  set_timeouts(fd, std::chrono::seconds(10));
  std::size_t received = 0;
  const sockaddr_in to = socket_address(address, DOWNLOAD_PORT);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    std::vector<char> buffer(1 << 16);
    for (ssize_t got = 0; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
      received += static_cast<std::size_t>(got);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);
  server.join();
  ::close(listener);
  if (received != DOWNLOAD_BYTES) {
    return std::nullopt;
  }
  return seconds;
}

class PrivateNetworkBench : public ComputerMachineTest {
protected:
  void stop(Joined& joined) {
    joined.service->signal(SIGINT);
    EXPECT_EQ(joined.service->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0));
    joined.helper->signal(SIGTERM);
    EXPECT_EQ(joined.helper->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0));
  }
};

TEST_F(PrivateNetworkBench, TcpThroughThePrivateNetworkAgainstOneQuicStream) {
  Joined joined;
  join_computer_and_machine("private-network-bench", joined);
  if (HasFatalFailure()) {
    return;
  }
  // A first short transfer brings the link and the connection's windows up.
  (void)carry_to_machine(joined.machine_private, RULED_PORT, 1 << 20);
  const std::optional<double> echo_us =
      median_echo_us(computer_ns_, joined.machine_private, ECHO_GAP);
  const std::optional<double> back_to_back_us =
      median_echo_us(computer_ns_, joined.machine_private, std::chrono::milliseconds(0));
  const std::optional<double> underlay_us =
      median_echo_us(computer_ns_, v4_of(INTERNET_GATEWAY), ECHO_GAP);
  ASSERT_TRUE(echo_us && back_to_back_us && underlay_us) << joined.service->err().text();
  std::vector<double> tcp_mbit_s;
  std::vector<double> stream_mbit_s;
  std::vector<double> ratios;
  TcpSegments tcp_total;
  std::map<std::string, std::vector<double>> running_ms;
  std::map<std::string, std::vector<double>> waiting_ms;
  std::vector<double> loaded_echoes_us;
  for (int pair = 0; pair < PAIRS; ++pair) {
    double tcp_rate = 0;
    double stream_rate = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((pair + turn) % 2 == 0) {
        const TcpSegments before = tcp_segments(computer_ns_);
        const PacketThreads threads_before = packet_threads();
        // Echoes beside the transfer, from its second millisecond on, until it ends.
        std::atomic<bool> carrying{true};
        std::vector<double> echoes_us;
        std::thread echoing([&] {
          Pinger pinger(computer_ns_);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          while (carrying) {
            const auto sent = std::chrono::steady_clock::now();
            if (pinger.echo(joined.machine_private) && carrying) {
              echoes_us.push_back(
                  std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                      .count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        const Carried tcp = carry_to_machine(joined.machine_private, RULED_PORT, TRANSFER_BYTES);
        carrying = false;
        echoing.join();
        const PacketThreads threads_after = packet_threads();
        const TcpSegments after = tcp_segments(computer_ns_);
        ASSERT_EQ(tcp.received, TRANSFER_BYTES) << joined.service->err().text();
        tcp_total.sent += after.sent - before.sent;
        tcp_total.resent += after.resent - before.resent;
        tcp_rate = tcp.mbit_s();
        for (const auto& [program, times] :
             busiest_threads(threads_before, threads_after, tcp.seconds, joined.helper->pid())) {
          running_ms[program].push_back(times.running);
          waiting_ms[program].push_back(times.waiting);
        }
        loaded_echoes_us.insert(loaded_echoes_us.end(), echoes_us.begin(), echoes_us.end());
      } else {
        const std::optional<double> stream_seconds =
            quic_stream_seconds(computer_ns_, TRANSFER_BYTES);
        ASSERT_TRUE(stream_seconds);
        stream_rate = static_cast<double>(TRANSFER_BYTES) * 8 / 1e6 / *stream_seconds;
      }
    }
    tcp_mbit_s.push_back(tcp_rate);
    stream_mbit_s.push_back(stream_rate);
    ratios.push_back(tcp_rate / stream_rate);
  }
  const double lowest = *std::min_element(ratios.begin(), ratios.end());
  std::printf("figure private_network_tcp_mbit_s %.1f\n", base::testing::median(tcp_mbit_s));
  std::printf("figure quic_stream_mbit_s %.1f\n", base::testing::median(stream_mbit_s));
  if (tcp_total.sent > 0) {
    std::printf("figure private_network_tcp_resent_percent %.2f\n",
                100 * tcp_total.resent / tcp_total.sent);
  }
  std::printf("figure private_network_tcp_vs_quic_stream_lowest_pair %.3f\n", lowest);
  std::printf("ratio private_network_tcp_vs_quic_stream %.3f\n", base::testing::median(ratios));
  std::printf("figure private_network_ping_us %.0f\n", *echo_us);
  std::printf("figure private_network_ping_back_to_back_us %.0f\n", *back_to_back_us);
  std::printf("figure underlay_ping_us %.0f\n", *underlay_us);
  if (!loaded_echoes_us.empty()) {
    std::printf("figure private_network_ping_during_tcp_us %.0f\n",
                base::testing::median(loaded_echoes_us));
  }
  for (auto& [program, values] : running_ms) {
    std::printf("figure private_network_%s_thread_running_ms_per_s %.0f\n", program.c_str(),
                base::testing::median(values));
    std::printf("figure private_network_%s_thread_waiting_ms_per_s %.0f\n", program.c_str(),
                base::testing::median(waiting_ms[program]));
  }
  stop(joined);
}

TEST_F(PrivateNetworkBench, DownloadThroughTheExitAgainstTheExitsOwn) {
  Joined joined;
  join_computer_and_machine("exit-bench", joined);
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_TRUE(sign_and_give(*joined.admin, [&](mesh::RulesDraft& draft) -> base::Result<void> {
    if (auto approved = mesh::approve_exit_in_draft(draft, joined.machine->id); !approved) {
      return std::move(approved.error());
    }
    if (auto rule = mesh::add_exit_rule_to_draft(
            draft, {{proto::Selector::Device{joined.computer}}, {proto::Selector::Device{"m"}}});
        !rule) {
      return std::move(rule.error());
    }
    return base::ok();
  }));
  // The web server answers with the address it was asked from: the machine's, once the
  // computer's internet traffic leaves through it. The machine's agent makes its connections
  // out from the hub, where the machine downloads on its own too.
  const std::unique_ptr<Program> web = start_web_server(internet_ns_, INTERNET_SERVER);
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"m"}}));
  ASSERT_EQ(fetch_until(INTERNET_SERVER, MACHINE_ON_INTERNET), MACHINE_ON_INTERNET)
      << joined.service->err().text() << joined.machine->agent->log();
  const base::Ipv4Address server = v4_of(INTERNET_SERVER);
  std::vector<double> ratios;
  std::vector<double> exit_mbit_s;
  std::vector<double> direct_mbit_s;
  for (int pair = 0; pair < DOWNLOAD_PAIRS; ++pair) {
    double exit_seconds = 0;
    double direct_seconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool through_exit = (pair + turn) % 2 == 0;
      const std::optional<double> seconds =
          download_seconds(through_exit ? computer_ns_ : hub_, internet_ns_, server);
      ASSERT_TRUE(seconds) << (through_exit ? "through the exit" : "by the machine itself");
      (through_exit ? exit_seconds : direct_seconds) = *seconds;
    }
    exit_mbit_s.push_back(static_cast<double>(DOWNLOAD_BYTES) * 8 / 1e6 / exit_seconds);
    direct_mbit_s.push_back(static_cast<double>(DOWNLOAD_BYTES) * 8 / 1e6 / direct_seconds);
    ratios.push_back(direct_seconds / exit_seconds);
  }
  std::printf("figure exit_tcp_mbit_s %.1f\n", base::testing::median(exit_mbit_s));
  std::printf("figure exit_direct_tcp_mbit_s %.1f\n", base::testing::median(direct_mbit_s));
  std::printf("ratio exit_tcp_vs_direct %.3f\n", base::testing::median(ratios));
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"off"}}));
  stop(joined);
}

} // namespace
} // namespace quorvel::control::e2e
