// The Network page's Joining and Relays tabs in the app's real window as an admin's device uses
// them against a running `quorvel_control run`. A machine key made in the window lets a machine
// in with `quorveld join` until the window revokes it, and a second admin's device reads the
// key's days; a relay of the network's own, started beside the control plane, is added in the
// window with fallback and post-quantum-only routing, and the second device reads each.

#include "admin_window_fixture.h"

#include "quorvel/desktop/joining_relays/network_sections_load.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {
namespace {

constexpr std::uint64_t WEEK_MS = 7ull * 86400 * 1000;

class JoiningRelaysWindow : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    ada_.name_pictures_after("network-pages");
  }

  // A second admin's device of ada's, joined with a key for admins.
  Member* second_admin(const std::string& network) {
    const std::optional<std::string> admin_key = command({"key", "create", network, "--admin"});
    if (!admin_key) {
      ADD_FAILURE() << "making the admin key";
      return nullptr;
    }
    return joined(*admin_key, "ada-desk");
  }

  // What the two tabs load, as `device` loads it; none after a failure (the test has failed).
  std::optional<desktop::NetworkSectionsData> sections_of(const Member& device) {
    auto loaded =
        run(desktop::load_network_sections(desktop::network_sections_questions(device.asker())));
    if (!loaded) {
      ADD_FAILURE() << loaded.error().chain_text();
      return std::nullopt;
    }
    return std::move(*loaded);
  }

  // The control plane's `Relays` answer to `device`.
  std::optional<proto::NetworkRelays> relays_of(const Member& device) {
    auto relays = run(mesh::get_or_set_network_relays(device.target(), std::nullopt));
    if (!relays) {
      ADD_FAILURE() << relays.error().chain_text();
      return std::nullopt;
    }
    return std::move(*relays);
  }

  // Until `holds` takes what `read` gives, asked a while as the control plane and the rules
  // follow the window's change; whether it did.
  template <class Read, class Holds> static bool eventually_reads(Read read, Holds holds) {
    for (int look = 0; look < 100; ++look) {
      if (auto value = read(); value && holds(*value)) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

using NetworkJoiningWindow = JoiningRelaysWindow;
using NetworkRelaysWindow = JoiningRelaysWindow;

TEST_F(NetworkJoiningWindow, AMachineKeyMadeInTheWindowJoinsUntilTheWindowRevokesIt) {
  const std::string network = "window-joining";
  ASSERT_TRUE(admin_app_on_new_network(network, desktop::Page::Network));
  Member* desk = second_admin(network);
  ASSERT_NE(desk, nullptr);

  ASSERT_TRUE(ada_.shows("Who decides")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Joining")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Who decides that a new device may use the network")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("No key can be used now.")) << ada_.texts_text();
  EXPECT_EQ(ada_.texts_text().find("is not in this build yet"), std::string::npos)
      << ada_.texts_text();

  // A machine key for a fleet that lasts a week: a second machine could still join with it, so
  // only the revocation below can turn it away.
  ASSERT_TRUE(ada_.click("Make a key")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Make a join key"));
  ASSERT_TRUE(ada_.click_text("It works many times, for a fleet")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("1 day")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_last_text("7 days")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("7 days")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Make the key")) << ada_.labels_text();
  ASSERT_TRUE(
      ada_.shows("Run this on the machine, after installing Quorvel. It is not shown again."))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("quorveld join")) << ada_.texts_text();
  ada_.save_picture("dialog-make-key");
  ASSERT_TRUE(ada_.click_right_of("quorveld join")) << ada_.labels_text();
  std::optional<std::string> ticket;
  for (int look = 0; look < 100 && !ticket; ++look) {
    const std::optional<std::string> pasted = ada_.clipboard();
    constexpr std::string_view JOIN = "quorveld join ";
    if (pasted && pasted->starts_with(JOIN) && pasted->size() > JOIN.size()) {
      ticket = pasted->substr(JOIN.size());
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(ticket) << ada_.clipboard().value_or("nothing on the clipboard");
  ASSERT_TRUE(ticket->starts_with("qvj")) << *ticket;
  ASSERT_TRUE(ada_.click("Done"));
  ASSERT_TRUE(ada_.stops_showing("Make a join key"));
  ASSERT_TRUE(ada_.shows("Machines, many times")) << ada_.texts_text();

  // The pasted command joins a fresh machine, which then serves.
  Machine* nas = machine_joined_with(*ticket, "nas");
  ASSERT_NE(nas, nullptr);

  // The second admin's device reads the key with the week chosen in the dialog and the use.
  std::optional<desktop::NetworkSectionsData> read = sections_of(*desk);
  ASSERT_TRUE(read);
  const auto made = std::ranges::find_if(read->keys, [](const proto::JoinKeyInfo& key) {
    return key.kind == proto::DeviceKind::Agent && key.reusable;
  });
  ASSERT_NE(made, read->keys.end()) << read->keys.size() << " keys";
  ASSERT_TRUE(made->expires_ms);
  EXPECT_EQ(*made->expires_ms - made->created_ms, WEEK_MS);
  EXPECT_EQ(made->uses, 1u);
  const std::string key_id = made->id;
  // The window's row follows once its data is stale.
  EXPECT_TRUE(ada_.shows("used 1 time")) << ada_.texts_text();
  ada_.save_picture("joining");

  // Revoked in the window: the row goes, and the same command no longer joins.
  ASSERT_TRUE(ada_.click_icon_noted("Remove Machines, many times")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows(fmt::format("Revoke the key {}?", key_id))) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows(
      "Nobody can join with it any more. Devices that already did stay in the network."));
  ada_.save_picture("dialog-revoke-key");
  ASSERT_TRUE(ada_.click("Revoke")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("The key does not work any more")) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("Revoke the key ")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("No key can be used now.")) << ada_.texts_text();
  EXPECT_TRUE(eventually_reads([&] { return sections_of(*desk); },
                               [&](const desktop::NetworkSectionsData& data) {
                                 return std::ranges::none_of(data.keys,
                                                             [&](const proto::JoinKeyInfo& key) {
                                                               return key.id == key_id;
                                                             });
                               }));

  const std::filesystem::path refused = folder_.path() / "machine-refused";
  ASSERT_EQ(::mkdir(refused.c_str(), 0700), 0);
  const AgentRan again = run_agent_command(refused, {"join", *ticket}, "backup");
  EXPECT_TRUE(again.status && *again.status != 0) << again.out << again.err;
  // The machine that joined with the key stays.
  EXPECT_TRUE(nas->agent->serving()) << nas->agent->printed();
}

TEST_F(NetworkRelaysWindow, AnOwnRelayWithFallbackAndPostQuantumOnlyRoutingSetInTheWindow) {
  const std::string network = "window-relays";
  // Post-quantum-only routing lives in the signed rules: the laptop turns them on first, once
  // the control plane made the key of the second admin's device (signed rules are the admins'
  // devices' to change).
  Member* desk = nullptr;
  ASSERT_TRUE(admin_app_on_new_network(network, desktop::Page::Network, [&](Member& laptop) {
    desk = second_admin(network);
    if (desk == nullptr) {
      return false;
    }
    auto on = run(mesh::turn_on_signed_rules(laptop.asker(), 20s, std::nullopt));
    EXPECT_TRUE(on && *on && (*on)->document.pq)
        << (on ? "no post-quantum part" : on.error().chain_text());
    return on && *on;
  }));
  RelayProgram relay = start_relay_program();
  ASSERT_TRUE(relay.program) << "the network's own relay did not start";
  // The relay as it tells its admin to use it, the whole line once it is written.
  constexpr std::string_view USE_IT = "use it with:  quorvel-control relay set '";
  std::string link;
  for (int look = 0; look < 100 && link.empty(); ++look) {
    const std::string printed = relay.program->out().text();
    const std::size_t at = printed.find(USE_IT);
    const std::size_t start = at == std::string::npos ? at : at + USE_IT.size();
    const std::size_t end = at == std::string::npos ? at : printed.find('\'', start);
    if (end != std::string::npos) {
      link = printed.substr(start, end - start);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_FALSE(link.empty()) << relay.program->out().text();
  const std::string address = link.substr(0, link.find('#'));

  ASSERT_TRUE(ada_.shows("Who decides")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Relays")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Devices use the server's relays when they cannot reach each other "
                         "directly."))
      << ada_.texts_text();
  EXPECT_EQ(ada_.texts_text().find("is not in this build yet"), std::string::npos)
      << ada_.texts_text();

  // The relay typed with blanks around it, as pasted from a terminal.
  ASSERT_TRUE(ada_.click("Use own relay")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("A relay of your own"));
  ASSERT_TRUE(ada_.shows("Enter the relay with its key, as quorvel-relay prints it."));
  ASSERT_TRUE(ada_.click_text("https://relay.example.com:443#key")) << ada_.texts_text();
  ASSERT_TRUE(ada_.type(" " + link + " "));
  ada_.save_picture("dialog-own-relay");
  ASSERT_TRUE(ada_.click("Use it")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Saved. Devices move to the network's relay within moments"))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.stops_showing("A relay of your own")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Relay of this network")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("All traffic of this network goes through its own relays"))
      << ada_.texts_text();
  std::optional<proto::NetworkRelays> read = relays_of(*desk);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->relays, std::vector<std::string>{link});
  EXPECT_FALSE(read->fallback);

  // Fallback on: the relay stays as it was, key and all. Each switch waits for the toast of the
  // change before it, as a switch takes no click while a change runs.
  ASSERT_TRUE(ada_.stops_showing("Saved. Devices move to the network's relay within moments"));
  ASSERT_TRUE(ada_.click_text("Fall back to Quorvel's relays")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Saved")) << ada_.texts_text();
  EXPECT_TRUE(eventually_reads([&] { return relays_of(*desk); },
                               [&](const proto::NetworkRelays& relays) {
                                 return relays.fallback &&
                                        relays.relays == std::vector<std::string>{link};
                               }));

  // Post-quantum-only routing on: the second device's rules route through the own relay only,
  // and the window's fallback switch says why it is off now.
  ASSERT_TRUE(ada_.shows("Use only this network's own relays (post-quantum)")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("Use only this network's own relays (post-quantum)"));
  ASSERT_TRUE(ada_.shows("Saved. Devices follow within moments")) << ada_.texts_text();
  EXPECT_TRUE(
      eventually_reads([&] { return sections_of(*desk); },
                       [](const desktop::NetworkSectionsData& data) { return data.pq_only; }));
  read = relays_of(*desk);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->relays, std::vector<std::string>{link});
  EXPECT_TRUE(ada_.shows("Not while devices use only this network's own relays."))
      << ada_.texts_text();
  // The row shows the relay's address, never its key.
  EXPECT_TRUE(ada_.shows(address)) << ada_.texts_text();
  if (link != address) {
    EXPECT_EQ(ada_.texts_text().find(link), std::string::npos) << ada_.texts_text();
  }
  ada_.save_picture("relays");

  // Going back to the server's relays asks first; while the rules route through the own relay
  // only, the control plane refuses, and the dialog stays with the reason.
  ASSERT_TRUE(ada_.click_icon_noted(fmt::format("Remove {}", address))) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Use the server's relays again?"))
      << ada_.texts_text() << ada_.labels_text();
  ASSERT_TRUE(ada_.click("Use the server's relays")) << ada_.labels_text();
  ASSERT_TRUE(
      ada_.shows_one_of({"The network uses only its own relays (post-quantum-only routing)",
                         "the network uses only its own relays (post-quantum-only routing)"}))
      << ada_.texts_text();
  ada_.save_picture("dialog-clear-relays");
  EXPECT_TRUE(ada_.shows("Use the server's relays again?")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Cancel"));
  ASSERT_TRUE(ada_.stops_showing("Use the server's relays again?"));
  read = relays_of(*desk);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->relays, std::vector<std::string>{link});

  ada_.stop();
  relay.program->signal(SIGTERM);
  EXPECT_EQ(relay.program->wait(), 0);
}

} // namespace
} // namespace quorvel::control::e2e
