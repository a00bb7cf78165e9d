/*
 * Turns probes and forwarded queries into the health state that decides whether the resolver loop
 * goes on probing.
 */
#include "quorvel/network/resolver/servers_health.h"

#include "quorvel/network/upstream/upstream_messages.h"
#include "quorvel/network/upstream/upstream_race.h"

#include "quorvel/base/log.h"

namespace quorvel::network {

void set_servers_verdict(ResolverShared& shared, bool answering) {
  const ResolverChanged changed =
      shared.apply(ResolverChange{ResolverChange::Verdict{answering, shared.clock().now()}});
  if (changed.changed) {
    base::log::Logger(std::string(NAMES_LOG_TARGET))
        .info(fmt::runtime(NETWORK_SERVERS),
              answering ? SERVERS_ANSWER : SERVERS_DO_NOT_ANSWER_WORDS);
    shared.wake_resolver();
  }
}

void report_forward_outcome(ResolverShared& shared, bool good) {
  // A good outcome counts as a full verdict and resets the failures. A bad one only adds to the
  // count, and answering stays true until a probe says otherwise.
  if (good) {
    set_servers_verdict(shared, true);
    return;
  }
  if (shared.apply(ResolverChange{ResolverChange::BadOutcome{shared.clock().now()}}).changed) {
    shared.wake_resolver();
  }
}

boost::asio::awaitable<bool> probe_network_servers(std::shared_ptr<ResolverShared> shared) {
  // Copied out of the view because the query suspends, and the settings may be replaced meanwhile.
  const std::vector<proto::DnsServer> servers =
      shared->read_view([](const ResolverView& view) { return view.settings.servers; });
  base::Result<base::Bytes> answer = co_await forward_to_upstream_servers(
      build_dns_query("", DNS_TYPE_NS), servers, shared->upstream(), shared->address_translation());
  // A reply with any other response code counts as not answering, just like no reply.
  co_return answer&& dns_response_code(*answer) == ip::DNS_NO_ERROR;
}

} // namespace quorvel::network
