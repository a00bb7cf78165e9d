// The HTTPS card's load and changes against a running `quorvel_control run`, as the card runs
// them from an admin's device: HTTPS turned on, a web app chosen for a machine, the card's data
// loaded after each, and the card's words for what it loaded; a member's device loads the card
// without the machines' list.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/https_section/https_section.h"

#include "quorvel/mesh/rules/client/rules_current.h"

#include "quorvel/base/testing/temp_folder.h"

#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using Action = mesh::HttpsAction;

asio::awaitable<base::Result<mesh::RulesAsker>> same_asker(mesh::RulesAsker asker) {
  co_return asker;
}

class HttpsCardOnNetwork : public MeshDevicesTest {
protected:
  base::testing::TempFolder card_folder_;

  // The card's links for `device`, with a network service place where none runs.
  std::shared_ptr<desktop::HttpsLinks> links_of(const MeshDevice& device) {
    auto links = std::make_shared<desktop::HttpsLinks>();
    const mesh::RulesAsker asker = device.asker();
    links->asker = [asker] {
      return same_asker(asker);
    };
    links->state_folder = card_folder_.path();
    const std::filesystem::path pipes = card_folder_.path() / "pipes";
    links->place.folders = sys::PipeFolders{pipes, pipes, pipes};
    return links;
  }
  std::string change(const std::shared_ptr<desktop::HttpsLinks>& links, Action action) {
    auto outcome = run(desktop::run_https_change(*links->asker, links, std::move(action)));
    return outcome ? *outcome : "failed: " + outcome.error().chain_text();
  }
  desktop::HttpsSection load(const std::shared_ptr<desktop::HttpsLinks>& links) {
    auto loaded = run(desktop::load_https_card(links));
    EXPECT_TRUE(loaded) << loaded.error().chain_text();
    return loaded ? *loaded : desktop::HttpsSection{};
  }
};

TEST_F(HttpsCardOnNetwork, AnAdminTurnsHttpsOnAndChoosesWhatAMachineServes) {
  MeshDevice* ada = join_device(
      command({"network", "create", "https-card", "--admin", "ada@example.com"}).value(),
      device_info("laptop"));
  MeshDevice* nas =
      join_device(command({"key", "create", "https-card", "--agent"}).value(), device_info("nas"));
  MeshDevice* bo =
      join_device(command({"key", "create", "https-card"}).value(), device_info("bo-laptop"));
  ASSERT_TRUE(ada && nas && bo);
  const auto links = links_of(*ada);

  // Before signed rules the card cannot load: HTTPS needs them.
  auto unsigned_load = run(desktop::load_https_card(links));
  ASSERT_FALSE(unsigned_load);
  EXPECT_EQ(unsigned_load.error().chain_text(), std::string(desktop::HTTPS_NEEDS_SIGNED_RULES));

  ASSERT_NO_FATAL_FAILURE(sign_rules("https-card", *ada));
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada->asker(), 20s)).has_value());
  desktop::HttpsSection card = load(links);
  EXPECT_FALSE(card.on);
  EXPECT_TRUE(card.service_missing) << "no network service runs for this test";

  EXPECT_EQ(change(links, Action{Action::On{true}}),
            "HTTPS is on: machines get certificates within minutes");
  card = load(links);
  EXPECT_TRUE(card.on);
  ASSERT_EQ(card.machine_states.size(), 1u);
  EXPECT_EQ(card.machine_states[0].machine, "nas");
  ASSERT_EQ(card.serving.size(), 1u);
  EXPECT_TRUE(card.serving[0].chosen.empty());

  // The serve dialog's request, as its check gives it, saved for the machine.
  const auto checked = desktop::check_serve_dialog({"nas", "3100", "", std::nullopt});
  ASSERT_TRUE(std::holds_alternative<desktop::ServeRequest>(checked));
  EXPECT_EQ(change(links, desktop::serve_action_of(std::get<desktop::ServeRequest>(checked))),
            "Saved: the machine serves it once its administrator lets admins choose");
  card = load(links);
  ASSERT_EQ(card.serving.size(), 1u);
  ASSERT_EQ(card.serving[0].chosen.size(), 1u);
  const std::vector<desktop::HttpsFrontRow> rows = desktop::https_front_rows(card.serving[0]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].badge, "Not served yet") << "the machine has not reported";
  EXPECT_TRUE(rows[0].by_admins);

  // A front on a device that is no machine is refused, and nothing changes.
  const std::uint64_t version = ada->newest();
  EXPECT_EQ(change(links, Action{Action::Serve{"bo-laptop",
                                               proto::Front{std::nullopt, "80", std::nullopt}}}),
            "failed: bo-laptop is not a machine; only machines serve over HTTPS");
  EXPECT_EQ(ada->newest(), version);

  EXPECT_EQ(change(links, Action{Action::Stop{"nas", std::nullopt}}), "Stopped");
  EXPECT_TRUE(load(links).serving.at(0).chosen.empty());

  // A member's device loads the card, without the machines' list.
  const desktop::HttpsSection members = load(links_of(*bo));
  EXPECT_TRUE(members.on);
  EXPECT_TRUE(members.machine_states.empty());
  EXPECT_TRUE(members.serving.empty());
}

} // namespace
} // namespace quorvel::control::e2e
