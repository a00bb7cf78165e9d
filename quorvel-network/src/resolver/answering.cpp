#include "quorvel/network/resolver/answering.h"

#include "quorvel/network/resolver/servers_health.h"
#include "quorvel/network/upstream/upstream_messages.h"
#include "quorvel/network/upstream/upstream_race.h"

#include "quorvel/ip/names/private_dns.h"
#include "quorvel/ip/packets/packet_building.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/overloaded.h"

#include <algorithm>

namespace quorvel::network {
namespace {

ip::NameLookup to_ip_lookup(const NameLookup& lookup) {
  return std::visit(base::Overloaded{
                        [](const FoundAddresses& found) -> ip::NameLookup {
                          return ip::Addresses{found.addresses};
                        },
                        [](const NoRecords&) -> ip::NameLookup { return ip::NoAddresses{}; },
                        [](const NotFound&) -> ip::NameLookup { return ip::NoSuchName{}; },
                    },
                    lookup);
}

// `no_such_name_zone`: the zone of the name error that an empty list gives; none when an
// empty list gives no records.
base::Bytes answer_behind(const ip::DnsQuestion& question, const BehindResult& result,
                          const std::optional<std::string>& no_such_name_zone) {
  return std::visit(
      base::Overloaded{
          [&](const std::vector<base::IpAddress>& addresses) {
            if (addresses.empty() && no_such_name_zone) {
              return ip::answer_no_such_name(question, *no_such_name_zone);
            }
            return ip::answer_with_addresses(question, ip::Addresses{addresses});
          },
          [&](const BehindFailed&) { return ip::answer_with_code(question, DNS_SERVER_FAILURE); },
      },
      result);
}

// A good outcome for the health of the servers: an answer that is no server failure or refusal.
bool is_good_outcome(const base::Result<base::Bytes>& answer) {
  if (!answer) {
    return false;
  }
  const std::optional<std::uint8_t> code = dns_response_code(*answer);
  return !code || (*code != DNS_SERVER_FAILURE && *code != ip::DNS_REFUSED);
}

// The step for a question read whole: answered from the view or the caches, or not.
LocalAnswerStep answer_from_here(ResolverShared& shared, const ip::DnsQuestion& question) {
  return std::visit(
      base::Overloaded{
          [&](const OwnAnswer& own) -> LocalAnswerStep {
            if (question.class_in && std::holds_alternative<NotFound>(own.answer)) {
              return LocalAnswer{ip::answer_no_such_name(question, own.zone)};
            }
            return LocalAnswer{ip::answer_with_addresses(question, to_ip_lookup(own.answer))};
          },
          [&](const UpstreamRoute&) -> LocalAnswerStep {
            if (std::optional<base::Bytes> cached = shared.answer_cache().lookup(question)) {
              return LocalAnswer{std::move(*cached)};
            }
            return NeedsServers{};
          },
          [&](const NoServerRoute&) -> LocalAnswerStep {
            return LocalAnswer{ip::answer_with_code(question, ip::DNS_REFUSED)};
          },
          [&](const BehindTarget& target) -> LocalAnswerStep {
            if (std::optional<BehindResult> kept = shared.behind_table().lookup(target)) {
              return LocalAnswer{answer_behind(question, *kept, std::nullopt)};
            }
            return NeedsServers{};
          },
      },
      classify_name(shared, question.qname));
}

} // namespace

LocalAnswerStep lookup_answer_cache(ResolverShared& shared, base::ByteView query) {
  ip::DnsQuestionRead read = ip::read_dns_question(query);
  return std::visit(
      base::Overloaded{
          [](const ip::DnsIgnored&) -> LocalAnswerStep { return NotAQuestion{}; },
          [](ip::DnsReadyAnswer& ready) -> LocalAnswerStep {
            return LocalAnswer{std::move(ready.bytes)};
          },
          [&](const ip::DnsQuestion& question) { return answer_from_here(shared, question); },
      },
      read);
}

namespace {

using Answering = boost::asio::awaitable<std::optional<base::Bytes>>;

// What is known already, handed back as the others are.
Answering settled(std::optional<base::Bytes> answer) {
  co_return answer;
}

Answering answer_from_behind(std::shared_ptr<ResolverShared> shared, ip::DnsQuestion question,
                             BehindTarget target) {
  std::optional<BehindResult> kept = shared->behind_table().lookup(target);
  if (!kept) {
    kept = co_await shared->behind_table().resolve(target);
  }
  const std::string zone = shared->read_view(
      [&](const ResolverView& view) { return missing_name_zone(view, question.qname); });
  co_return answer_behind(question, *kept, zone);
}

Answering answer_from_upstream(std::shared_ptr<ResolverShared> shared, base::Bytes query,
                               ip::DnsQuestion question, UpstreamRoute upstream) {
  base::Result<base::Bytes> answer = co_await forward_to_upstream_servers(
      query, upstream.servers, shared->upstream(), shared->address_translation());
  if (upstream.for_all_names) {
    report_forward_outcome(*shared, is_good_outcome(answer));
  }
  if (!answer) {
    co_return ip::answer_with_code(question, DNS_SERVER_FAILURE);
  }
  shared->answer_cache().store(question, *answer);
  co_return std::move(*answer);
}

// A question that the view and the caches left to the servers.
Answering answer_from_servers(std::shared_ptr<ResolverShared> shared, base::Bytes query) {
  ip::DnsQuestionRead read = ip::read_dns_question(query);
  const auto* question = std::get_if<ip::DnsQuestion>(&read);
  if (question == nullptr) {
    co_return std::nullopt;
  }
  auto failed = [&] {
    return settled(ip::answer_with_code(*question, DNS_SERVER_FAILURE));
  };
  // The view may have changed since the local step: this classification decides.
  NameRoute route = classify_name(*shared, question->qname);
  Answering answering =
      std::visit(base::Overloaded{
                     [&](BehindTarget& target) {
                       return answer_from_behind(shared, *question, std::move(target));
                     },
                     [&](UpstreamRoute& upstream) {
                       return answer_from_upstream(shared, query, *question, std::move(upstream));
                     },
                     [&](const OwnAnswer&) { return failed(); },
                     [&](const NoServerRoute&) { return failed(); },
                 },
                 route);
  co_return co_await std::move(answering);
}

} // namespace

Answering answer_dns_question(std::shared_ptr<ResolverShared> shared, base::Bytes query) {
  LocalAnswerStep local = lookup_answer_cache(*shared, query);
  Answering answering = std::visit(
      base::Overloaded{
          [](LocalAnswer& here) { return settled(std::move(here.answer)); },
          [](const NotAQuestion&) { return settled(std::nullopt); },
          [&](const NeedsServers&) { return answer_from_servers(shared, std::move(query)); },
      },
      local);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<void> answer_udp_question(std::shared_ptr<ResolverShared> shared,
                                                 base::Bytes payload, base::SocketAddress asker,
                                                 base::SocketAddress resolver, SendToAdapter send) {
  std::optional<base::Bytes> answer = co_await answer_dns_question(shared, payload);
  if (!answer) {
    co_return;
  }
  ip::DnsQuestionRead read = ip::read_dns_question(payload);
  if (const auto* question = std::get_if<ip::DnsQuestion>(&read)) {
    answer = ip::fit_answer(*question, std::move(*answer));
  }
  if (std::optional<base::Bytes> packet = ip::build_udp_packet(resolver, asker, *answer)) {
    send(std::move(*packet));
  }
}

boost::asio::awaitable<base::Result<std::vector<base::SocketAddress>>>
resolve_host_name(std::shared_ptr<ResolverShared> shared, std::string host) {
  using Addresses = std::vector<base::SocketAddress>;
  base::Result<std::string> normalised = proto::normalize_dns_name(host);
  if (!normalised) {
    co_return std::unexpected(std::move(normalised.error()));
  }
  const std::string name = std::move(*normalised);
  const std::uint64_t now_ms = shared->clock().unix_time_ms();
  struct Known {
    NameLookup own;
    std::optional<BehindTarget> behind;
    std::optional<ChosenServers> servers;
  };
  const Known known = shared->read_view([&](const ResolverView& view) {
    Known found{NotFound{}, std::nullopt, choose_upstream_servers(view.settings, name)};
    if (view.network_map) {
      found.own = lookup_network_name(*view.network_map, view.adapter_ipv4_range,
                                      view.settings.records, name, now_ms);
      found.behind = find_behind_target(*view.network_map, view.settings.records, name, now_ms);
    }
    return found;
  });
  std::vector<base::IpAddress> collected;
  if (const auto* own = std::get_if<FoundAddresses>(&known.own)) {
    collected = own->addresses;
  } else if (known.behind) {
    std::optional<BehindResult> kept = shared->behind_table().lookup(*known.behind);
    if (!kept) {
      kept = co_await shared->behind_table().resolve(*known.behind);
    }
    if (std::holds_alternative<BehindFailed>(*kept)) {
      co_return std::unexpected(
          base::Error(base::refusal_text(MACHINE_DID_NOT_LOOK_UP_HOST, name)));
    }
    collected = std::get<std::vector<base::IpAddress>>(*kept);
    if (collected.empty()) {
      co_return std::unexpected(base::Error(base::refusal_text(LEADS_TO_NOTHING_BEHIND, name)));
    }
  } else if (is_at_or_under(name, proto::PRIVATE_TLD)) {
    co_return std::unexpected(base::Error(base::refusal_text(HOST_DOES_NOT_EXIST, name)));
  } else if (!known.servers) {
    co_return std::unexpected(base::Error(base::refusal_text(NO_SERVER_ANSWERS, name)));
  } else {
    std::optional<base::Error> remembered;
    for (const std::uint16_t qtype : {ip::DNS_TYPE_A, ip::DNS_TYPE_AAAA}) {
      base::Result<base::Bytes> answer =
          co_await forward_to_upstream_servers(build_dns_query(name, qtype), known.servers->servers,
                                               shared->upstream(), shared->address_translation());
      if (!answer) {
        remembered = std::move(answer.error());
        continue;
      }
      std::ranges::copy(read_answer_addresses(*answer), std::back_inserter(collected));
    }
    if (collected.empty() && remembered) {
      co_return std::unexpected(std::move(*remembered));
    }
  }
  Addresses usable;
  for (const base::IpAddress& address : collected) {
    if (is_usable_web_address(address)) {
      usable.push_back(base::SocketAddress{address, 0});
    }
  }
  if (usable.empty()) {
    co_return std::unexpected(base::Error(std::string(WEB_SERVER_NOT_FOUND)));
  }
  co_return usable;
}

} // namespace quorvel::network
