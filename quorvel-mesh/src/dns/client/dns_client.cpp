/*
 * Reads and changes DNS settings, and completes a DNS server that was typed by host name only.
 * Reads and writes go through the signed rules first and fall back to a direct request to the
 * control plane when there are none. Adding a server runs in a fixed order: complete the text by
 * looking up the host, read the current state, apply the change to its settings, then submit them
 * with the revision that was read. That revision ties the write to the read, so the signed path
 * refuses settings built on an outdated state.
 */
#include "quorvel/mesh/dns/client/dns_client.h"

#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/dns/dns_text.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/dns_revision.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using Addresses = std::vector<proto::IpAddress>;

// A refusal becomes an error, so callers handle it like a failed request. Any other reply must
// hold State, since std::get throws on a different alternative.
base::Result<proto::DnsState> state_of(proto::DnsReply reply) {
  if (auto* refused = std::get_if<proto::DnsReply::Refused>(&reply.value)) {
    return ControlRefused{std::move(refused->error)}.to_error();
  }
  return std::move(std::get<proto::DnsReply::State>(reply.value).state);
}

asio::awaitable<base::Result<proto::DnsState>>
ask_dns(const RulesAsker& asker, base::Clock::duration limit, proto::DnsRequest request) {
  auto asking = ask_control_plane<proto::DnsReply>(
      asker.node, asker.control, proto::DNS_SETTINGS_PROTOCOL, std::move(request), limit);
  base::Result<proto::DnsReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return state_of(std::move(*reply));
}

// The lookup runs as a task of its own, so that the limit never waits for a resolver that
// cannot be stopped; what it finds after the limit goes into a channel nobody reads.
using LookupChannel =
    asio::experimental::channel<void(boost::system::error_code, base::Result<Addresses>)>;

asio::awaitable<std::optional<base::Result<Addresses>>>
look_up_before_limit(HostLookup lookup, std::string host, base::Clock& clock) {
  using namespace base::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // One slot lets try_send store the result even when nobody is receiving yet. The completion
  // handler shares ownership, so the channel still exists when the lookup ends after this
  // coroutine has returned.
  auto channel = std::make_shared<LookupChannel>(executor, 1);
  base::spawn(executor, "looking up a DNS server", lookup(std::move(host)),
              [channel](base::Result<Addresses> found) {
                (void)channel->try_send(boost::system::error_code{}, std::move(found));
              });
  auto outcome = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           clock.wait_for(SERVER_LOOKUP_LIMIT));
  // Index 1 is the timer, the second operand of the race. A failed receive is reported the same
  // way, so an empty optional means that no result arrived, while a lookup that failed in time
  // comes back as an error inside the optional.
  if (outcome.index() == 1) {
    co_return std::nullopt;
  }
  auto [code, found] = std::move(std::get<0>(outcome));
  if (code) {
    co_return std::nullopt;
  }
  co_return std::move(found);
}

// An explicit port of the typed text: decimal digits, an optional leading "+", at most 65535.
std::optional<std::uint16_t> typed_port(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "+853" gives 853 and "0053" gives 53; "65536" parses but fails the range test, and a number
  // too large for unsigned sets error.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

} // namespace

asio::awaitable<base::Result<proto::DnsState>> read_dns_state(RulesAsker asker,
                                                              base::Clock::duration limit) {
  auto ensuring = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> current = co_await std::move(ensuring);
  if (!current) {
    co_return std::move(current.error());
  }
  // A null pointer is no error here: it means there are no signed rules to read from. With rules
  // at hand the state is computed from their document, and no DNS request is sent.
  if (*current) {
    co_return hash_dns_settings((*current)->document.dns);
  }
  auto asking = ask_dns(asker, limit, {proto::DnsRequest::Get{}});
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<proto::DnsState>> submit_dns_settings(RulesAsker asker,
                                                                   base::Clock::duration limit,
                                                                   proto::DnsSettings settings,
                                                                   std::uint64_t revision) {
  // The step borrows settings by reference. They live in this coroutine's frame and are moved out
  // only for the Set request, after signing has finished.
  std::function<base::Result<proto::DnsState>(RulesDraft&)> step =
      [&settings, revision](RulesDraft& draft) -> base::Result<proto::DnsState> {
    // The comparison uses the draft being changed, so a change that reached it after the caller
    // read its revision stops the submission instead of being overwritten.
    if (dns_settings_revision(draft.document.dns) != revision) {
      return base::Error(std::string(proto::DNS_CHANGED_MEANWHILE), base::ErrorKind::InvalidInput);
    }
    return set_dns_settings_in_draft(draft, settings);
  };
  auto signing = run_signed_change(asker, limit, std::move(step));
  base::Result<std::optional<proto::DnsState>> signed_state = co_await std::move(signing);
  // Three outcomes: an error ends here, a state means the signed path handled the change, and an
  // empty optional leads on to the control plane.
  if (!signed_state) {
    co_return std::move(signed_state.error());
  }
  if (*signed_state) {
    co_return std::move(**signed_state);
  }
  // Without signed rules the control plane holds the revision rule.
  auto asking = ask_dns(asker, limit, {proto::DnsRequest::Set{revision, std::move(settings)}});
  co_return co_await std::move(asking);
}

HostLookup system_host_lookup(asio::any_io_executor executor) {
  return [executor](std::string host) -> asio::awaitable<base::Result<Addresses>> {
    asio::ip::tcp::resolver resolver(executor);
    // Port 0: only the addresses of the answer are used.
    auto [error, results] =
        co_await resolver.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return base::Error(error.message(), base::ErrorKind::NotFound);
    }
    Addresses addresses;
    for (const auto& entry : results) {
      // An address the parser cannot read is skipped, so a successful lookup may still return an
      // empty list; complete_dns_server_text refuses that case on its own.
      if (auto address = proto::IpAddress::parse(entry.endpoint().address().to_string())) {
        addresses.push_back(*address);
      }
    }
    co_return addresses;
  };
}

asio::awaitable<base::Result<proto::DnsServer>>
complete_dns_server_text(std::string typed, HostLookup lookup, base::Clock& clock) {
  const std::string_view text = proto::trim_white_space(typed);
  // The text is first tried as it stands. Its error is kept, because when a later step finds that
  // the text is no plain host name, the caller gets this first complaint back.
  base::Result<proto::DnsServer> first = parse_dns_server_list(text);
  if (first) {
    co_return first;
  }
  std::string_view scheme;
  for (std::string_view known : {std::string_view("tls://"), std::string_view("https://")}) {
    if (text.starts_with(known)) {
      scheme = known;
    }
  }
  const std::string_view rest = text.substr(scheme.size());
  // An address was written: what is wrong with it is not a missing one.
  if (rest.find('@') != std::string_view::npos) {
    co_return first;
  }
  const std::size_t slash = rest.find('/');
  std::string_view host_text = rest.substr(0, slash);
  std::optional<std::uint16_t> port;
  // Exactly one colon is read as host and port. With two or more, as in an IPv6 address, nothing
  // is cut off and the whole text goes on to the name check.
  if (std::count(host_text.begin(), host_text.end(), ':') == 1) {
    const std::size_t colon = host_text.find(':');
    port = typed_port(host_text.substr(colon + 1));
    if (!port) {
      co_return first;
    }
    host_text = host_text.substr(0, colon);
  }
  base::Result<std::string> host = proto::normalize_dns_name(host_text);
  if (!host) {
    co_return first;
  }
  // A single label such as "router" is refused before any lookup is started.
  if (host->find('.') == std::string::npos) {
    co_return base::refusal(base::ErrorKind::InvalidInput, WRITE_WHOLE_SERVER_NAME, *host);
  }

  auto looking = look_up_before_limit(std::move(lookup), *host, clock);
  std::optional<base::Result<Addresses>> found = co_await std::move(looking);
  if (!found) {
    co_return base::refusal(base::ErrorKind::TimedOut, SERVER_HOST_NOT_FOUND_IN_TIME, *host);
  }
  if (!*found) {
    co_return base::refusal(base::ErrorKind::NotFound, SERVER_HOST_NOT_FOUND, *host,
                            found->error().chain_text());
  }
  if ((*found)->empty()) {
    co_return base::refusal(base::ErrorKind::NotFound, SERVER_HOST_WITHOUT_ADDRESS, *host);
  }
  // Only the first address found is used. An IPv6 address gets brackets, so that a port behind it
  // stays apart from the address's own colons.
  const proto::IpAddress address = (*found)->front().unmapped();
  const std::string ip = address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
  const std::string address_text = port ? fmt::format("{}:{}", ip, *port) : ip;
  std::string completed;
  if (!scheme.empty()) {
    completed = fmt::format(
        "{}{}{}@{}", scheme, *host,
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash), address_text);
  } else {
    completed = address_text;
  }
  // The completed text passes through the same parser as typed text, so it has to meet the same
  // rules.
  co_return parse_dns_server_list(completed);
}

asio::awaitable<base::Result<proto::DnsState>>
add_dns_server_from_text(std::string text, std::optional<std::string> domain, RulesAsker asker,
                         HostLookup lookup) {
  base::Clock& clock = *asker.node.runtime.clock;
  auto completing = complete_dns_server_text(std::move(text), std::move(lookup), clock);
  base::Result<proto::DnsServer> server = co_await std::move(completing);
  if (!server) {
    co_return std::move(server.error());
  }
  // The state is read after the lookup, which may take up to SERVER_LOOKUP_LIMIT, so that wait
  // does not age the revision submitted below.
  auto reading = read_dns_state(asker, DNS_ACTION_LIMIT);
  base::Result<proto::DnsState> state = co_await std::move(reading);
  if (!state) {
    co_return std::move(state.error());
  }
  base::Result<proto::DnsSettings> changed = apply_dns_change(
      std::move(state->settings), {DnsChange::AddServer{std::move(*server), std::move(domain)}},
      clock.unix_time_ms());
  if (!changed) {
    co_return std::move(changed.error());
  }
  // Only the settings were moved out of state; its revision is untouched and still names what the
  // change was based on.
  auto submitting =
      submit_dns_settings(std::move(asker), DNS_ACTION_LIMIT, std::move(*changed), state->revision);
  co_return co_await std::move(submitting);
}

} // namespace quorvel::mesh
