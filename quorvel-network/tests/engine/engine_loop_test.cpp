// The engine started as the service starts it: its timers, its inputs, and its end.

#include "engine_fixture.h"

#include "quorvel/network/engine/engine_loop.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/network/dns_transport/dns_over_tcp.h"
#include "quorvel/network/resolver/resolver_shared.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "../dns_test_messages.h"

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/sys/testing/network_namespace.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using local = asio::local::stream_protocol;

// A tenth of 300 s is 30 s. A tenth of 300 ms would be 30 ms, so the floor of 50 ms applies, and
// it also keeps an idle time of zero from giving a timer without any delay.
TEST(EngineLoop, TheIdleCheckRunsEveryTenthOfTheIdleTimeButNotMoreOftenThanFiftyMs) {
  EXPECT_EQ(idle_check_period(300s), 30s);
  EXPECT_EQ(idle_check_period(300ms), 50ms);
  EXPECT_EQ(idle_check_period(0s), 50ms);
}

// Holds what the engine is started with and drives it by hand on one context. A test that wants
// another `pipe`, `keeper`, `trust_https` or `resolver` has to set it before `start`, which passes
// the pointers on at that moment; afterwards it changes the values behind them. Members go in
// reverse order of declaration, so the handle is destroyed first and the thread pool last.
struct StartedEngine : ::testing::Test {
  // The rules keeper's files and the resolver's blocking work; it outlives everything that
  // holds either.
  asio::thread_pool files{1};
  base::ManualClock clock;
  boost::asio::io_context io;
  base::testing::TempFolder folder;
  std::shared_ptr<mesh::NetworkMapChannel> map = std::make_shared<mesh::NetworkMapChannel>();
  // Starts as true so that a test can see the engine turn it to false.
  std::shared_ptr<base::WatchValue<bool>> ready = std::make_shared<base::WatchValue<bool>>(true);
  bool input_task_ran = false;
  std::shared_ptr<base::WatchValue<ExitSettings>> exit =
      std::make_shared<base::WatchValue<ExitSettings>>();
  // Nothing listens at this path; tests that need a helper point `pipe` elsewhere first.
  std::filesystem::path pipe = folder.path() / "no-helper";
  std::shared_ptr<mesh::RulesKeeper> keeper;
  std::shared_ptr<base::WatchValue<bool>> trust_https;
  std::shared_ptr<testing::FakeConnector> connector;
  std::shared_ptr<ResolverShared> resolver;
  std::optional<EngineHandle> handle;

  void start() {
    EngineStart start;
    start.self = testing::new_endpoint_id();
    connector = std::make_shared<testing::FakeConnector>(io.get_executor(), clock);
    start.connector = connector;
    start.state_dir = folder.path();
    start.net_pipe = pipe;
    start.keeper = keeper;
    start.trust_https = trust_https;
    start.resolver = resolver;
    start.network_map = map;
    start.exit_setting = exit;
    start.subnet_switch = std::make_shared<base::WatchValue<SubnetsChoice>>();
    start.adapter_ready = ready;
    // The awaitable is lazy: calling the function here runs none of its body, so `input_task_ran`
    // turns true only once the engine really runs the task.
    start.input_tasks.push_back(InputTask{"input", waits_for_ever()});
    handle = start_packet_engine(io.get_executor(), clock, std::move(start));
    run();
  }
  // Waits a year on the manual clock, far beyond the ten seconds at most that `stop` advances, so
  // the task cannot finish by itself during a test and has to be ended by the stop.
  boost::asio::awaitable<base::Result<void>> waits_for_ever() {
    input_task_ran = true;
    co_return co_await clock.wait_for(std::chrono::hours(24 * 365));
  }
  // Runs what is ready without waiting for sockets, pool threads or real time; tests that depend
  // on those use `run_until`. The restart is needed because a context that ran out of work stays
  // stopped, and later polls would do nothing.
  void run() {
    for (int i = 0; i < 20; ++i) {
      io.poll();
      io.restart();
    }
  }
  // Runs the loop until `done` holds; the real-time bound only ends a hung test.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // Blocks for up to 5 ms, which gives sockets and pool threads time to deliver without
      // spinning.
      io.run_for(5ms);
      io.restart();
    }
    // Asked once more, so a condition met in the last slice before the bound still counts.
    return done();
  }
  // Stopping may wait on the manual clock, which nobody else advances meanwhile, so each turn runs
  // the loop and then moves the clock by 100 ms, up to 10 s in total.
  void stop() {
    bool stopped = false;
    // The lambda is handed over uncalled: `co_spawn` keeps the closure alive as long as its
    // coroutine, while calling it here would leave the captures in a destroyed temporary.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await stop_packet_engine(*handle, clock);
          stopped = true;
        },
        boost::asio::detached);
    for (int i = 0; i < 100 && !stopped; ++i) {
      run();
      clock.advance(100ms);
    }
    ASSERT_TRUE(stopped);
  }
};

// Walks one engine through no map, a map, a renamed peer, an exit choice that cannot be met and no
// map again, then stops it. Each step builds on the state the step before it left.
TEST_F(StartedEngine, FollowsTheMapAndEndsEveryTaskWhenStoppedItsInputTasksFirst) {
  start();
  EXPECT_EQ(handle->adapter->current().value, std::nullopt) << "no map, no adapter";
  EXPECT_EQ(handle->exit_status->current().value->choice, "off");

  // Used for its ready-made map; its own engine is never driven here.
  testing::EngineFixture reference;
  map->set(mesh::NetworkMapState{reference.map, true, false});
  run();
  ASSERT_TRUE(handle->adapter->current().value.has_value());
  EXPECT_EQ(handle->adapter->current().value->own_ipv4, reference.map.me.v4);
  EXPECT_EQ(handle->adapter_state->current().value,
            ip::NetLinkStatus(std::string("the network service is not installed or does not run")))
      << "the link asks for the adapter, and no helper listens";
  EXPECT_FALSE(ready->current().value) << "the map watch says this device serves nothing";
  EXPECT_TRUE(input_task_ran);
  // The version tells more than the value: equal versions show that the watch was not set again,
  // where equal values could hide a needless update.
  const std::uint64_t version = handle->adapter->current().version;
  proto::PeerMap renamed = reference.map;
  renamed.peers.front().name = "another";
  map->set(mesh::NetworkMapState{renamed, true, false});
  run();
  EXPECT_EQ(handle->adapter->current().version, version) << "the own addresses did not change";

  // Asks for any exit while the map has none approved, so the status has to explain the problem
  // instead of naming an exit.
  exit->set(ExitSettings{ExitChoice{ExitChoice::Any{}}, false, true});
  run();
  EXPECT_EQ(handle->exit_status->current().value->problem,
            "no exit can be used: an admin has to approve one and a rule has to name this "
            "device; internet traffic stops until then, or until you turn it off");

  map->set(mesh::NetworkMapState{});
  run();
  EXPECT_EQ(handle->adapter->current().value, std::nullopt);

  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
  EXPECT_EQ(handle->peer_tasks->live_tasks(), 0u);
  EXPECT_TRUE(handle->adapter->current().closed);
}

// Needs a live link before the stop, or the count of peer tasks would be zero from the start and
// prove nothing. The scripted connection's reader then waits on an empty inbox, so its task ends
// only because the engine is stopped.
TEST_F(StartedEngine, StoppingEndsThePeersLinksWithTheMainLoop) {
  start();
  testing::EngineFixture reference;
  map->set(mesh::NetworkMapState{reference.map, true, false});
  run();
  // One run with one packet from this device to port 22 of a peer in the map. The connector has no
  // plan for that peer, so the attempt succeeds.
  ASSERT_TRUE(handle->incoming->try_send(
      boost::system::error_code{},
      std::vector<base::Bytes>{ip::testing::tcp_packet(testing::EngineFixture::ME, 4000,
                                                       testing::EngineFixture::A_V4, 22)}));
  run();
  ASSERT_TRUE(connector->made.contains(reference.a)) << "the packet made a link";
  EXPECT_EQ(handle->peer_tasks->live_tasks(), 1u) << "its receive task";

  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
  EXPECT_EQ(handle->peer_tasks->live_tasks(), 0u);
}

// The loop waits on the inbox and the adapter's packets together: an input must be handled
// whether the packet queue was empty, held packets, or was full when it came.
TEST_F(StartedEngine, HandlesAnInputThatComesWhileThePacketQueueIsEmptyBusyOrFull) {
  start();
  // Supplies the map that serves as the input in each case.
  testing::EngineFixture reference;
  // A run of packets of no known kind: routed by being dropped.
  const std::vector<base::Bytes> stray{{0x00, 0x01, 0x02}, {0x00, 0x01}};
  struct Case {
    const char* queue;
    std::size_t packets;
  };
  // The three cases share one engine. Each first takes the map away and checks that the adapter is
  // gone, so the adapter's return can only come from the input sent in that case.
  for (const Case& c : {Case{"empty", 0}, Case{"busy", 3}, Case{"full", ip::INCOMING_RUNS}}) {
    SCOPED_TRACE(c.queue);
    map->set(mesh::NetworkMapState{});
    run();
    ASSERT_EQ(handle->adapter->current().value, std::nullopt);
    // Full: sent until the queue takes no more, so that the inbox finds no room for its wake.
    for (std::size_t i = 0; i < c.packets; ++i) {
      // The context is not run between these sends, so nothing drains the queue before the map is
      // set.
      ASSERT_TRUE(handle->incoming->try_send(boost::system::error_code{}, stray));
    }
    // A receive that is already waiting takes a run without using a place in the queue, so
    // INCOMING_RUNS sends may leave room. The loop fills the rest, bounded in case the queue never
    // refuses, and the refusal after it proves that the queue is full.
    if (c.packets == ip::INCOMING_RUNS) {
      std::size_t more = 0;
      while (more < ip::INCOMING_RUNS &&
             handle->incoming->try_send(boost::system::error_code{}, stray)) {
        ++more;
      }
      ASSERT_FALSE(handle->incoming->try_send(boost::system::error_code{}, stray));
    }
    // Set while the runs are still queued; only the `run` after it lets the loop see both.
    map->set(mesh::NetworkMapState{reference.map, true, false});
    run();
    EXPECT_TRUE(handle->adapter->current().value.has_value());
  }
  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
}

// The network helper's side of the pipe: it answers the introduction in version 3 and keeps
// every request after it, until the link hangs up.
class ScriptedHelper {
public:
  // Listens as soon as it is constructed, so it has to be made before `start` for the link's first
  // attempt to find it. Accepting begins when the context next runs, and one connection is served.
  ScriptedHelper(asio::io_context& io, const std::filesystem::path& pipe) : acceptor_(io) {
    acceptor_.open(local());
    acceptor_.bind(local::endpoint(pipe.string()));
    acceptor_.listen();
    base::spawn(io.get_executor(), "helper", serve(), [](base::Result<void>) {});
  }

  // The certificates of each `Authorities` request, in order.
  std::vector<std::vector<base::Bytes>> authorities() const {
    // Rebuilt from the kept requests on each call, so the size counts how often the engine asked,
    // with empty lists included.
    std::vector<std::vector<base::Bytes>> asked;
    for (const ip::NetRequest& request : requests_) {
      if (const auto* sent = std::get_if<ip::NetRequest::Authorities>(&request.value)) {
        asked.push_back(sent->certificates);
      }
    }
    return asked;
  }
  // Leaves out the introduction. A count above zero therefore also means that the version reply
  // has been written, because `serve` reads the first request after that write.
  std::size_t requests() const { return requests_.size(); }
  // True from the accept on, before the introduction has been read.
  bool connected() const { return stream_.has_value(); }

  // Reports the adapter in `range`, as the helper does once it holds it.
  void report_range(base::Ipv4Address range) {
    // Shared with the completion handler, which keeps the bytes alive until the write ends. The
    // stream has to be connected, and the version reply written, before this is called: two writes
    // at once on one stream could mix their frames.
    auto frame = std::make_shared<base::Bytes>();
    ip::NetReply::Status status;
    status.ipv4_range = range;
    EXPECT_TRUE(ip::write_local_frame<ip::NetReply>(*frame, ip::NetReply{std::move(status)}));
    asio::async_write(
        *stream_, asio::buffer(*frame),
        [frame](boost::system::error_code error, std::size_t) { EXPECT_FALSE(error); });
  }

private:
  asio::awaitable<base::Result<void>> serve() {
    auto [accept_error, accepted] =
        co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // A failed accept is a normal end for a helper that nobody connected to.
    if (accept_error) {
      co_return base::ok();
    }
    // Kept in the member so that `report_range` can write on the same socket while the loop below
    // is waiting in a read.
    local::socket& stream = stream_.emplace(std::move(accepted));
    auto hello = co_await ip::read_local_frame<ip::NetRequest>(stream);
    EXPECT_TRUE(hello);
    base::Bytes version;
    EXPECT_TRUE(
        ip::write_local_frame<ip::NetReply>(version, ip::NetReply{ip::NetReply::Version{3}}));
    (void)co_await asio::async_write(stream, asio::buffer(version),
                                     asio::as_tuple(asio::use_awaitable));
    for (;;) {
      // A failed read, as when the link hangs up, ends the helper without an error.
      auto item = co_await ip::read_local_frame<ip::NetRequest>(stream);
      if (!item) {
        co_return base::ok();
      }
      if (auto* request = std::get_if<ip::NetRequest>(&*item)) {
        requests_.push_back(std::move(*request));
      }
    }
  }

  local::acceptor acceptor_;
  std::optional<local::socket> stream_;
  std::vector<ip::NetRequest> requests_;
};

// Rules with HTTPS on and one authority in force: the admin's, for office.quorvel.
struct HttpsRules {
  crypto::testing::TestAuthority authority = crypto::testing::TestAuthority::make(
      crypto::testing::network_authority_spec({"office.quorvel"}));
  mesh::Document document;

  // The admin's ID appears twice, in the device list and beside the certificate, and the two have
  // to match to tie the authority to that member. The machine under test is listed as an ordinary
  // device.
  explicit HttpsRules(const crypto::EndpointId& machine) {
    const proto::EndpointId admin_id{proto::EndpointId::Array{2}};
    document.name = "Office";
    document.dns.domain = "office";
    mesh::Member admin;
    admin.id = admin_id;
    admin.name = "laptop";
    admin.place = proto::Place::App;
    admin.role = proto::MemberRole::Admin;
    mesh::Member self;
    self.id = machine;
    self.name = "desk";
    document.devices = {admin, self};
    document.https = {true, true, {proto::Authority{admin_id, authority.der}}};
  }
};

// Follows the list of certificates through four changes: the authority, nothing, the authority,
// nothing. Switching trust off has to send an empty list; sending no request would leave the
// helper with the old one.
TEST_F(StartedEngine, AsksTheHelperToTrustTheNetworksAuthoritiesOnlyWhileTrustHttpsIsOn) {
  testing::EngineFixture reference;
  keeper = std::make_shared<mesh::RulesKeeper>(reference.me, testing::new_endpoint_id(), files);
  // Builds a new state object for each document instead of editing the one the keeper may already
  // have handed out, then signals the change.
  const auto hold = [this](const mesh::Document& document) {
    auto known = std::make_shared<mesh::Known>();
    known->document = document;
    keeper->change_state([&](mesh::KeeperState& state) { state.known = known; });
    keeper->signal_change();
  };
  HttpsRules rules(reference.me);
  hold(rules.document);
  trust_https = std::make_shared<base::WatchValue<bool>>(false);
  pipe = folder.path() / "helper";
  ScriptedHelper helper(io, pipe);
  start();
  map->set(mesh::NetworkMapState{reference.map, true, false});
  // Waits for some other request first; otherwise the empty list below could merely mean that the
  // helper had not been asked anything yet.
  ASSERT_TRUE(run_until([&] { return helper.requests() > 0; }));
  EXPECT_TRUE(helper.authorities().empty()) << "trust is off: nothing to ask";

  const std::vector<base::Bytes> in_force{rules.authority.der};
  trust_https->set(true);
  // The exact count matters: a surplus request would carry the size past the awaited number, and
  // this wait or a later one would run out.
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 1; }));
  EXPECT_EQ(helper.authorities().back(), in_force);

  trust_https->set(false);
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 2; }));
  EXPECT_TRUE(helper.authorities().back().empty());

  trust_https->set(true);
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 3; }));
  EXPECT_EQ(helper.authorities().back(), in_force);

  // The rules turn HTTPS off: the network has no authority in force any more.
  mesh::Document off = rules.document;
  // `trust_https` stays on, so the empty list that follows comes from the rules alone.
  off.https.on = false;
  hold(off);
  ASSERT_TRUE(run_until([&] { return helper.authorities().size() == 4; }));
  EXPECT_TRUE(helper.authorities().back().empty());

  stop();
  EXPECT_EQ(handle->loop_tasks->live_tasks(), 0u);
}

// Asks port 53 of `at` over TCP for `name`: the ID of the answer, or "refused" or "ended".
asio::awaitable<std::string> ask_over_tcp(std::string at, std::string name, std::uint16_t id) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint server(asio::ip::make_address(at), 53);
  auto [connect_error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connect_error == asio::error::connection_refused) {
    co_return "refused";
  }
  if (connect_error) {
    co_return connect_error.message();
  }
  const base::Bytes query = testing::question(name, 1, id);
  // DNS over TCP puts the message length in front, two bytes with the high one first: 300 bytes
  // give 1 and 44.
  base::Bytes framed{static_cast<std::uint8_t>(query.size() >> 8),
                     static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  std::array<std::uint8_t, 2> length{};
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
  auto [read_error, read] =
      co_await asio::async_read(socket, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
  if (write_error || read_error) {
    co_return "ended";
  }
  // The reverse of the framing above: 1 and 44 give 1 << 8 | 44 = 300. The shift binds tighter
  // than the or.
  base::Bytes answer(std::size_t{length[0]} << 8 | length[1]);
  auto [answer_error, got] =
      co_await asio::async_read(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  // An answer shorter than two bytes has no room for the ID read below.
  if (answer_error || answer.size() < 2) {
    co_return "ended";
  }
  co_return std::to_string(std::size_t{answer[0]} << 8 | answer[1]);
}

// Moves the adapter through three ranges. The first two show that the listener follows the range
// and leaves the old address; in the third the port is already taken, which has to show up in the
// log.
TEST_F(StartedEngine, ServesNamesOnTheResolverAddressOfTheAdaptersRangeAndMovesWithIt) {
  // The logged line has values in place of the format's braces, so the search uses the fixed text
  // before the first pair.
  const std::string_view NOT_ANSWERED =
      NOT_ANSWERED_OVER_TCP.substr(0, NOT_ANSWERED_OVER_TCP.find("{}"));
  transport::testing::CapturedLog log("error,quorvel_network=warn");
  testing::EngineFixture reference;
  const std::string name = "laptop.office." + std::string(proto::PRIVATE_TLD);
  // A separate network namespace has its own lo, so the test can add addresses and use port 53
  // without touching the host. The engine is also stopped inside it.
  auto skipped = sys::testing::in_new_network_namespace([&] {
    resolver =
        new_resolver_shared(new_upstream_state(mesh::build_upstream_tls_config(), clock, files));
    pipe = folder.path() / "helper";
    ScriptedHelper helper(io, pipe);
    start();
    map->set(mesh::NetworkMapState{reference.map, true, false});
    // A first request means the introduction is over, so `report_range` cannot overlap the version
    // reply.
    ASSERT_TRUE(run_until([&] { return helper.connected() && helper.requests() > 0; }));

    std::uint16_t id = 0;
    // The answer's ID, or how asking `at` ended; asked again until `until` holds of it.
    const auto ask = [&](const std::string& at,
                         const std::function<bool(const std::string&)>& until) {
      std::string last;
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      do {
        // A new ID for each attempt, so a reply counts only if it belongs to the latest question.
        ++id;
        std::optional<std::string> outcome;
        asio::co_spawn(io, ask_over_tcp(at, name, id),
                       [&](std::exception_ptr, std::string got) { outcome = std::move(got); });
        // Waits for this attempt to finish before `outcome` goes out of scope, since the
        // completion handler refers to it.
        if (!run_until([&] { return outcome.has_value(); })) {
          return std::string("no outcome");
        }
        last = *outcome;
      } while (!until(last) && std::chrono::steady_clock::now() < give_up);
      return last;
    };
    // Compares with the current `id`, captured by reference, which `ask` has raised for the
    // attempt being judged.
    const auto answered = [&](const std::string& got) {
      return got == std::to_string(id);
    };
    const auto refused = [](const std::string& got) {
      return got == "refused";
    };

    // The listeners are bound before the addresses exist; the test puts them on lo.
    const std::string a_resolver = "100.96.31.254";
    const std::string b_resolver = "100.100.47.254";
    ASSERT_TRUE(sys::testing::run_here("ip addr add " + a_resolver + "/32 dev lo"));
    ASSERT_TRUE(sys::testing::run_here("ip addr add " + b_resolver + "/32 dev lo"));
    // The network's prefix does not move with the adapter's range: every run listens here.
    const std::string v6_resolver = "fd7a:115c:a1e0::35";
    ASSERT_TRUE(sys::testing::run_here("ip -6 addr add " + v6_resolver + "/128 dev lo nodad"));
    // With the address present on lo, a missing listener shows as a refused connection and not as
    // an unreachable network.
    EXPECT_EQ(ask(a_resolver, refused), "refused") << "no range reported, no listener";

    helper.report_range(base::Ipv4Address{{100, 96, 16, 0}});
    // Stored before the comparison because `ask` changes `id`; within one macro call the order of
    // the two arguments would not be certain.
    const std::string on_a = ask(a_resolver, answered);
    EXPECT_EQ(on_a, std::to_string(id));
    // Refusal here shows that the listener is bound to the one address and not to all of them.
    EXPECT_EQ(ask(b_resolver, refused), "refused");
    const std::string v6_on_a = ask(v6_resolver, answered);
    EXPECT_EQ(v6_on_a, std::to_string(id));

    helper.report_range(base::Ipv4Address{{100, 100, 32, 0}});
    const std::string on_b = ask(b_resolver, answered);
    EXPECT_EQ(on_b, std::to_string(id));
    // Asked until refused, as the old listener may take a moment to go after the new one answers.
    EXPECT_EQ(ask(a_resolver, refused), "refused") << "the old range's listener is gone";
    const std::string v6_on_b = ask(v6_resolver, answered);
    EXPECT_EQ(v6_on_b, std::to_string(id)) << "the new run took the address the old one left";

    // A socket of another program holds port 53 where the next range puts the resolver.
    const std::string c_resolver = "100.104.63.254";
    ASSERT_TRUE(sys::testing::run_here("ip addr add " + c_resolver + "/32 dev lo"));
    // Has to be listening before the range is reported, so that the engine's own bind to the
    // address fails.
    asio::ip::tcp::acceptor holder(io);
    const asio::ip::tcp::endpoint held(asio::ip::make_address(c_resolver), 53);
    holder.open(held.protocol());
    holder.bind(held);
    holder.listen();
    // Rules out earlier failures, so the line awaited below can only come from the occupied port.
    for (const std::string& line : log.lines_with(NOT_ANSWERED)) {
      ADD_FAILURE() << "no listener failed until now: " << line;
    }
    helper.report_range(base::Ipv4Address{{100, 104, 48, 0}});
    EXPECT_TRUE(run_until([&] { return !log.lines_with(NOT_ANSWERED).empty(); }));
    stop();
  });
  // Holds the reason when the namespace could not be used; the test is then skipped and not
  // failed.
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
}

} // namespace
} // namespace quorvel::network
