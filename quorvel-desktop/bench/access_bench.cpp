// access_change_sign_ms_1000_devices: one attempt of adding an access rule to a network of
// 1 000 devices and 500 rules as the action makes it before handing it in: the draft begun, the
// rule added, this device's keys bound, the version signed and sealed.
// access_page_frame_ms_500_rules: CPU time of one frame of the Access page (its drawing into draw
// lists, no GPU) with those rules and the rule editor open on a complete rule, checked against
// the 500 rules in that frame.

#include "quorvel/desktop/access/access_changes.h"
#include "quorvel/desktop/access/access_page.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/cpu_time.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::desktop::access_bench {
namespace {

// A fixed time keeps the signed input the same from run to run; the benchmark's drafts are begun
// 1000 later than the first version.
constexpr std::uint64_t T0 = 1'700'000'000'000;
// Includes the admin's own device, so the other machines number DEVICES - 1 and are indexed 0 to
// 998.
constexpr std::size_t DEVICES = 1000;
constexpr std::size_t RULES = 500;

// Made on the first call and then shared, so the key that signs the network is also the one that
// signs each draft.
const mesh::testing::DeviceKeys& admin_keys() {
  static const mesh::testing::DeviceKeys keys = mesh::testing::device_keys(1);
  return keys;
}

proto::Selector machine(std::size_t index) {
  return {proto::Selector::Device{fmt::format("machine-{}", index)}};
}

std::vector<proto::Rule> rules_of_the_network() {
  std::vector<proto::Rule> rules;
  for (std::size_t i = 0; i < RULES; ++i) {
    // Rule numbers run from 1000 to 1499. With 500 rules the modulo never wraps, so each rule gets
    // its own machine; it matters only if RULES grows past 999. The last value cycles through 1 to
    // 127 and is never 0: i = 126 gives 127, i = 127 gives 1 again.
    rules.push_back({1000 + i,
                     {{proto::Selector::Role{proto::MemberRole::Member}},
                      machine(i % (DEVICES - 1)),
                      {static_cast<std::uint8_t>(1 + i % 0x7f)}}});
  }
  return rules;
}

// The network signed once, as its admin's device holds it with the people directory.
const mesh::Known& network() {
  // Runs once, on the first call, so building and signing the network stays out of the measured
  // loop.
  static const mesh::Known known = [] {
    const mesh::testing::DeviceKeys* admins[] = {&admin_keys()};
    mesh::Document document = mesh::testing::network_of(admins, DEVICES - 1, true);
    document.access = rules_of_the_network();
    // Gives 1501, above the highest rule number in use, 1499.
    document.next = static_cast<std::uint32_t>(1000 + RULES + 1);
    mesh::Directory directory;
    directory.salt.fill(0x5a);
    for (const mesh::Person& person : document.people) {
      directory.people.push_back(
          {person.number, fmt::format("person{}@example.com", person.number), "", T0});
    }
    const base::Bytes listed = mesh::encode_directory(directory).value();
    // The digest must be in the document before chain.add signs it. It is taken over the same
    // encoded bytes that go into state.directory below, so the two match.
    document.directory = mesh::directory_digest(listed);
    mesh::testing::RulesChainBuilder chain;
    chain.add(document, admin_keys(), T0);
    proto::TrustState state = chain.state();
    state.directory = listed;
    return mesh::check_first_rules_version(state).value();
  }();
  return known;
}

// Each iteration begins a new draft from the same known network, so the rules don't pile up and
// every attempt starts from 500. The step is built once, outside the timing.
void BM_AccessChangeSign(benchmark::State& state) {
  const mesh::Known& known = network();
  const auto step = add_rule_step(std::variant<proto::RuleSpec, proto::PortRuleSpec>(
      proto::RuleSpec{{proto::Selector::Any{}}, machine(7), {0x03}}));
  double slowest = 0;
  for (auto _ : state) {
    const double before = base::testing::thread_cpu_ms();
    auto draft = mesh::begin_rules_draft(known, admin_keys().id(), T0 + 1000);
    if (!draft || !step(*draft)) {
      state.SkipWithError("the rule was not drafted");
      return;
    }
    // Binding changes the draft's document, so it has to come before signing, which takes the
    // draft over by move.
    mesh::bind_device_pq_key(draft->document, admin_keys(), mesh::MissingPqPart::Leave, {});
    auto sealed = mesh::sign_rules_draft(std::move(*draft), &known, admin_keys());
    // There are two ways to end without a signed version: an error, or a success that holds
    // nothing because there was nothing to sign. Either one stops the benchmark, so no figure is
    // reported for incomplete work.
    if (!sealed || !*sealed) {
      state.SkipWithError(sealed ? "nothing to sign" : sealed.error().chain_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(sealed);
    // Keeps the slowest attempt, not the mean, in CPU time of this thread.
    slowest = std::max(slowest, base::testing::thread_cpu_ms() - before);
  }
  state.counters["access_change_sign_ms_1000_devices"] = slowest;
}
// The iteration count becomes part of the benchmark's name, which the figure below looks up, so
// the two numbers must change together.
BENCHMARK(BM_AccessChangeSign)->Unit(benchmark::kMillisecond)->Iterations(20);
QUORVEL_BENCH_FIGURE(access_change_sign_ms_1000_devices, "BM_AccessChangeSign/iterations:20",
                     "access_change_sign_ms_1000_devices");

void BM_AccessPageFrame(benchmark::State& state) {
  boost::asio::io_context io;
  base::testing::TempFolder folder;
  testing::HeadlessUi ui(ImVec2(1280, 800));
  ui.use_app_style();
  // Nothing here runs io, so work posted to this executor stays queued and adds nothing to the
  // frame.
  AppState app{.runtime = io.get_executor(),
               .repaint = [] {},
               .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
               .folders = {folder.path(), folder.path()}};
  PageChoice shown{Page::Access, true};
  std::vector<Host> saved;
  AccessPage page;
  // The loaders get their values up front, so the page has its rules from the first frame without
  // fetching them.
  page.rules_loader.set_value({rules_of_the_network(), {}});
  page.ports_loader.set_value({});
  page.subnets_loader.set_value({});
  std::vector<proto::Device> devices;
  for (std::size_t i = 0; i < DEVICES - 1; ++i) {
    proto::Device device;
    // The same naming as machine(), so the rules refer to devices in this list.
    device.name = fmt::format("machine-{}", i);
    devices.push_back(std::move(device));
  }
  page.editor.emplace();
  page.editor->who = WhoKind::Members;
  // Rule i = 3 targets this machine too, so the editor's rule has an existing one to be compared
  // with.
  page.editor->machine = "machine-3";
  page.editor->allow = {0x7f};
  const auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(1280, 800));
    PageContext context{app, shown, saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    const AccessAsked asked = draw_access(page, AccessView{devices, {}, false});
    // What the page asks for is applied in the same frame, so this cost is part of the figure.
    apply_access_asked(page, asked, false, page.links->asker, context);
    ImGui::EndChild();
  };
  // ImGui lays out partly from sizes measured in the previous frame, so a few untimed frames come
  // first.
  for (int settle = 0; settle < 3; ++settle) {
    ui.frame(draw);
  }
  double spent = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const double before = base::testing::thread_cpu_ms();
    ui.frame(draw);
    // Summed for a mean over all frames, unlike the signing figure, which keeps the slowest.
    spent += base::testing::thread_cpu_ms() - before;
    ++frames;
  }
  // Applying what the page asked could have closed the editor; the frames would then have left out
  // the rule check, so no figure is given.
  if (!page.editor) {
    state.SkipWithError("the editor closed");
    return;
  }
  state.counters["access_page_frame_ms_500_rules"] = spent / static_cast<double>(frames);
}
BENCHMARK(BM_AccessPageFrame)->Unit(benchmark::kMillisecond)->Iterations(100);
QUORVEL_BENCH_FIGURE(access_page_frame_ms_500_rules, "BM_AccessPageFrame/iterations:100",
                     "access_page_frame_ms_500_rules");

} // namespace
} // namespace quorvel::desktop::access_bench
