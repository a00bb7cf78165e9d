/*
 * Keeps the verdict on whether the network's servers answer, and wakes the resolver when it
 * changes. A good forward sets the verdict anew; bad ones add up until an answering verdict is
 * marked as failing. probe_network_servers asks the servers directly and leaves recording the
 * result to its caller.
 */
#include "quorvel/network/names/servers_health.h"

#include "quorvel/network/upstream/upstream_messages.h"
#include "quorvel/network/upstream/upstream_race.h"

#include "quorvel/base/log.h"

#include <limits>

namespace quorvel::network {

void set_servers_verdict(ResolverShared& shared, bool answering) {
  const base::Clock::time_point now = shared.clock().now();
  const bool changed = shared.change_health([&](ServersHealth& health) {
    health.checked_at = now;
    health.failures = 0;
    health.failing = false;
    const bool differs = health.answering != answering;
    health.answering = answering;
    return differs;
  });
  if (changed) {
    base::log::Logger(std::string(NAMES_LOG_TARGET))
        .info(fmt::runtime(NETWORK_SERVERS),
              answering ? SERVERS_ANSWER : SERVERS_DO_NOT_ANSWER_WORDS);
    shared.wake_resolver();
  }
}

void report_forward_outcome(ResolverShared& shared, bool good) {
  if (good) {
    set_servers_verdict(shared, true);
    return;
  }
  const base::Clock::time_point now = shared.clock().now();
  const bool now_failing = shared.change_health([&](ServersHealth& health) {
    if (health.failures < std::numeric_limits<std::uint32_t>::max()) {
      ++health.failures;
    }
    // The time was read before the health was entered, so a verdict set in between may be later
    // than it; that counts as no time passed.
    const base::Clock::duration since =
        now > health.checked_at ? now - health.checked_at : base::Clock::duration::zero();
    // Long after a good verdict, the first failure only makes the count 1; the second makes it 2
    // and sets the mark. A third finds the mark set and wakes nobody.
    if (health.answering && health.failures >= 2 && !health.failing && since > FAILING_AFTER) {
      health.failing = true;
      return true;
    }
    return false;
  });
  if (now_failing) {
    shared.wake_resolver();
  }
}

boost::asio::awaitable<bool> probe_network_servers(std::shared_ptr<ResolverShared> shared) {
  // Copied out, so the view is not held while the query is under way.
  const std::vector<proto::DnsServer> servers =
      shared->read_view([](const ResolverView& view) { return view.settings.servers; });
  base::Result<base::Bytes> answer = co_await forward_to_upstream_servers(
      build_dns_query("", DNS_TYPE_NS), servers, shared->upstream(), shared->address_translation());
  co_return answer&& dns_response_code(*answer) == ip::DNS_NO_ERROR;
}

} // namespace quorvel::network
