/*
 * Runs the relay program: relay_main sets up a thread pool and an io_context and drives one
 * command, which either serves until a stop or checks a relay from outside. run_relay builds the
 * configuration, starts the server, prints the banner and spawns the background tasks, then waits
 * for a stop or for the server to end by itself. Background tasks are stopped before the server is
 * shut down. run_check connects as a client and also tries address discovery if the relay
 * announces it. RelayRun can replace the clock, the terminal test, the hourly reporter and the
 * stop signal.
 */
#include "quorvel/relay/relay_process.h"

#include "acme_client.h"
#include "relay_log.h"

#include "quorvel/relay/relay_texts.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/dns/standard_resolver.h"
#include "quorvel/transport/endpoint/address_discovery.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/relay/relay_client.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

namespace quorvel::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Tasks of the relay besides the server get this long to end at a stop.
constexpr std::chrono::seconds TASKS_GRACE{1};
// Upper bound for the discovery part of a check. A shorter wait given by the user wins: 3 seconds
// stay 3, 30 become 5.
constexpr std::chrono::seconds MAX_DISCOVERY_WAIT{5};

// A clock passed in `run` is used by reference, so it has to outlive the server and the tasks
// started with it.
base::Clock& clock_of(const RelayRun& run) {
  return run.clock != nullptr ? *run.clock : base::SystemClock::instance();
}

bool is_terminal(const RelayRun& run) {
  return run.terminal.value_or(sys::is_terminal(run.output));
}

// The lines are joined first, so the whole banner goes out in one write_text call.
void print_lines(int fd, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  // A banner that cannot be written (a full disk, say) does not stop the relay.
  (void)sys::write_text(fd, text);
}

// "<prefix>" and the whole chain of `error` as one message.
base::Error flattened(std::string_view prefix, const base::Error& error) {
  // Only the text and the kind go into the new error. A caller that needs the typed reason has to
  // ask for it beforehand, as run_relay does.
  return base::Error(fmt::format("{}{}", prefix, error.chain_text()), error.kind());
}

// Ctrl-C or SIGTERM; at once when they cannot be caught, as there is then no other way to stop.
// `signals` is made before the banner, so that a stop that follows the banner is caught.
asio::awaitable<void> wait_for_signal(asio::signal_set& signals, bool caught) {
  if (!caught) {
    co_return;
  }
  // as_tuple delivers a cancelled wait as a value instead of an exception. The value is dropped,
  // so the wait simply ends either way.
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

// True only if both signals were registered; SIGTERM is not tried after SIGINT has failed.
bool catch_signals(asio::signal_set& signals) {
  boost::system::error_code error;
  (void)signals.add(SIGINT, error);
  if (!error) {
    (void)signals.add(SIGTERM, error);
  }
  return !error;
}

// No keys give an empty hook, which is how an open relay is expressed. Otherwise the hook shares
// ownership of the keys, so they live as long as the hook does.
transport::RelayAccessHook access_hook(std::shared_ptr<const KeyAccess> access) {
  if (!access) {
    return {};
  }
  return [access = std::move(access)](const transport::RelayRequest& request) {
    AccessAnswer answer =
        key_access_check(*access, {request.header_values("Authorization"), request.target});
    return answer.allowed ? transport::RelayAccess::allow()
                          : transport::RelayAccess::deny(std::string(answer.reason));
  };
}

// The references are held across suspensions. relay_main keeps the command, the run and the pool
// alive until the main task has returned.
asio::awaitable<base::Result<void>> run_command(const RelayCommand& command, const RelayRun& run,
                                                asio::thread_pool& pool) {
  if (const Check* check = std::get_if<Check>(&command)) {
    co_return co_await run_check(*check, run, pool);
  }
  // std::get throws for anything but Cli, so a further kind of command needs its own branch above.
  co_return co_await run_relay(std::get<Cli>(command), run, pool);
}

// Whether the relay's discovery service tells `client`'s relay an address, asked from an
// endpoint of its own as a device would.
asio::awaitable<bool> discovery_answers(const transport::RelayClient& client,
                                        const transport::RelayDiscovery& discovery,
                                        base::Clock& clock, std::chrono::milliseconds timeout) {
  // Each failure in here, from making the key to a missing answer, ends as false. The check then
  // reports discovery as not working but does not fail.
  auto key = transport::SecretKey::generate();
  if (!key) {
    co_return false;
  }
  transport::EndpointConfig config;
  config.clock = &clock;
  auto endpoint =
      transport::Endpoint::bind(co_await asio::this_coro::executor, std::move(*key), config);
  if (!endpoint) {
    relay_logger().warn("cannot ask for address discovery: {}", endpoint.error().chain_text());
    co_return false;
  }
  // Asks the IP address the relay connection really reached, on the port the server announced. A
  // second name lookup could lead to another machine.
  base::SocketAddress at{client.remote_address().ip, discovery.port};
  auto seen = co_await transport::discover_address(*endpoint, discovery, at, &clock, timeout);
  co_await endpoint->close();
  co_return seen.has_value();
}

} // namespace

std::string default_log_filter() {
  // The relay's own target has to pass at info, or the hourly report that run_relay logs by
  // default would be filtered out.
  return fmt::format("warn,{}=info,{}=info", RELAY_LOG_TARGET, transport::RELAY_SERVER_LOG_TARGET);
}

void set_up_logging() {
  base::log::LogSetup setup;
  setup.default_filter = default_log_filter();
  setup.filter_variable = "SPDLOG_LEVEL";
  setup.output = base::log::Output::StandardOutput;
  setup.colour = sys::is_terminal(sys::STANDARD_OUTPUT);
  setup.quiet_about_variable = true;
  base::log::init(setup);
}

std::vector<std::string> banner_lines(const RelayConfig& config, const Cli& cli, bool terminal) {
  RelayLinkParts link = split_relay_link(config.link);
  std::vector<std::string> lines;
  lines.push_back(fmt::format(SERVING_AT, RELAY_PROGRAM, RELAY_VERSION, link.address));
  if (cli.dev) {
    lines.emplace_back(DEV_MODE_LINE);
  }
  // The full link is shown if it holds no key or if a terminal is reading. Otherwise the output
  // may end up in a file or a service log, where the key would stay, so the banner names the key
  // file and prints the link with a placeholder.
  if (link.key.empty() || terminal) {
    lines.push_back(fmt::format(USE_IT_WITH, config.link));
    return lines;
  }
  // The keys were read from this folder a moment ago, so it is known.
  std::filesystem::path keys = relay_state_dir(cli).value_or("") / ACCESS_KEYS_FILE;
  lines.push_back(fmt::format(KEYS_ARE_IN, keys.string()));
  lines.push_back(fmt::format(USE_IT_WITH, fmt::format("{}#{}", link.address, KEY_PLACEHOLDER)));
  return lines;
}

// An hour in which both counts are 0 gives no line; 0 ended and 3 unused still gives one.
std::optional<std::string> hourly_report(std::uint64_t ended, std::uint64_t unused) {
  if (ended == 0 && unused == 0) {
    return std::nullopt;
  }
  return fmt::format(HOURLY_REPORT, ended, unused);
}

asio::awaitable<base::Result<void>>
report_relay_hour(base::Clock& clock, std::function<transport::RelayServerCounters()> counters,
                  std::function<void(const std::string&)> report) {
  // The server's counts run from its start; each report tells the difference to the last one.
  transport::RelayServerCounters last;
  // Each deadline is counted from the previous deadline and not from the moment of waking, so late
  // wake-ups do not add up over time.
  base::Clock::time_point next = clock.now() + STATISTICS_PERIOD;
  for (;;) {
    // The one way out of the loop: this task never ends with success, only with the error of a
    // wait that failed, such as when it is stopped.
    if (auto waited = co_await clock.wait_until(next); !waited) {
      co_return waited.error();
    }
    next += STATISTICS_PERIOD;
    transport::RelayServerCounters now = counters();
    // With 10 ended connections at the last report and 25 now, the line says 15. The counts are
    // unsigned, so this relies on them never going down.
    if (auto line = hourly_report(now.ended_connections - last.ended_connections,
                                  now.unused_connections - last.unused_connections)) {
      report(*line);
    }
    last = now;
  }
}

asio::awaitable<base::Result<void>> run_relay(const Cli& cli, const RelayRun& run,
                                              asio::thread_pool& pool) {
  base::Clock& clock = clock_of(run);
  auto config = build_relay_config(cli, run.settings);
  if (!config) {
    co_return config.error();
  }

  // The HTTP handler and the ACME client have to share this one object, so that the server can
  // answer for the challenges the client takes on. It goes unused without ACME.
  auto challenges = std::make_shared<acme::Challenges>();
  transport::RelayServerConfig server_config;
  server_config.http_bind = config->http_bind;
  if (config->tls) {
    server_config.https_bind = config->tls->https_bind;
    server_config.tls = config->tls->server;
    if (config->tls->acme) {
      server_config.http_handler = acme::challenge_handler(challenges);
    }
  }
  server_config.discovery_bind = config->quic_bind;
  server_config.access = access_hook(config->access);
  server_config.clock = &clock;

  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  // With a stop hook from the caller the process's signals are left alone, and `caught` is not
  // looked at later.
  bool caught = !run.stop_requested && catch_signals(signals);
  auto started = transport::RelayServer::start(executor, std::move(server_config));
  if (!started) {
    co_return flattened(STARTING_THE_RELAY, started.error());
  }
  std::shared_ptr<transport::RelayServer> server = std::move(*started);
  // The real port is known only after the start, and the banner below prints the link, so the
  // correction has to happen in between.
  if (std::optional<base::SocketAddress> bound = server->http_address()) {
    use_bound_port(*config, cli, bound->port);
  }

  print_lines(run.output, banner_lines(*config, cli, is_terminal(run)));

  // Shared: a task that does not stop within the grace keeps it until it has ended.
  auto background = std::make_shared<base::StopSource>(executor);
  base::StopSource& tasks = *background;
  std::function<void(const std::string&)> report = run.report_hour;
  if (!report) {
    report = [](const std::string& line) {
      relay_logger().info("{}", line);
    };
  }
  // The lambda holds the server by shared pointer, so the counters can still be read if this task
  // outlasts the stop grace.
  tasks.spawn("relay statistics",
              report_relay_hour(clock, [server] { return server->counters(); }, report));
  if (config->tls && config->tls->acme) {
    auto client = std::make_shared<acme::Client>(*config->tls->acme, challenges, pool, clock);
    tasks.spawn("certificate", acme::keep_certificate(client, config->tls->server,
                                                      config->tls->acme->domain, clock));
  }

  auto stop = run.stop_requested ? run.stop_requested() : wait_for_signal(signals, caught);
  // Whichever side finishes first cancels the other. Index 0 is the requested stop, index 1 the
  // server ending on its own, which counts as a failure only if it carries an error.
  auto ended = co_await (std::move(stop) || server->stopped());
  base::Result<void> outcome = base::ok();
  if (ended.index() == 1 && !std::get<1>(ended)) {
    const base::Error& error = std::get<1>(ended).error();
    bool failed = error.reason<transport::RelayServerTaskFailed>() != nullptr;
    outcome = flattened(failed ? RELAY_TASK_FAILED : RELAY_STOPPED, error);
  }

  // The grace runs on the system clock even if `run` has its own, since a clock moved by hand
  // might never reach the end of it. The tasks go first because they still use the server.
  auto stopping =
      base::stop_tasks(std::move(background), base::SystemClock::instance(), TASKS_GRACE);
  (void)co_await std::move(stopping);
  auto shut = co_await server->shutdown(run.shutdown_grace);
  // What ended the relay is reported in preference to a shutdown that also failed.
  if (!outcome) {
    co_return outcome;
  }
  if (!shut) {
    co_return flattened(SHUTDOWN_FAILED, shut.error());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> run_check(const Check& check, const RelayRun& run,
                                              asio::thread_pool& pool) {
  base::Clock& clock = clock_of(run);
  // Separates the access key from the address, so that the URL and the messages below are made
  // without it.
  RelayLinkParts link = split_relay_link(check.relay);
  auto url = transport::RelayUrl::parse(link.address);
  if (!url) {
    co_return url.error();
  }
  // The check connects under an identity made for this run alone.
  auto key = transport::SecretKey::generate();
  if (!key) {
    co_return key.error();
  }
  auto executor = co_await asio::this_coro::executor;
  transport::RelayClientConfig config;
  transport::StandardResolverConfig lookups;
  lookups.clock = &clock;
  config.resolver = transport::StandardResolver::create(pool.get_executor(), lookups);
  if (url->secure()) {
    auto tls = transport::RelayClientTls::create({}, run.check_trust);
    if (!tls) {
      co_return tls.error();
    }
    config.tls = std::move(*tls);
  }
  // Without a key in the link the field stays unset, instead of being set to an empty text.
  if (!link.key.empty()) {
    config.access_key = link.key;
  }
  config.clock = &clock;
  config.connect_timeout = std::chrono::seconds(check.wait_seconds);
  auto client = co_await transport::RelayClient::connect(executor, *url, *key, std::move(config));
  if (!client) {
    // The hint depends on whether the link had a key, not on why the connection failed, so it also
    // appears for an unreachable host.
    co_return std::move(client.error())
        .context(CHECK_FAILED, link.address, link.key.empty() ? CHECK_WANTS_KEY : CHECK_REFUSES_KEY,
                 check.wait_seconds);
  }

  // Stays false both when no discovery is announced and when no answer comes. The check succeeds
  // in either case and only the printed lines differ.
  bool udp = false;
  if (std::optional<transport::RelayDiscovery> discovery = (*client)->server_info().discovery) {
    auto timeout = std::min<std::chrono::milliseconds>(MAX_DISCOVERY_WAIT,
                                                       std::chrono::seconds(check.wait_seconds));
    udp = co_await discovery_answers(**client, *discovery, clock, timeout);
  }
  (*client)->close();

  std::vector<std::string> lines{fmt::format(CHECK_ANSWERS, link.address)};
  if (udp) {
    lines.emplace_back(CHECK_DISCOVERY);
  } else {
    lines.emplace_back(CHECK_NO_DISCOVERY_1);
    lines.emplace_back(CHECK_NO_DISCOVERY_2);
  }
  print_lines(run.output, lines);
  co_return base::ok();
}

int relay_main(const RelayCommand& command, RelayRun run) {
  // The pool outlives the io_context: coroutines that never ended are destroyed with the
  // io_context, and some hold strands of the pool.
  std::optional<asio::thread_pool> pool;
  std::optional<asio::io_context> io;
  try {
    // The order of these two calls does not affect the teardown: the optionals are destroyed in
    // reverse order of declaration, so `io` still goes before `pool`.
    io.emplace();
    pool.emplace(2);
  } catch (const std::exception&) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(RUNTIME_FAILED.size()), RUNTIME_FAILED.data());
    return 1;
  }

  base::Result<void> outcome =
      base::run_main_task(*io, *pool, "relay", run_command(command, run, *pool));
  if (!outcome) {
    base::print_error_report(outcome.error());
    return 1;
  }
  return 0;
}

} // namespace quorvel::relay
