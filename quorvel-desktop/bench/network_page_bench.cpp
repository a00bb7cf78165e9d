// network_tab_frame_ms_<tab>: CPU time of one frame of the Network page at one tab (the page's
// logic and its drawing into draw lists, no GPU) from a large network, the same data every
// frame, as the page shows it between two loads:
//   this_computer  the tab of a network of 1 000 devices
//   joining        200 join keys
//   relays         8 own relays and 200 devices too old for them
//   names          the DNS settings at their limits: 256 names, 16 servers, 256 domains with
//                  their servers, 6 search endings, 8 block lists, 256 names never blocked and 4
//                  earlier domains
//   https          the Names tab's HTTPS card of 200 machines with their certificates and 256
//                  fronts, reported or only chosen by admins
//   who_decides    signed post-quantum rules of 1 000 members, 500 of them machines, half of
//                  the members without their key and half of the machines not checking
//   updates        the Updates page (a page of its own beside the tabs) with the answers of
//                  1 000 devices in every update state, 40 of them in a batch still updating
// network_heaviest_tab_frame_ms: the largest of them.
//
// A tab joins the list with one function that fills the page at that tab (see TABS).

#include "quorvel/desktop/network_page/network_page.h"
#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/updates_page/updates_page.h"
#include "quorvel/desktop/who_decides/who_decides_tab.h"

#include "quorvel/mesh/dns/dns_text.h"

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/cpu_time.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::network_page_bench {
namespace {

constexpr std::size_t DEVICES = 1000;
constexpr std::size_t JOIN_KEYS = 200;
constexpr std::size_t HTTPS_MACHINES = 200;
constexpr std::size_t HTTPS_FRONTS = 256;
constexpr std::size_t UPDATES_IN_BATCH = 40;
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;
constexpr std::uint64_t DAY_MS = 86'400'000;
// Frames drawn before the measure, while the page settles (its first frame builds its caches).
constexpr int SETTLE = 3;

crypto::EndpointId id_of(std::size_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = 0x5a;
  return crypto::EndpointId(bytes);
}

std::string machine_name(std::size_t n) {
  return fmt::format("machine-{}", n);
}

std::vector<proto::Device> network_devices() {
  std::vector<proto::Device> devices;
  for (std::size_t n = 0; n < DEVICES; ++n) {
    proto::Device device;
    device.id = id_of(n);
    device.name = n % 2 == 0 ? machine_name(n) : fmt::format("desk-{}", n);
    device.kind = n % 2 == 0 ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
    device.online = n % 3 != 0;
    device.info.os = "linux";
    device.info.version = "0.5.0";
    devices.push_back(std::move(device));
  }
  return devices;
}

proto::DnsServer dns_server(std::string_view text) {
  return mesh::parse_dns_server_list(text).value();
}

proto::DnsSettings settings_at_their_limits() {
  proto::DnsSettings settings;
  for (std::size_t n = 0; n < proto::MAX_RECEIVED_SERVERS; ++n) {
    settings.servers.push_back(dns_server(fmt::format("192.0.2.{}", n + 1)));
  }
  for (std::size_t n = 0; n < proto::MAX_RECEIVED_DOMAINS; ++n) {
    settings.domains.push_back({fmt::format("office-{}.example", n),
                                {dns_server(fmt::format("10.1.{}.53", n % 250)),
                                 dns_server(fmt::format("10.2.{}.53", n % 250))}});
  }
  for (std::size_t n = 0; n < proto::MAX_SEARCH; ++n) {
    settings.search.push_back(fmt::format("site-{}.example", n));
  }
  for (std::size_t n = 0; n < proto::MAX_RECORDS; ++n) {
    proto::DnsTarget to;
    if (n % 2 == 0) {
      to.value = proto::DnsTarget::Machine{machine_name(2 * n)};
    } else {
      to.value = proto::DnsTarget::Behind{machine_name(2 * n), fmt::format("printer-{}.lan", n)};
    }
    settings.records.push_back({fmt::format("service-{}.lab.quorvel", n), std::move(to)});
  }
  for (std::size_t n = 0; n < proto::MAX_LISTS; ++n) {
    settings.lists.push_back(fmt::format("https://lists.example/block-{}.txt", n));
  }
  for (std::size_t n = 0; n < proto::MAX_ALLOWED; ++n) {
    settings.allowed.push_back(fmt::format("allowed-{}.example", n));
  }
  settings.domain = "lab";
  for (std::size_t n = 0; n < proto::MAX_OLD_DOMAINS; ++n) {
    settings.old_domains.push_back({fmt::format("old-{}", n), NOW_MS + (n + 1) * 5 * DAY_MS});
  }
  return settings;
}

std::vector<proto::JoinKeyInfo> join_keys() {
  std::vector<proto::JoinKeyInfo> keys;
  for (std::size_t n = 0; n < JOIN_KEYS; ++n) {
    proto::JoinKeyInfo key;
    key.id = fmt::format("key-{:04}", n);
    key.kind = n % 2 == 0 ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
    key.role = n % 7 == 0 ? proto::MemberRole::Admin : proto::MemberRole::Member;
    key.reusable = n % 3 == 0;
    if (n % 4 == 0) {
      key.user = fmt::format("person{}@example.com", n);
    }
    key.created_by = "ann@example.com";
    key.created_ms = NOW_MS - (n + 1) * 3'600'000;
    if (n % 5 != 0) {
      key.expires_ms = NOW_MS + (n + 1) * DAY_MS;
    }
    key.uses = static_cast<std::uint32_t>(n % 9);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Every machine has a certificate; the first ones serve two fronts, the others one, until there
// are 256. Most fronts are reported, some only chosen by admins, some reported with a problem.
HttpsSection https_of_200_machines() {
  HttpsSection https;
  https.on = true;
  https.trusted_here = true;
  https.authorities = {{"desk-1", NOW_MS + 300 * DAY_MS}, {"desk-3", NOW_MS + 200 * DAY_MS}};
  const std::size_t doubled = HTTPS_FRONTS - HTTPS_MACHINES;
  for (std::size_t n = 0; n < HTTPS_MACHINES; ++n) {
    const std::string machine = machine_name(2 * n);
    https.machine_states.push_back(
        {machine, fmt::format("Has a certificate for {}.lab.quorvel until 2027-03-0{}", machine,
                              1 + n % 9)});
    HttpsMachineServing serving;
    serving.machine = machine;
    serving.names = {machine, fmt::format("app-{}", n)};
    proto::Serving reported;
    reported.admins = true;
    const std::size_t fronts = n < doubled ? 2 : 1;
    for (std::size_t f = 0; f < fronts; ++f) {
      proto::Front front;
      if (f == 1) {
        front.name = fmt::format("app-{}", n);
        front.host = "intranet.example";
      }
      front.to = fmt::format("{}", 3000 + f);
      if (n % 10 == 9) {
        // Chosen by admins; the machine has not said that it serves it.
        serving.chosen.push_back(std::move(front));
        continue;
      }
      proto::Served served{front, n % 2 == 0, std::nullopt};
      if (n % 7 == 3) {
        served.problem = "nothing listens on port 3000";
      }
      reported.fronts.push_back(std::move(served));
    }
    serving.reported = std::move(reported);
    serving.reported_ms = NOW_MS - n * 60'000;
    https.serving.push_back(std::move(serving));
  }
  return https;
}

proto::UpdateStatus update_status_of(std::size_t n) {
  switch (n % 9) {
  case 0:
    return {proto::UpdateStatus::Ready{}};
  case 1:
    return {proto::UpdateStatus::Cannot{"this copy came from a package"}};
  case 2:
    return {proto::UpdateStatus::Looking{}};
  case 3:
    return {proto::UpdateStatus::Downloading{static_cast<std::uint8_t>(n % 100)}};
  case 4:
    return {proto::UpdateStatus::Asking{}};
  case 5:
    return {proto::UpdateStatus::Installing{}};
  case 6:
    return {proto::UpdateStatus::Newest{}};
  default:
    return {proto::UpdateStatus::Failed{"the download broke off"}};
  }
}

// A thousand devices in every update state, some that did not answer, and 40 of them in a batch
// that is still updating.
void fill_updates_of_1000_devices(UpdatesPage& page) {
  page.answers.emplace();
  for (std::size_t n = 0; n < DEVICES; ++n) {
    mesh::DeviceUpdateRow row;
    row.key = fmt::format("{:064x}", n);
    row.name = machine_name(n);
    row.version = "0.5.0-beta (build 310)";
    row.newest = "0.5.0-beta (build 312)";
    row.online = n % 11 != 0;
    row.can_update = n % 3 != 0;
    if (n % 13 != 0) {
      row.status = update_status_of(n);
    } else {
      row.error = "it does not answer: connection refused";
    }
    if (n < UPDATES_IN_BATCH) {
      page.batch.insert(row.key);
      if (n % 2 == 0) {
        page.pending.insert(row.key);
      }
    }
    page.answers->rows.push_back(std::move(row));
  }
  page.channel = kit::UpdateChannel::Stable;
}

NetworkSectionsData sections_data() {
  NetworkSectionsData data;
  data.keys = join_keys();
  proto::NetworkRelays relays;
  for (std::size_t n = 0; n < 8; ++n) {
    relays.relays.push_back(fmt::format("https://relay-{}.example.net", n));
  }
  relays.fallback = true;
  for (std::size_t n = 0; n < 200; ++n) {
    relays.too_old.push_back(machine_name(2 * n));
  }
  data.relays = std::move(relays);
  data.sign_in = CompanySignIn{};
  data.signed_rules = true;
  data.pq_only = true;
  return data;
}

std::shared_ptr<const mesh::KeeperState> signed_rules_of_the_network() {
  auto known = std::make_shared<mesh::Known>();
  known->document.pq = mesh::PostQuantum{};
  for (std::size_t n = 0; n < DEVICES; ++n) {
    mesh::Member member;
    member.id = id_of(n);
    member.name = n % 2 == 0 ? machine_name(n) : fmt::format("desk-{}", n);
    member.place = n % 2 == 0 ? proto::Place::Machine : proto::Place::App;
    known->document.devices.push_back(std::move(member));
    if (n % 4 < 2) {
      known->document.pq->keys.push_back({id_of(n), {}});
    }
  }
  proto::SignedHeader newest;
  newest.header.number = 40;
  for (std::size_t n = 1; n < DEVICES; n += 50) {
    newest.header.signers.push_back(id_of(n));
  }
  newest.header.recovery = id_of(4000);
  known->headers = {newest};
  auto checked = std::make_shared<std::vector<proto::Checked>>();
  for (std::size_t n = 0; n < DEVICES; n += 4) {
    proto::Checked one;
    one.device = id_of(n);
    checked->push_back(one);
  }
  mesh::KeeperState keeper;
  keeper.known = std::move(known);
  keeper.checked = std::move(checked);
  return std::make_shared<const mesh::KeeperState>(std::move(keeper));
}

// The page in a 1280 × 800 headless window, on an admin's device of a network of 1 000 devices
// that is not connected now: the tabs show what they loaded and start no load.
struct NetworkPageUi {
  NetworkPageUi() {
    proto::Device self;
    self.id = id_of(1);
    self.name = "desk-1";
    self.kind = proto::DeviceKind::Client;
    self.role = proto::MemberRole::Admin;
    state.session.this_device = self;
    state.session.network_name = "Home Lab";
    state.session.devices = SharedList<proto::Device>(network_devices());
    ui.use_app_style();
  }

  void frame() {
    ++context.frame;
    ui.frame([&] {
      if (updates_shown) {
        take_updates_outcomes(updates, state.toasts);
        draw_updates(updates);
      } else if (keeper) {
        show_who_decides_body(page.who_decides.dialog, page.who_decides.texts, facts(),
                              state.toasts);
      } else {
        show_page(page, context);
      }
    });
  }
  WhoDecidesFacts facts() const {
    return {.in_network = true,
            .admin_device = true,
            .own_id = id_of(1),
            .device_name = "desk-1",
            .devices = &state.session.devices,
            .keeper = keeper,
            .now_ms = static_cast<std::int64_t>(NOW_MS)};
  }

  boost::asio::io_context io;
  AppState state{.runtime = io.get_executor(),
                 .repaint = [] {},
                 .here = HereCache({"desk-1", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  PageChoice shown{Page::Network, true};
  std::vector<Host> saved;
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  NetworkPage page;
  // Set for the Who decides tab, whose body reads this keeper as the tab holds it: the tab's own
  // reach opens the keeper of a running network, which this page has not.
  std::shared_ptr<const mesh::KeeperState> keeper;
  // Set for the Updates page, which this bench draws in the Network page's place: the page's
  // questions start only with a session, so its drawing and its outcomes are what it measures.
  bool updates_shown = false;
  UpdatesPage updates;
  testing::HeadlessUi ui{ImVec2(1280, 800)};
};

// Each fills the page at its tab and names a text the tab draws from that data.
using TabSetup = std::string (*)(NetworkPageUi&);

std::string this_computer_tab(NetworkPageUi& t) {
  t.page.tab = NetworkTab::ThisComputer;
  return "Remote access";
}

std::string joining_tab(NetworkPageUi& t) {
  t.page.tab = NetworkTab::Joining;
  t.page.joining_relays.loader.set_value(sections_data());
  return "Join keys";
}

std::string relays_tab(NetworkPageUi& t) {
  t.page.tab = NetworkTab::Relays;
  t.page.joining_relays.loader.set_value(sections_data());
  return "https://relay-0.example.net";
}

std::string names_tab(NetworkPageUi& t) {
  t.page.tab = NetworkTab::Names;
  t.page.names.loader.set_value(proto::DnsState{7, settings_at_their_limits()});
  return "Your names";
}

// The Names tab with settings of its own only, so that the figure is the HTTPS card's.
std::string https_tab(NetworkPageUi& t) {
  t.page.tab = NetworkTab::Names;
  t.page.names.loader.set_value(proto::DnsState{7, proto::DnsSettings{}});
  t.page.names.https.data.set_value(https_of_200_machines());
  return "HTTPS for machines";
}

// A frame that drew no rows would be measured as fast as it is wrong.
std::string updates_page(NetworkPageUi& t) {
  t.updates_shown = true;
  fill_updates_of_1000_devices(t.updates);
  return "machine-1";
}

std::string who_decides_tab(NetworkPageUi& t) {
  t.page.tab = NetworkTab::WhoDecides;
  t.keeper = signed_rules_of_the_network();
  return "250 of 500 machines check signatures.";
}

struct TabCase {
  std::string_view name;
  TabSetup setup;
};
constexpr std::array<TabCase, 7> TABS{{
    {"this_computer", this_computer_tab},
    {"joining", joining_tab},
    {"relays", relays_tab},
    {"names", names_tab},
    {"https", https_tab},
    {"who_decides", who_decides_tab},
    {"updates", updates_page},
}};

void BM_NetworkTabFrames(benchmark::State& state) {
  std::vector<std::unique_ptr<NetworkPageUi>> pages;
  std::vector<std::string> drawn;
  for (const TabCase& tab : TABS) {
    pages.push_back(std::make_unique<NetworkPageUi>());
    drawn.push_back(tab.setup(*pages.back()));
    for (int i = 0; i < SETTLE; ++i) {
      pages.back()->frame();
    }
    if (!pages.back()->ui.find_text(drawn.back())) {

      const std::string missing =
          fmt::format("the {} tab did not draw \"{}\"", tab.name, drawn.back());
      state.SkipWithError(missing.c_str());
      return;
    }
  }
  std::vector<double> spent(TABS.size(), 0);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < TABS.size(); ++i) {
      const double before = base::testing::thread_cpu_ms();
      pages[i]->frame();
      spent[i] += base::testing::thread_cpu_ms() - before;
    }
    ++frames;
  }
  double heaviest = 0;
  for (std::size_t i = 0; i < TABS.size(); ++i) {
    const double ms = spent[i] / static_cast<double>(std::max<std::uint64_t>(frames, 1));
    state.counters[fmt::format("network_tab_frame_ms_{}", TABS[i].name)] = ms;
    heaviest = std::max(heaviest, ms);
  }
  state.counters["network_heaviest_tab_frame_ms"] = heaviest;
}
BENCHMARK(BM_NetworkTabFrames)->Unit(benchmark::kMillisecond)->Iterations(200);

constexpr std::string_view FRAMES_RUN = "BM_NetworkTabFrames/iterations:200";
[[maybe_unused]] const bool figures_registered = [] {
  for (const TabCase& tab : TABS) {
    const std::string name = fmt::format("network_tab_frame_ms_{}", tab.name);
    base::testing::register_figure(name, std::string(FRAMES_RUN), name);
  }
  return true;
}();
QUORVEL_BENCH_FIGURE(network_heaviest_tab_frame_ms, std::string(FRAMES_RUN),
                     "network_heaviest_tab_frame_ms");

} // namespace
} // namespace quorvel::desktop::network_page_bench
