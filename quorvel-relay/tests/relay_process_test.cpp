/*
 * Tests the relay in three layers, from its texts up to the finished program. The first calls the
 * banner and the hourly statistics directly, on a clock that the test moves by hand. The second
 * runs run_relay inside the test through RelayInProcess: a test waits for the banner, reads the
 * key from the state folder, connects devices and asks for a stop. The third starts the built
 * program and looks at its output, its answer to signals and its exit status. KeyedRelayTest
 * supplies certificate, ports and arguments to the last two, and the banner's "use it with:" line
 * is their sign that the relay is up.
 */
#include "quorvel/relay/relay_process.h"

#include "acme_http.h"
#include "pebble.h"
#include "relay_binary.h"

#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/server/relay_server.h"
#include "quorvel/transport/testing/program.h"
#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/sys/state_file.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace quorvel::relay {
namespace {

namespace asio = boost::asio;
using transport::testing::Program;
using transport::testing::StandardOutput;

// ---------------------------------------------------------------------------------------------
// Banner and statistics texts

// The test's host names are this machine, as the test authority's DNS has them too.
std::shared_ptr<transport::Resolver> loopback() {
  std::vector<base::IpAddress> here{base::IpAddress::parse("127.0.0.1").value()};
  return std::make_shared<transport::testing::FixedResolver>(
      std::map<std::string, std::vector<base::IpAddress>>{{"relay.test", here},
                                                          {"127.0.0.1", here}});
}

// Version and build number are spelled out, so this text has to change together with the
// program's; the banner tests compare whole lines with it.
std::string serving_at(std::string_view address) {
  return fmt::format("quorvel-relay 0.5.0-beta (build 314) serving at {}", address);
}

// The single quotes belong to the text: the last test of this file finds the link by them.
std::string use_it_with(std::string_view link) {
  return fmt::format("use it with:  quorvel-control relay set '{}'", link);
}

Cli dev_cli() {
  Cli cli;
  cli.dev = true;
  return cli;
}

TEST(RelayBanner, ShowsTheKeyOnlyOnATerminal) {
  base::testing::TempFolder temp;
  Cli keyed;
  keyed.hostname = "relay.test";
  keyed.state_dir = temp.path();
  RelayConfig config;
  // The key is one word three times over, so the search at the end of the test also finds a key
  // that was cut short.
  config.link = "https://relay.test/#SECRETKEYSECRETKEYSECRETKEY";

  // The last argument says whether the output is a terminal. In both cases the "serving at" line
  // leaves out the part after '#'; on a terminal the second line carries the full link.
  std::vector<std::string> console = banner_lines(config, keyed, true);
  EXPECT_EQ(console, (std::vector<std::string>{serving_at("https://relay.test/"),
                                               use_it_with(config.link)}));

  std::vector<std::string> piped = banner_lines(config, keyed, false);
  EXPECT_EQ(piped, (std::vector<std::string>{
                       serving_at("https://relay.test/"),
                       fmt::format("only devices with an access key get in; the keys are in {}",
                                   (temp.path() / "access-keys").string()),
                       use_it_with("https://relay.test/#<key>")}));
  for (const std::string& line : piped) {
    EXPECT_EQ(line.find("SECRETKEY"), std::string::npos) << line;
  }
}

// Neither link has a '#', so there is no key to hide and both lines show the link unchanged. The
// open relay is asked as if writing to a pipe and still names no keys file; the development relay
// gets its own line between the two.
TEST(RelayBanner, OpenAndDevelopmentRelaysNameTheirAddressAlone) {
  RelayConfig open;
  open.link = "https://relay.test:8443";
  Cli open_cli;
  open_cli.open = true;
  EXPECT_EQ(banner_lines(open, open_cli, false),
            (std::vector<std::string>{serving_at("https://relay.test:8443"),
                                      use_it_with("https://relay.test:8443")}));

  RelayConfig dev;
  dev.link = "http://localhost:3340";
  EXPECT_EQ(
      banner_lines(dev, dev_cli(), true),
      (std::vector<std::string>{serving_at("http://localhost:3340"), std::string(DEV_MODE_LINE),
                                use_it_with("http://localhost:3340")}));
}

TEST(RelayStatistics, ReportsEachHourThatSawConnections) {
  asio::io_context io;
  base::ManualClock clock;
  transport::RelayServerCounters counters;
  std::vector<std::string> lines;
  base::StopSource tasks(io.get_executor());
  // The counters are handed over as a function, so the task sees their values of the moment and
  // not those at its start.
  tasks.spawn("statistics", report_relay_hour(
                                clock, [&counters] { return counters; },
                                [&lines](const std::string& line) { lines.push_back(line); }));
  // Runs the task up to its wait on the clock, so that its hour begins before the clock is moved.
  io.poll();

  // Nothing at start, and nothing before an hour has passed.
  counters.ended_connections = 3;
  clock.advance(std::chrono::minutes(59));
  io.poll();
  EXPECT_TRUE(lines.empty());

  // 59 + 1 minutes make exactly one hour, and the line is due at that moment, not after it.
  clock.advance(std::chrono::minutes(1));
  io.poll();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "in the last hour: 3 device connections ended, and 0 connections ended unused (idle "
            "connections of a proxy, or clients that never asked for the relay)");

  // An hour without traffic says nothing; the next one counts only its own.
  clock.advance(std::chrono::hours(1));
  io.poll();
  EXPECT_EQ(lines.size(), 1u);
  // The counters are running totals, and a report gives the difference to the one before: 4 - 3 =
  // 1 ended, 2 - 0 = 2 unused.
  counters.ended_connections = 4;
  counters.unused_connections = 2;
  clock.advance(std::chrono::hours(1));
  io.poll();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "in the last hour: 1 device connections ended, and 2 connections ended unused (idle "
            "connections of a proxy, or clients that never asked for the relay)");
  // No counts give no line at all, which is why the quiet hour above added nothing.
  EXPECT_FALSE(hourly_report(0, 0));

  auto stop_task = [&]() -> asio::awaitable<base::Result<void>> {
    // The one second is measured on the manual clock, which nobody moves any more: the task has to
    // end because it is stopped, not because time runs out.
    co_await tasks.stop(clock, std::chrono::seconds(1));
    co_return base::ok();
  };
  base::spawn(io.get_executor(), "stop", stop_task(), [](base::Result<void>) {});
  io.run();
  EXPECT_EQ(tasks.live_tasks(), 0u);
}

// Devices that connect and leave are what the hourly line counts, read from the real server.
TEST(RelayStatistics, CountsDeviceConnectionsOfTheServerOnTheTestClock) {
  asio::io_context io;
  base::ManualClock clock;
  transport::RelayServerConfig config;
  config.http_bind = base::SocketAddress::parse("127.0.0.1:0").value();
  // Server, clients and report share the manual clock, which stands still while the clients
  // connect. Real time only limits the loop that waits for them.
  config.clock = &clock;
  auto server = transport::RelayServer::start(io.get_executor(), std::move(config));
  ASSERT_TRUE(server) << server.error().chain_text();
  auto url = transport::RelayUrl::parse(
      fmt::format("http://127.0.0.1:{}", (*server)->http_address()->port));
  ASSERT_TRUE(url);

  std::vector<std::string> lines;
  base::StopSource tasks(io.get_executor());
  // Started before the clients, so that their connections fall into its first hour.
  tasks.spawn("statistics", report_relay_hour(
                                clock, [&server] { return (*server)->counters(); },
                                [&lines](const std::string& line) { lines.push_back(line); }));

  // Empty while the clients are still at work, so that a hang can be told from an error.
  std::optional<base::Result<void>> clients;
  auto clients_task = [&]() -> asio::awaitable<base::Result<void>> {
    for (int i = 0; i < 3; ++i) {
      transport::RelayClientConfig client_config;
      client_config.resolver = loopback();
      client_config.clock = &clock;
      // A new key each time round makes each connection come from a different device.
      auto key = transport::SecretKey::generate();
      auto client = co_await transport::RelayClient::connect(io.get_executor(), *url, *key,
                                                             std::move(client_config));
      if (!client) {
        co_return client.error();
      }
      (*client)->close();
    }
    co_return base::ok();
  };
  base::spawn(io.get_executor(), "clients", clients_task(),
              [&](base::Result<void> result) { clients = std::move(result); });
  // The server learns of each end on its own; the run ends once it has counted all three.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(clients && (*server)->counters().ended_connections == 3) &&
         std::chrono::steady_clock::now() < deadline) {
    // Returns after one handler or 50 ms, whichever comes first, so both the counter and the
    // deadline are looked at often even when nothing happens.
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(clients && *clients) << (clients ? clients->error().chain_text() : "clients hang");
  ASSERT_EQ((*server)->counters().ended_connections, 3u);

  // Moved only now that the three ends are counted; any that came later would be missing from the
  // line.
  clock.advance(STATISTICS_PERIOD);
  io.poll();
  ASSERT_EQ(lines.size(), 1u);
  // The test does not control how many connections ended unused, so that number is taken from the
  // server; the 3 is fixed.
  EXPECT_EQ(
      lines[0],
      fmt::format("in the last hour: 3 device connections ended, and {} connections ended unused "
                  "(idle connections of a proxy, or clients that never asked for the relay)",
                  (*server)->counters().unused_connections));

  auto stop_task = [&]() -> asio::awaitable<base::Result<void>> {
    // The report reads the server's counters, so it is stopped before the server is shut down.
    co_await tasks.stop(clock, std::chrono::seconds(1));
    co_return co_await (*server)->shutdown(std::chrono::milliseconds(0));
  };
  base::spawn(io.get_executor(), "stop", stop_task(), [](base::Result<void>) {});
  // Comes back once no work is left on the io_context, so a listener or connection that stayed
  // open would keep the test from ending.
  io.run();
}

// ---------------------------------------------------------------------------------------------
// The relay in this process, stopped by the test

// Runs `run_relay` on threads of its own; its banner goes to a pipe.
class RelayInProcess {
public:
  // Sets the output and the stop request of `run` itself; the rest, such as the ACME settings,
  // stays as the caller gave it.
  RelayInProcess(Cli cli, RelayRun run) : cli_(std::move(cli)), run_(std::move(run)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The reader owns one end of the pipe from here on, and the relay writes to the other. That
    // one must be closed for the reader to see the end of the output.
    output_ = std::make_unique<transport::testing::ProgramOutput>(fds[0]);
    write_end_ = fds[1];
    run_.output = write_end_;
    if (!run_.terminal) {
      run_.terminal = false;
    }
    run_.stop_requested = [this]() -> asio::awaitable<void> {
      co_await stop_.async_receive(asio::as_tuple(asio::use_awaitable));
    };
    // Closing the write end when the relay ends, well or with an error, lets wait_for_end in
    // stop() return. The relay is spawned before the thread starts because io_.run() returns at
    // once when it has no work.
    base::spawn(io_.get_executor(), "relay", run_relay(cli_, run_, pool_),
                [this](base::Result<void> result) {
                  result_ = std::move(result);
                  ::close(write_end_);
                });
    thread_ = std::thread([this] { io_.run(); });
  }
  RelayInProcess(const RelayInProcess&) = delete;
  RelayInProcess& operator=(const RelayInProcess&) = delete;
  // A thread that is still joinable when it is destroyed ends the whole process, so a test that
  // returns early through ASSERT is covered here too.
  ~RelayInProcess() { stop(); }

  transport::testing::ProgramOutput& output() { return *output_; }

  // Asks the relay to stop and waits for its result.
  const base::Result<void>& stop() {
    // The thread can be joined once, so a second call, such as the destructor's, skips to the
    // stored result. The reference returned is valid as long as this object.
    if (thread_.joinable()) {
      // The channel is not made for use from several threads, so the message is sent on the
      // relay's own thread. If the relay has already ended, this handler never runs and the join
      // returns at once.
      asio::post(io_, [this] { stop_.try_send(boost::system::error_code()); });
      thread_.join();
      output_->wait_for_end();
    }
    // Written on the relay's thread and read after the join, so no lock is needed.
    return *result_;
  }

private:
  Cli cli_;
  RelayRun run_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  // Room for one message: a stop asked for before the relay waits for it is kept and not lost.
  asio::experimental::channel<void(boost::system::error_code)> stop_{io_, 1};
  std::unique_ptr<transport::testing::ProgramOutput> output_;
  int write_end_ = -1;
  std::optional<base::Result<void>> result_;
  std::thread thread_;
};

// Runs one coroutine to its end on an io_context of the test's own. A coroutine lambda's frame
// refers to the lambda, so the tests keep theirs in named variables (here: `task`) until the
// coroutine has ended.
template <class T>
base::Result<T>
run_here(std::function<asio::awaitable<base::Result<T>>(asio::any_io_executor)> task) {
  asio::io_context io;
  std::optional<base::Result<T>> outcome;
  base::spawn(io.get_executor(), "test", task(io.get_executor()),
              [&](base::Result<T> result) { outcome = std::move(result); });
  // Runs until no work is left, so the coroutine has ended and `outcome` is set before it is read.
  io.run();
  return std::move(*outcome);
}

// Call it after the banner was seen: on a fresh state folder the relay makes the keys file while
// it starts.
std::string first_key(const std::filesystem::path& state) {
  auto keys = load_access_keys(state / ACCESS_KEYS_FILE);
  EXPECT_TRUE(keys);
  return keys ? keys->front() : std::string();
}

class KeyedRelayTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto pki = transport::testing::make_test_pki({"127.0.0.1"});
    ASSERT_TRUE(pki) << pki.error().chain_text();
    root_pem_ = pki->root_pem;
    cert_ = temp_.path() / "cert.pem";
    key_ = temp_.path() / "key.pem";
    ASSERT_TRUE(
        sys::create_and_write_file(cert_, base::as_bytes(pki->chain_pem), sys::FileSecrecy::Plain));
    ASSERT_TRUE(
        sys::create_and_write_file(key_, base::as_bytes(pki->key_pem), sys::FileSecrecy::Secret));
    // Picked but not held. A test may replace it before the relay starts, as the ACME test does;
    // args() and address() use the value of the moment.
    https_port_ = transport::testing::free_port();
  }

  // The ports other than the HTTPS one, which devices are told, are the system's choice: a
  // port free for TCP may be taken for UDP, and the relay tells devices its discovery port.
  std::vector<std::string> args() const {
    // Without a program name: cli() puts one in front for the parser, and the tests of the program
    // put the path of the binary there.
    return {
        "--hostname",  "127.0.0.1",     "--cert",       cert_.string(),
        "--key",       key_.string(),   "--https-bind", fmt::format("127.0.0.1:{}", https_port_),
        "--http-bind", "127.0.0.1:0",   "--quic-bind",  "127.0.0.1:0",
        "--state-dir", state().string()};
  }

  // Goes through the real parser, so the relay in this process and the started program run on the
  // same options.
  Cli cli() const {
    std::vector<std::string> all = args();
    all.insert(all.begin(), "quorvel-relay");
    std::vector<const char*> argv;
    for (const std::string& arg : all) {
      argv.push_back(arg.c_str());
    }
    ParsedCommandLine parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    return std::get<Cli>(*parsed.command);
  }

  std::filesystem::path state() const { return temp_.path() / "state"; }
  // Ends in a slash, so a test can append "#" and a key to get a full link.
  std::string address(std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}/", host, https_port_);
  }

  // Connects to `host` as a device with `key`, or none.
  base::Result<void> connect(std::optional<std::string> key, std::string host = "127.0.0.1") {
    auto tls = transport::RelayClientTls::create({}, {root_pem_});
    if (!tls) {
      return tls.error();
    }
    return run_here<void>(
        [&](asio::any_io_executor executor) -> asio::awaitable<base::Result<void>> {
          transport::RelayClientConfig config;
          config.resolver = loopback();
          config.tls = *tls;
          config.access_key = key;
          auto url = transport::RelayUrl::parse(address(host));
          // A new device identity for each call: whether the relay lets it in depends on the
          // access key and not on an earlier visit.
          auto id = transport::SecretKey::generate();
          auto client =
              co_await transport::RelayClient::connect(executor, *url, *id, std::move(config));
          if (!client) {
            co_return client.error();
          }
          (*client)->close();
          co_return base::ok();
        });
  }

  // Runs `check` here, its lines going to a pipe.
  std::pair<base::Result<void>, std::string> check(const std::string& link, std::uint64_t wait) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto lines = std::make_unique<transport::testing::ProgramOutput>(fds[0]);
    RelayRun run;
    run.output = fds[1];
    run.check_trust.roots_pem = root_pem_;
    Check command{link, wait};
    asio::thread_pool pool(1);
    base::Result<void> result =
        run_here<void>([&](asio::any_io_executor) { return run_check(command, run, pool); });
    ::close(fds[1]);
    lines->wait_for_end();
    // Both parts are returned because a failed check must also be seen to write nothing.
    return {std::move(result), lines->text()};
  }

  base::testing::TempFolder temp_;
  // The roots devices trust: the test root, or the ACME authority's.
  std::string root_pem_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::uint16_t https_port_ = 0;
};

TEST_F(KeyedRelayTest, AdmitsDevicesWithItsKeyAndRefusesOthersWithTheReason) {
  RelayInProcess relay(cli(), {});
  ASSERT_TRUE(relay.output().wait_for("use it with:"));
  std::string key = first_key(state());

  EXPECT_TRUE(connect(key)) << "the relay's own key";
  // The wrong key is the right one with a letter added, so a relay that compared only the
  // beginning would be caught.
  for (std::optional<std::string> wrong :
       {std::optional<std::string>(), std::optional<std::string>(key + "x")}) {
    SCOPED_TRACE(wrong ? "a wrong key" : "no key");
    base::Result<void> refused = connect(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::ConnectionRefused);
    // The error kind alone could also come from a port where nobody listens. The refusal inside it
    // shows that the relay answered, and it gives the same reason for a missing key and a wrong
    // one.
    const auto* refusal = refused.error().reason<transport::RelayRefusal>();
    ASSERT_NE(refusal, nullptr) << refused.error().chain_text();
    EXPECT_EQ(refusal->reason, ACCESS_KEY_NEEDED);
  }
  EXPECT_TRUE(relay.stop());
}

TEST_F(KeyedRelayTest, CheckSaysWhatADeviceWouldFind) {
  RelayInProcess relay(cli(), {});
  ASSERT_TRUE(relay.output().wait_for("use it with:"));
  std::string key = first_key(state());

  // Spaces and a line break around the link, as they come with pasted text, must not matter.
  auto [answered, lines] = check("  " + address() + "#" + key + "\n", 5);
  ASSERT_TRUE(answered) << answered.error().chain_text();
  EXPECT_EQ(lines, fmt::format("{} answers and lets devices in", address()) + "\n" +
                       std::string(CHECK_DISCOVERY) + "\n");

  // The relay refuses both this link and the keyless one below; the check words its message by
  // whether the link had a key. The waits differ so that each text shows its own number.
  auto [wrong, wrong_lines] = check(address() + "#" + key + "0", 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().message(),
      fmt::format("relay {} does not answer, or does not take that key (waited 2s)", address()));
  EXPECT_TRUE(wrong_lines.empty());

  auto [keyless, keyless_lines] = check(address(), 3);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(),
            fmt::format("relay {} does not answer, or wants a key (waited 3s)", address()));

  // The expected text comes from parsing the address without "#key", so the key must be cut off
  // before the URL is judged.
  auto [bad, bad_lines] = check("ftp://127.0.0.1/#key", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            transport::RelayUrl::parse("ftp://127.0.0.1/").error().message());
  EXPECT_TRUE(relay.stop());
}

TEST_F(KeyedRelayTest, ObtainsItsCertificateOverAcme) {
  if (!testing::Pebble::available()) {
    GTEST_SKIP() << "pebble is not installed";
  }
  // The authority must know the relay's HTTP port before the relay can start, so the ports are
  // picked first; another program may take one of them meanwhile (or one of the authority's
  // own): then both start again on other ports.
  std::optional<testing::Pebble> pebble;
  std::optional<RelayInProcess> relay;
  for (int start = 0; start < 5 && !relay; ++start) {
    const std::uint16_t http_port = transport::testing::free_port();
    https_port_ = transport::testing::free_port();
    pebble.reset();
    pebble.emplace(temp_.path(), http_port);
    if (!pebble->started()) {
      continue;
    }
    RelayRun run;
    run.settings.acme.production = pebble->directory_url();
    // Port 1 stands where staging would be, so a relay that asked the wrong directory would get no
    // certificate.
    run.settings.acme.staging = "https://127.0.0.1:1/not-used";
    run.settings.acme.roots = pebble->roots();
    Cli acme;
    acme.hostname = "relay.test";
    acme.acme_contact = "ops@relay.test";
    // Must be the port given to pebble above, as that is where pebble looks for the answer to its
    // HTTP-01 challenge.
    acme.http_bind = base::SocketAddress::parse(fmt::format("127.0.0.1:{}", http_port)).value();
    acme.https_bind = base::SocketAddress::parse(fmt::format("127.0.0.1:{}", https_port_)).value();
    acme.quic_bind = base::SocketAddress::parse("127.0.0.1:0").value();
    acme.state_dir = state();
    relay.emplace(acme, run);
    // The pipe closes when the relay ends, so a failed start is noticed here and leads to the
    // lines below.
    if (relay->output().wait_for("use it with:")) {
      break;
    }
    const base::Result<void>& ended = relay->stop();
    ASSERT_FALSE(ended);
    // Copied because `ended` refers into the relay that is reset below. A start that failed for a
    // reason other than a taken port ends the test instead of being tried again.
    const std::string why = ended.error().chain_text();
    ASSERT_NE(why.find("in use"), std::string::npos) << why;
    relay.reset();
  }
  ASSERT_TRUE(relay) << "the ports picked were taken before the authority or the relay started";
  EXPECT_TRUE(relay->output().wait_for(serving_at(address("relay.test"))));

  // The authority's root is made afresh by each pebble; the relay serves its certificate once
  // the order is through, and the cache keeps it.
  auto issuer = acme::http_exchange({"GET", pebble->roots_url(), {}, {}, {}}, pebble->roots());
  ASSERT_TRUE(issuer && issuer->status == 200) << (issuer ? "" : issuer.error().chain_text());
  root_pem_ = issuer->body;
  std::filesystem::path cached = state() / CERTS_FOLDER / "relay.test.crt";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The banner does not wait for the certificate, so the file in the cache is the sign that the
  // order is through.
  while (!std::filesystem::exists(cached) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(cached));
  EXPECT_TRUE(connect(first_key(state()), "relay.test"));
  EXPECT_TRUE(relay->stop());
}

// ---------------------------------------------------------------------------------------------
// The program itself

// The lines a program wrote that are not log lines (those begin with the time, year first).
std::vector<std::string> plain_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line break is kept too; `at` then moves to the end of the text and the
    // loop stops.
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // A date such as 2030-01-02 takes up positions 0 to 9, so the first 'T' of a log line stands
    // at 10. A banner line begins with a letter and fails the digit test.
    bool logged = line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                  line.find('T') == 10;
    // Lines with a terminal escape sequence are dropped as well, since a coloured log line need
    // not begin with a digit. A banner line with colours would vanish here too.
    if (!logged && line.find("\x1b[") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(RelayProgram, DevModeServesUntilCtrlC) {
  std::uint16_t port = transport::testing::free_port();
  Program relay({relay_binary(), "--dev", "--http-bind", fmt::format("127.0.0.1:{}", port)}, {},
                StandardOutput::Terminal);
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.out().wait_for("use it with:"));
  std::string link = fmt::format("http://localhost:{}", port);
  std::vector<std::string> banner = {serving_at(link), std::string(DEV_MODE_LINE),
                                     use_it_with(link)};
  EXPECT_EQ(plain_lines(relay.out().text()), banner);

  relay.signal(SIGINT);
  EXPECT_EQ(relay.wait(), 0);
  // The exit of the program does not mean that its output has been read to the end, so this comes
  // before the second comparison.
  relay.out().wait_for_end();
  EXPECT_EQ(plain_lines(relay.out().text()), banner) << "nothing more after Ctrl-C";
  EXPECT_EQ(relay.err().text(), "");
}

TEST(RelayProgram, LogFilterComesFromTheStandardVariableWhenItIsValid) {
  struct Case {
    const char* filter;
    bool server_info;
  };
  // Text that is no filter leaves the default in force, under which the server's INFO lines
  // appear; "error" is a valid filter and hides them.
  const Case cases[] = {{"", true}, {"not a filter ===", true}, {"error", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::uint16_t port = transport::testing::free_port();
    Program relay({relay_binary(), "--dev", "--http-bind", fmt::format("127.0.0.1:{}", port)},
                  {fmt::format("SPDLOG_LEVEL={}", c.filter)});
    // Holds for the filter "error" too: the banner is not a log line and cannot be filtered away.
    ASSERT_TRUE(relay.out().wait_for("use it with:"));
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(), 0);
    relay.out().wait_for_end();
    std::string text = relay.out().text();
    EXPECT_EQ(text.find(fmt::format("INFO {}: ", transport::RELAY_SERVER_LOG_TARGET)) !=
                  std::string::npos,
              c.server_info)
        << text;
    EXPECT_EQ(text.find("SPDLOG_LEVEL"), std::string::npos) << "an unreadable filter is silent";
  }
}

// Adds nothing to the fixture; the suite name of its own keeps the tests that start the program
// apart from those that run the relay in this process.
class RelayProgramKeyed : public KeyedRelayTest {};

TEST_F(RelayProgramKeyed, BannerHidesTheKeyFromPipesAndSigtermStops) {
  // The local variable hides the method of the same name, so the call needs `this->`.
  std::vector<std::string> args = this->args();
  args.insert(args.begin(), relay_binary());
  Program relay(args);
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.out().wait_for("use it with:"));
  std::string key = first_key(state());
  EXPECT_EQ(plain_lines(relay.out().text()),
            (std::vector<std::string>{
                serving_at(address()),
                fmt::format("only devices with an access key get in; the keys are in {}",
                            (state() / "access-keys").string()),
                use_it_with(address() + "#<key>")}));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0);
  relay.out().wait_for_end();
  // Searches the raw text and not plain_lines, so log lines are covered, and does so after the
  // end, so those written while stopping are as well.
  EXPECT_EQ(relay.out().text().find(key), std::string::npos);
  EXPECT_EQ(relay.err().text().find(key), std::string::npos);
}

TEST_F(RelayProgramKeyed, BannerShowsTheKeyOnATerminal) {
  std::vector<std::string> args = this->args();
  args.insert(args.begin(), relay_binary());
  Program relay(args, {}, StandardOutput::Terminal);
  ASSERT_TRUE(relay.out().wait_for("use it with:"));
  // Compared as a whole: on a terminal the key is in the link and the line that names the keys
  // file is absent.
  EXPECT_EQ(plain_lines(relay.out().text()),
            (std::vector<std::string>{serving_at(address()),
                                      use_it_with(address() + "#" + first_key(state()))}));
  relay.signal(SIGINT);
  EXPECT_EQ(relay.wait(), 0);
}

TEST_F(RelayProgramKeyed, KeysFileThatOthersCanReadIsWarnedAbout) {
  std::filesystem::create_directories(state());
  std::filesystem::path keys = state() / ACCESS_KEYS_FILE;
  // The file is there before the start, so the relay takes it as it is. Plain instead of Secret
  // makes it readable by others, which brings a warning but does not keep the relay from starting.
  ASSERT_TRUE(sys::create_and_write_file(keys, base::as_bytes("abcdefghijklmnopqrstuvwxyz\n"),
                                         sys::FileSecrecy::Plain));
  std::vector<std::string> args = this->args();
  args.insert(args.begin(), relay_binary());
  Program relay(args);
  ASSERT_TRUE(relay.out().wait_for("use it with:"));
  std::string text = relay.out().text();
  // Searched for and not compared, because the time stands before it on the same line.
  EXPECT_NE(text.find("WARN quorvel_relay: " +
                      fmt::format("{} can be read by other accounts of this computer; make it "
                                  "readable by the relay's account alone (chmod 600)",
                                  keys.string())),
            std::string::npos)
      << text;
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0);
}

TEST(RelayProgram, StartFailuresEndBeforeTheBanner) {
  asio::io_context io;
  // Port 0 lets the system choose, and the acceptor holds that port until the test ends, so the
  // relay in the first case cannot bind it.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string busy = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error_start;
  };
  // Status 1 is a start that failed after the arguments were understood, 2 a command line that the
  // parser refused.
  const std::vector<Case> cases = {
      {"address in use",
       {"--dev", "--http-bind", busy},
       1,
       std::string("Error: starting the relay: ")},
      {"no host name",
       {},
       1,
       std::string(
           "Error: give the relay's public --hostname (or use --dev for a local test relay)\n")},
      {"no certificate",
       {"--hostname", "relay.test"},
       1,
       std::string("Error: choose a certificate: --acme-contact <email> for Let's Encrypt, --cert "
                   "and --key, or --behind-proxy\n")},
      {"usage", {"--key", "k.pem"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), relay_binary());
    Program relay(args);
    // No signal is sent: the program has to end by itself, and a relay that started after all
    // would keep the test waiting here.
    EXPECT_EQ(relay.wait(), c.status);
    relay.out().wait_for_end();
    relay.err().wait_for_end();
    // Compares the beginning because in the first case the system's own words follow the colon.
    EXPECT_TRUE(relay.err().text().starts_with(c.error_start)) << relay.err().text();
    EXPECT_EQ(relay.out().text().find("serving at"), std::string::npos);
  }
}

TEST(RelayProgram, CheckTellsSuccessAndFailureByStatus) {
  // On port 0 the banner names the port the system chose.
  Program relay({relay_binary(), "--dev", "--hostname", "127.0.0.1", "--http-bind", "127.0.0.1:0"});
  // Waits for the closing quote and line break, not for "use it with:", which may arrive before
  // the link behind it does.
  ASSERT_TRUE(relay.out().wait_for("'\n"));
  const std::string banner = relay.out().text();
  const std::size_t quote = banner.find("'http://127.0.0.1:");
  ASSERT_NE(quote, std::string::npos) << banner;
  std::string link = banner.substr(quote + 1, banner.find('\'', quote + 1) - quote - 1);
  EXPECT_NE(link, "http://127.0.0.1:0") << banner;
  EXPECT_NE(banner.find(fmt::format("serving at {}\n", link)), std::string::npos) << banner;
  Program good({relay_binary(), "check", link});
  EXPECT_EQ(good.wait(), 0);
  good.out().wait_for_end();
  // A development relay has no QUIC address, so the check adds the two lines about missing
  // discovery where a relay with one gets CHECK_DISCOVERY.
  EXPECT_EQ(plain_lines(good.out().text()),
            (std::vector<std::string>{fmt::format("{} answers and lets devices in", link),
                                      std::string(CHECK_NO_DISCOVERY_1),
                                      std::string(CHECK_NO_DISCOVERY_2)}));

  // A free port with no relay on it. The link has no key, so the message is the one that also
  // allows for a relay that wants one.
  std::string nobody = fmt::format("http://127.0.0.1:{}", transport::testing::free_port());
  Program bad({relay_binary(), "check", nobody, "1"});
  EXPECT_EQ(bad.wait(), 1);
  bad.err().wait_for_end();
  EXPECT_TRUE(bad.err().text().starts_with(
      "Error: " + fmt::format("relay {} does not answer, or wants a key (waited 1s)", nobody) +
      "\n"))
      << bad.err().text();

  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0);
}

} // namespace
} // namespace quorvel::relay
