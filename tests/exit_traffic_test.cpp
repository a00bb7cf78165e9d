// A computer that sends its internet traffic through a machine as its exit, as a browser does:
// many TCP connections at once, a lookup from a new socket for nearly every name, the A and AAAA
// questions of one name together, and names where the network has no name servers of its own.

#include "computer_machine_fixture.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {
namespace {

constexpr std::uint16_t DOWNLOAD_PORT = 9000;
constexpr std::uint16_t DNS_TYPE_A = 1;
constexpr std::uint16_t DNS_TYPE_AAAA = 28;

// A DNS question for `name`, with recursion desired.
std::vector<std::uint8_t> dns_question(std::uint16_t id, std::string_view name,
                                       std::uint16_t type) {
  std::vector<std::uint8_t> query(12);
  query[0] = static_cast<std::uint8_t>(id >> 8);
  query[1] = static_cast<std::uint8_t>(id);
  query[2] = 1; // recursion desired
  query[5] = 1; // one question
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    query.push_back(static_cast<std::uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  query.insert(query.end(),
               {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return query;
}

// The id and response code of a DNS answer; none for anything shorter than a header.
std::optional<std::pair<std::uint16_t, int>> id_and_rcode(const std::uint8_t* answer,
                                                          ssize_t length) {
  if (length < 12 || (answer[2] & 0x80) == 0) {
    return std::nullopt;
  }
  return std::pair<std::uint16_t, int>{static_cast<std::uint16_t>(answer[0] << 8 | answer[1]),
                                       answer[3] & 0x0f};
}

class ExitTrafficTest : public ComputerMachineTest {
protected:
  // The computer joined, the machine approved as an exit that the computer may use, and the
  // computer's internet traffic leaving through it.
  void through_the_machine(const std::string& network, Joined& joined) {
    join_computer_and_machine(network, joined);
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
    internet_server_ = start_web_server(internet_ns_, INTERNET_SERVER);
    ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"m"}}));
    ASSERT_EQ(fetch_until(INTERNET_SERVER, MACHINE_ON_INTERNET), MACHINE_ON_INTERNET)
        << joined.service->err().text() << joined.machine->agent->log();
  }

  // The exit off again, which takes its routes and the kill switch away, and the computer's
  // programs stopped.
  void leave_the_machine(Joined& joined) {
    ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"off"}}));
    const ip::ExitReport off = exit_report_when(
        [](const ip::ExitReport& report) { return !report.exit_on && !report.kill_switch_on; });
    EXPECT_FALSE(off.exit_on || off.kill_switch_on);
    joined.service->signal(SIGINT);
    EXPECT_EQ(joined.service->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0))
        << joined.service->err().text();
    joined.helper->signal(SIGTERM);
    EXPECT_EQ(joined.helper->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0))
        << joined.helper->err().text();
  }

  std::unique_ptr<Program> internet_server_;
};

// Two hundred downloads from the internet at once, then a thousand lookups each from a socket
// of its own, all through the exit.
TEST_F(ExitTrafficTest, TheExitCarriesTwoHundredDownloadsAtOnceAndAThousandLookupsOfNewSockets) {
  constexpr std::size_t DOWNLOADS = 200;
  constexpr std::size_t LOOKUPS = 1000;
  constexpr std::size_t EACH = 64 << 10;
  Joined joined;
  through_the_machine("many-at-once", joined);
  if (HasFatalFailure()) {
    return;
  }

  // The server sends only once every download is connected, so that all of them are carried
  // at the same time.
  const int listener = socket_in(internet_ns_, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = socket_address(v4_of(INTERNET_SERVER), DOWNLOAD_PORT);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, DOWNLOADS), 0);
  set_timeouts(listener, 30s);
  std::thread server([&] {
    std::vector<int> taken;
    for (std::size_t i = 0; i < DOWNLOADS; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        break;
      }
      taken.push_back(fd);
    }
    const std::vector<char> chunk(EACH, 'd');
    for (const int fd : taken) {
      set_timeouts(fd, 30s);
      (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });

  std::vector<int> downloads;
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < DOWNLOADS; ++i) {
    const int fd = socket_in(computer_ns_, SOCK_STREAM, 0);
    set_timeouts(fd, 10s);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      failed.push_back(fmt::format("download {}: {}", i + 1, std::strerror(errno)));
      ::close(fd);
      continue;
    }
    downloads.push_back(fd);
  }
  EXPECT_EQ(failed, std::vector<std::string>{});
  std::vector<std::size_t> received(downloads.size());
  std::vector<pollfd> waiting;
  for (const int fd : downloads) {
    waiting.push_back({fd, POLLIN, 0});
  }
  std::array<char, 1 << 16> buffer{};
  for (std::size_t open = waiting.size();
       open > 0 && ::poll(waiting.data(), waiting.size(), 30'000) > 0;) {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || waiting[i].revents == 0) {
        continue;
      }
      const ssize_t got = ::recv(waiting[i].fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        received[i] += static_cast<std::size_t>(got);
        continue;
      }
      ::close(waiting[i].fd);
      waiting[i].fd = -1;
      --open;
    }
  }
  server.join();
  ::close(listener);
  EXPECT_EQ(std::ranges::count(received, EACH), static_cast<std::ptrdiff_t>(DOWNLOADS));

  // Lookups as a browser makes them, each from a new socket: each one is a conversation of its
  // own through the exit.
  std::size_t answered = 0;
  std::string first_unanswered;
  for (std::size_t i = 0; i < LOOKUPS; ++i) {
    const int fd = socket_in(computer_ns_, SOCK_DGRAM, 0);
    set_timeouts(fd, 10s);
    const sockaddr_in server_at = socket_address(v4_of(NAME_SERVER), 53);
    const std::vector<std::uint8_t> question =
        dns_question(static_cast<std::uint16_t>(i), INTERNET_NAME, DNS_TYPE_A);
    std::array<std::uint8_t, 512> answer{};
    ssize_t got = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server_at), sizeof server_at) == 0 &&
        ::send(fd, question.data(), question.size(), 0) > 0) {
      got = ::recv(fd, answer.data(), answer.size(), 0);
    }
    const int error = errno;
    ::close(fd);
    if (id_and_rcode(answer.data(), got) != std::pair<std::uint16_t, int>{i, 0}) {
      // The ones after it would wait in vain as well.
      first_unanswered = fmt::format("lookup {}: {}", i + 1, std::strerror(error));
      break;
    }
    ++answered;
  }
  EXPECT_EQ(answered, LOOKUPS) << first_unanswered;
  leave_the_machine(joined);
}

// The system's resolver asks a name's A and AAAA questions together, from one socket; through
// the exit both reach the name server and both answers come back, every time. Lost on the way
// either would be asked again only after seconds.
TEST_F(ExitTrafficTest, QuestionsForAAndAaaaTogetherAreAllAnsweredThroughTheExit) {
  Joined joined;
  through_the_machine("both-questions", joined);
  if (HasFatalFailure()) {
    return;
  }
  const sockaddr_in name_server = socket_address(v4_of(NAME_SERVER), 53);
  std::vector<std::string> unanswered;
  for (std::size_t round = 0; round < 200; ++round) {
    // A name of its own each time, which the name server says at once it does not know.
    const std::string name = fmt::format("n{}.example.com", round);
    const int fd = socket_in(computer_ns_, SOCK_DGRAM, 0);
    // Beyond this, an answer is not on its way.
    set_timeouts(fd, 5s);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&name_server), sizeof name_server),
              0);
    const auto id = static_cast<std::uint16_t>(2 * round);
    for (const auto& [question_id, type] :
         {std::pair{id, DNS_TYPE_A},
          std::pair{static_cast<std::uint16_t>(id + 1), DNS_TYPE_AAAA}}) {
      const std::vector<std::uint8_t> question = dns_question(question_id, name, type);
      ASSERT_GT(::send(fd, question.data(), question.size(), 0), 0);
    }
    for (int answers = 0; answers < 2; ++answers) {
      std::array<std::uint8_t, 512> answer{};
      const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
      const auto read = id_and_rcode(answer.data(), got);
      if (!read || read->second != 3) {
        unanswered.push_back(fmt::format("{}: {}", name,
                                         read ? fmt::format("rcode {}", read->second)
                                              : std::string(std::strerror(errno))));
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(unanswered, std::vector<std::string>{});
  leave_the_machine(joined);
}

// In a network without name servers of its own, as a network starts, the computer's names still
// resolve while its traffic leaves through the exit: every name goes to its resolver, which asks
// the exit's own name server through the exit.
TEST_F(ExitTrafficTest, WithoutNameServersOfTheNetworkTheExitsOwnAnswersThroughTheExit) {
  network_name_server_ = false;
  machine_uses_name_server_ = true;
  Joined joined;
  through_the_machine("exit-names", joined);
  if (HasFatalFailure()) {
    return;
  }
  const std::optional<base::Ipv4Address> resolver_v4 = resolver_ipv4();
  ASSERT_TRUE(resolver_v4) << base::testing::read_text(resolver_);
  const std::string resolver = base::IpAddress(*resolver_v4).to_string();
  const std::string printed = dig(resolver, std::string(INTERNET_NAME), "A", false, computer_ns_);
  EXPECT_EQ(dig_answers(printed),
            std::vector<std::string>{"A " + std::string(INTERNET_NAME_ADDRESS)})
      << printed << joined.service->err().text() << joined.machine->agent->log();
  // The machine asked it, for the computer.
  EXPECT_GE(asked_of_name_server(INTERNET_NAME, MACHINE_ON_INTERNET), 1u)
      << base::testing::read_text(internet_ / "unbound.log");
  EXPECT_EQ(asked_of_name_server(INTERNET_NAME, COMPUTER_ON_INTERNET), 0u);
  leave_the_machine(joined);
}

} // namespace
} // namespace quorvel::control::e2e
