/*
 * Answers a console's questions about one network, for an admin row that the caller hands in and
 * that is not checked again here. answer_console_question picks one coroutine by the kind of
 * question, and that coroutine yields the finished ConsoleReply, turning an error it is handed
 * into a refusal through refused_for. Table reads run as jobs given to on_store. The largest
 * answer, the overview, is built in a fixed order: the device view, the peer map, all the tables
 * in one job, then make_overview, which puts the parts in place.
 */
#include "quorvel/control/console/console_questions.h"

#include "console/console_steps.h"
#include "server/admin_support.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/networks/connection_map_requests.h"
#include "quorvel/control/networks/network_view.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/reports_setting.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using console_steps::refused_for;
using proto::ConsoleReply;

// The overview's parts that are read from the store's tables.
struct OverviewTables {
  std::optional<proto::Signed> signed_rules;
  std::vector<proto::WaitingEntry> waiting;
  std::vector<proto::User> users;
  std::vector<proto::Rule> rules;
  std::vector<proto::PortRule> port_rules;
  std::vector<proto::JoinKeyInfo> keys;
  proto::Reports reports;
  NetworkSettings settings;
  StoredDnsSettings dns;
};

// Runs inside a single store job, so the caller waits for the store once for all the tables. The
// first read that fails ends it with that read's error; a half-filled OverviewTables is never
// handed out.
base::Result<OverviewTables> read_overview_tables(Store& store, const std::string& network,
                                                  const std::vector<proto::Device>& devices,
                                                  std::uint64_t now_ms) {
  OverviewTables tables;
  // An error here means the read failed, while a null pointer in a good result means there are no
  // signed rules to go by. In the null case both signed_rules and waiting stay empty, because both
  // are worked out from the known rules.
  base::Result<std::shared_ptr<const mesh::Known>> known = load_known_rules(store, network);
  if (!known) {
    return std::unexpected(std::move(known.error()));
  }
  if (*known) {
    tables.signed_rules = signed_rules_summary(**known, devices);
    // The time was taken before the job began, and the join keys further down are listed by the
    // same value, so the two lists agree on what "now" is.
    base::Result<std::vector<proto::Waiting>> waiting =
        list_waiting_devices(store, network, known->get(), now_ms);
    if (!waiting) {
      return std::unexpected(std::move(waiting.error()));
    }
    for (proto::Waiting& device : *waiting) {
      // Worked out before the push_back, which moves the device away.
      const proto::WaitingKind kind =
          device.again ? proto::WaitingKind::Renewal : proto::WaitingKind::Approval;
      tables.waiting.push_back({std::move(device), kind});
    }
  }
  base::Result<std::vector<UserRow>> users = list_users(store, network);
  if (!users) {
    return std::unexpected(std::move(users.error()));
  }
  for (UserRow& row : *users) {
    tables.users.push_back(std::move(row.user));
  }
  base::Result<std::vector<proto::Rule>> rules = list_rules(store, network);
  if (!rules) {
    return std::unexpected(std::move(rules.error()));
  }
  tables.rules = std::move(*rules);
  base::Result<std::vector<proto::PortRule>> port_rules = list_port_rules(store, network);
  if (!port_rules) {
    return std::unexpected(std::move(port_rules.error()));
  }
  tables.port_rules = std::move(*port_rules);
  base::Result<std::vector<proto::JoinKeyInfo>> keys = list_join_keys(store, network, now_ms);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  tables.keys = std::move(*keys);
  base::Result<proto::Reports> reports = get_reports_setting(store, network);
  if (!reports) {
    return std::unexpected(std::move(reports.error()));
  }
  tables.reports = *reports;
  base::Result<NetworkSettings> settings = get_network_settings(store, network);
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  tables.settings = *settings;
  base::Result<StoredDnsSettings> dns = get_dns_settings(store, network);
  if (!dns) {
    return std::unexpected(std::move(dns.error()));
  }
  tables.dns = std::move(*dns);
  return tables;
}

// Reads nothing and waits for nothing: every part is already loaded, so there is no error to
// return. All but the admin row come in by value so that their lists can be moved instead of
// copied.
proto::Overview make_overview(const DeviceRow& admin, std::vector<proto::Device> devices,
                              proto::PeerMap map, OverviewTables tables) {
  // The form is made from the settings alone. The revision is not part of it and is taken from the
  // stored row below.
  proto::DnsSettingsForm dns = proto::to_dns_settings_form(tables.dns.settings);
  proto::Overview overview;
  overview.network = admin.network_name;
  overview.viewer = admin.device.id;
  overview.devices = std::move(devices);
  overview.users = std::move(tables.users);
  overview.rules = std::move(tables.rules);
  overview.port_rules = std::move(tables.port_rules);
  overview.keys = std::move(tables.keys);
  // The stored age is signed and the sent one is not, so it is raised to at least 0 before the
  // cast. A stored -5 becomes 0, where a bare cast would give 18446744073709551611; a stored 3600
  // stays 3600.
  overview.settings = proto::BasicSettings{
      tables.settings.approve_devices,
      static_cast<std::uint64_t>(std::max<std::int64_t>(tables.settings.max_device_age_secs, 0))};
  overview.dns =
      proto::OverviewDns{tables.dns.revision,   std::move(dns.servers), std::move(dns.domains),
                         std::move(dns.search), std::move(dns.records), dns.encrypted,
                         std::move(dns.lists),  std::move(dns.allowed)};
  overview.map = std::move(map);
  overview.signed_rules = tables.signed_rules;
  overview.waiting = std::move(tables.waiting);
  overview.dns_more = proto::OverviewDnsMore{std::move(dns.more), {}};
  // The reports setting of the signed rules when the network has them, not the row's.
  overview.map_settings = proto::OverviewMapSettings{tables.reports, tables.settings.map_size};
  overview.update_channel = proto::LenientUpdateChannel{tables.settings.update_channel};
  return overview;
}

} // namespace

// Sums up the newest header only. `devices` should be the network's whole device list, since a
// signer that is not in it does not count when `fragile` is worked out.
proto::Signed signed_rules_summary(const mesh::Known& known,
                                   std::span<const proto::Device> devices) {
  const proto::Header& newest = known.newest().header;
  // A set, so a signer listed twice in the header still counts as one device.
  std::set<proto::EndpointId> counted;
  for (const proto::EndpointId& signer : newest.signers) {
    const bool present =
        std::any_of(devices.begin(), devices.end(),
                    [&](const proto::Device& device) { return device.id == signer; });
    if (present) {
      counted.insert(signer);
    }
  }
  proto::Signed summary;
  summary.number = newest.number;
  // This is the number of signers as listed, whether or not their devices are present. It is held
  // to the largest 32-bit value first, so that a larger size cannot wrap around to a small number.
  summary.signers = static_cast<std::uint32_t>(
      std::min<std::size_t>(newest.signers.size(), std::numeric_limits<std::uint32_t>::max()));
  summary.recovery = newest.recovery.has_value();
  // Fragile means no recovery and fewer than two signers among the present devices. With signers
  // A, B and C and only A in `devices`, `signers` is 3 but `counted` holds 1, so the network is
  // fragile; with B present too, or with a recovery, it is not.
  summary.fragile = !summary.recovery && counted.size() < 2;
  return summary;
}

// Gives at most one entry per platform target, in the order of PLATFORM_TARGETS. A target without
// a release is left out, so the list can be shorter than the targets or empty, and a reader has to
// match by target and not by position.
std::vector<proto::Newest> newest_releases(const ReleaseStore& releases,
                                           proto::UpdateChannel channel) {
  std::vector<proto::Newest> newest;
  for (std::string_view target : proto::PLATFORM_TARGETS) {
    std::optional<proto::Release> release;
    // Only Stable has its own lookup, whose result wraps the release in a signed one. Any other
    // channel gets the latest release.
    if (channel == proto::UpdateChannel::Stable) {
      if (auto stable = releases.load_stable_release(target)) {
        release = stable->signed_release.release;
      }
    } else if (auto latest = releases.load_latest_release(target)) {
      release = latest->release;
    }
    if (release) {
      newest.push_back({release->target, release->version, release->build});
    }
  }
  return newest;
}

asio::awaitable<base::Result<proto::Overview>>
build_console_network_state(ConsoleQuestionParts parts, DeviceRow admin) {
  // The device list is needed twice: as a copy in the store job, to find the signers that are
  // present, and as itself in the overview.
  base::Result<std::vector<proto::Device>> devices =
      co_await build_device_view(parts.store, parts.clock, parts.live, admin);
  if (!devices) {
    co_return std::unexpected(std::move(devices.error()));
  }
  // Named: g++ 12 destroys the arguments of a call inside a co_await twice.
  NetworkViewParts view_parts{parts.store, parts.clock, parts.store_jobs, parts.live};
  base::Result<proto::PeerMap> map = co_await publish_network_view(std::move(view_parts), admin);
  if (!map) {
    co_return std::unexpected(std::move(map.error()));
  }
  // The job owns copies of what it reads because it runs elsewhere. `*devices` in particular must
  // be copied and not moved here, as make_overview still takes it afterwards. The clock is read
  // now, when the job is made, not when its turn comes.
  auto read = [network = admin.network, devices = *devices,
               now = now_ms(parts.clock)](Store& store) {
    return read_overview_tables(store, network, devices, now);
  };
  base::Result<OverviewTables> tables = co_await on_store(parts.store, std::move(read));
  if (!tables) {
    co_return std::unexpected(std::move(tables.error()));
  }
  // The last use of all three results, so each is moved out. An overview exists only if every step
  // before this one succeeded.
  co_return make_overview(admin, std::move(*devices), std::move(*map), std::move(*tables));
}

namespace {

// `parts` and `admin` are taken by value and moved on into the building coroutine, which then owns
// them for as long as it runs.
asio::awaitable<ConsoleReply> answer_network_question(ConsoleQuestionParts parts, DeviceRow admin) {
  asio::awaitable<base::Result<proto::Overview>> building =
      build_console_network_state(std::move(parts), std::move(admin));
  base::Result<proto::Overview> overview = co_await std::move(building);
  if (!overview) {
    co_return refused_for(overview.error());
  }
  co_return ConsoleReply{std::move(*overview)};
}

asio::awaitable<ConsoleReply> answer_activity_question(ConsoleQuestionParts parts, DeviceRow admin,
                                                       proto::ConsoleQuestion::Activity query) {
  // The captured `query` is the converted one: activity_query_of runs on the parameter here,
  // before the job is handed over, and the body sees only its result.
  auto read = [network = admin.network, query = activity_query_of(query)](Store& store) {
    return query_activity(store, network, query);
  };
  base::Result<proto::AuditPage> page = co_await on_store(parts.store, std::move(read));
  if (!page) {
    co_return refused_for(page.error());
  }
  co_return ConsoleReply{std::move(*page)};
}

// Goes to the store twice, first for the channel and then for the releases of that channel. It has
// no refusal of its own: a channel that cannot be read is replaced, and missing releases only
// shorten the list.
asio::awaitable<ConsoleReply> answer_releases_question(ConsoleQuestionParts parts,
                                                       const ReleaseStore& releases,
                                                       DeviceRow admin) {
  auto read_channel = [network = admin.network](Store& store) {
    // A failed read counts as Dev, so the answer then shows the latest releases, not the stable
    // ones.
    return get_update_channel(store, network).value_or(proto::UpdateChannel::Dev);
  };
  const proto::UpdateChannel channel = co_await on_store(parts.store, std::move(read_channel));
  // The release store's files are read off the caller's thread, on the store's strand.
  auto look = [&releases, channel](Store&) {
    return newest_releases(releases, channel);
  };
  std::vector<proto::Newest> newest = co_await on_store(parts.store, std::move(look));
  co_return ConsoleReply{ConsoleReply::Releases{std::move(newest)}};
}

// Needs just the network's name from the admin row, whereas the report question below passes the
// whole row on.
asio::awaitable<ConsoleReply> answer_map_question(ConsoleQuestionParts parts, DeviceRow admin) {
  asio::awaitable<base::Result<proto::ConnectionMap>> building =
      build_connection_map(ConnectionMapParts{parts.store, parts.clock, parts.live}, admin.network);
  base::Result<proto::ConnectionMap> map = co_await std::move(building);
  if (!map) {
    co_return refused_for(map.error());
  }
  co_return ConsoleReply{std::move(*map)};
}

asio::awaitable<ConsoleReply> answer_report_now_question(ConsoleQuestionParts parts,
                                                         DeviceRow admin,
                                                         proto::ConsoleQuestion::ReportNow report) {
  // The console's question is rewritten as the control request for the same two devices, in the
  // same order, which is the form that ask_ends_to_report_now takes.
  proto::ControlRequest::ReportNow ends{report.device, report.other};
  asio::awaitable<base::Result<std::vector<proto::ReportNowAnswer>>> asking =
      ask_ends_to_report_now(ConnectionMapParts{parts.store, parts.clock, parts.live},
                             std::move(admin), std::move(ends));
  base::Result<std::vector<proto::ReportNowAnswer>> answers = co_await std::move(asking);
  if (!answers) {
    co_return refused_for(answers.error());
  }
  co_return ConsoleReply{ConsoleReply::ReportNow{std::move(*answers)}};
}

} // namespace

// Everything but `releases` is taken by value, so the caller's copies may go away while the answer
// is worked out. `releases` must stay alive until the reply is there.
asio::awaitable<ConsoleReply> answer_console_question(ConsoleQuestionParts parts,
                                                      const ReleaseStore& releases, DeviceRow admin,
                                                      proto::ConsoleQuestion question) {
  using Q = proto::ConsoleQuestion;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<ConsoleReply> answering = std::visit(
      base::Overloaded{
          [&](const Q::Network&) {
            // Each branch moves `parts` and `admin`, which is fine because std::visit runs exactly
            // one of them.
            return answer_network_question(std::move(parts), std::move(admin));
          },
          [&](const Q::Activity& query) {
            // `query` refers into `question`, but the coroutine takes it by value and so keeps its
            // own copy.
            return answer_activity_question(std::move(parts), std::move(admin), query);
          },
          [&](const Q::Releases&) {
            return answer_releases_question(std::move(parts), releases, std::move(admin));
          },
          [&](const Q::ConnectionMap&) {
            return answer_map_question(std::move(parts), std::move(admin));
          },
          [&](const Q::ReportNow& report) {
            return answer_report_now_question(std::move(parts), std::move(admin), report);
          },
      },
      question.value);
  co_return co_await std::move(answering);
}

} // namespace quorvel::control
