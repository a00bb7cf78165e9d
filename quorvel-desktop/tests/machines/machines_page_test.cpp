/*
 * Drives the whole machines page headlessly: header, cards, offers, join requests, dialogs and the
 * machines saved by ID. The fixture owns the state, and tests change the session, the saved list
 * or the page directly, then draw and look for text. Presses go through click_text with the page
 * as its drawing function, and their effects are read from toasts, queued commands or page fields.
 * Adding by ID and forgetting skip the drawing and call apply_machines_asked, which also writes
 * the hosts file in a temporary folder.
 */
#include "quorvel/desktop/machines/machines_page.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop::machines_page_test {
namespace {

using testing::HeadlessUi;

// Ids are random but valid keys, so two machines with the same name are still different devices.
crypto::EndpointId new_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

proto::Device machine(std::string name, bool online) {
  proto::Device device;
  device.id = new_id();
  device.name = std::move(name);
  device.online = online;
  device.info.os = "linux";
  device.info.version = "0.5.0";
  return device;
}

// Builds the device the app runs on. It is stored as this_device and not put in the device list,
// so it does not count in "2 of 3 online".
proto::Device admin_device() {
  proto::Device self;
  self.id = new_id();
  self.name = "this-desk";
  self.kind = proto::DeviceKind::Client;
  self.role = proto::MemberRole::Admin;
  return self;
}

// The order of the members matters: state takes its folders from folder, and context is built from
// state, shown and saved, so those have to exist before it.
struct MachinesPageTest : ::testing::Test {
  base::testing::TempFolder folder;
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  // The page sees later changes to state and saved through this context, which is why tests can
  // edit them between frames without building it again.
  PageContext context{state, shown, saved, new_id(), 0};
  MachinesPage page;
  HeadlessUi ui{ImVec2(1100, 800)};
  std::uint64_t version = 0;

  // Makes a connected session with these devices. Each call also gives this device a new id, so a
  // test that needs its own id has to read it after the last call.
  void connect(std::vector<proto::Device> devices, bool admin = true) {
    state.session.phase.value = SessionPhase::Connected{};
    proto::Device self = admin_device();
    if (!admin) {
      self.role = proto::MemberRole::Member;
    }
    state.session.this_device = self;
    state.session.network_name = "acme";
    state.session.devices = SharedList<proto::Device>(std::move(devices));
    // Raised on each call, so the page's list does not take the new devices for the ones it
    // already built its rows from.
    state.session.devices_version = ++version;
  }

  // Two frames: the header and the empty state learn the width of their actions in the first.
  void frame() {
    ui.frame([&] { show_page(page, context); });
    ui.frame([&] { show_page(page, context); });
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
};

TEST_F(MachinesPageTest, TheHeaderCountsMachinesOnlineAndOffersTheSearchFromFour) {
  // Nothing is connected yet, so there are no machines to count and the header shows the
  // invitation.
  frame();
  EXPECT_TRUE(shows("Open shells, files and the screen of any machine you add"));

  connect({machine("a", true), machine("b", false), machine("c", true)});
  frame();
  EXPECT_TRUE(shows("2 of 3 online"));
  EXPECT_TRUE(shows("Add machine"));
  EXPECT_FALSE(shows("Search name, address or tag"));

  // The fourth machine brings the search field; with three just before there was none.
  connect({machine("a", true), machine("b", false), machine("c", true), machine("d", false)});
  frame();
  EXPECT_TRUE(shows("2 of 4 online"));
  EXPECT_TRUE(shows("Search name, address or tag"));

  // A member's device may not add machines to the network: it adds them by ID.
  connect({machine("a", true)}, false);
  frame();
  EXPECT_TRUE(shows("Add by ID"));
  EXPECT_FALSE(shows("Add machine"));
}

TEST_F(MachinesPageTest, TheReconnectingNoteShowsOnlyWhileReconnecting) {
  connect({machine("a", true)});
  // Set after connect, which would put the phase back to Connected. The devices stay, so both
  // notes are tested on a page with a machine on it.
  state.session.phase.value = SessionPhase::Connecting{};
  frame();
  EXPECT_FALSE(shows(std::string(MACHINES_RECONNECTING_NOTE)));
  state.session.phase.value = SessionPhase::Reconnecting{"timed out"};
  frame();
  // The sentence is spelled out here rather than taken from the constant, so a changed wording is
  // noticed.
  const auto note = ui.find_text(
      "Reconnecting to the control plane. Machines still work; their status here may be out of "
      "date.");
  ASSERT_TRUE(note);
  EXPECT_EQ(kit::to_string(note->colour), kit::to_string(kit::AMBER));
}

TEST_F(MachinesPageTest, TheEmptyPageSaysWhatToDoForWhoIsLooking) {
  // Three viewers see three hints: someone in no network here, then a member, then an admin. Only
  // the admin is offered another machine to add.
  frame();
  EXPECT_TRUE(shows("No machines yet"));
  EXPECT_TRUE(shows("Join a network, or add a machine by its ID."));
  EXPECT_FALSE(shows("Add another machine"));

  connect({}, false);
  frame();
  EXPECT_TRUE(shows("Machines an admin gives you access to appear here."));

  connect({});
  frame();
  EXPECT_TRUE(shows("Start with this computer, or add another one."));
  EXPECT_TRUE(shows("Add another machine"));

  // A saved machine is no empty page.
  saved.push_back(Host{"lab", new_id().to_string()});
  frame();
  EXPECT_FALSE(shows("No machines yet"));
  EXPECT_TRUE(shows("Outside your network"));
  EXPECT_TRUE(shows("Machines that trust this device directly, saved by ID."));
}

TEST_F(MachinesPageTest, ACardShowsTheMachinesPrivateAndPublicAddresses) {
  proto::Device nas = machine("nas", true);
  // One address is from a home network range and one is public. Only the second may be labelled
  // public, and it is shown without its port.
  nas.addrs.direct = {"192.168.1.4:7842", "81.2.69.160:7842"};
  connect({nas});
  proto::PeerMap map;
  map.ranges.v4 = proto::Ipv4Address{{100, 64, 0, 0}};
  // The private address is found through the device id, so the entry must carry the same id as the
  // machine.
  map.peers.push_back(proto::Peer{nas.id, "nas", proto::Ipv4Address{{100, 64, 0, 9}}});
  state.session.peer_map = std::make_shared<const proto::PeerMap>(map);
  frame();
  EXPECT_TRUE(shows("100.64.0.9"));
  EXPECT_TRUE(shows("public 81.2.69.160"));
  EXPECT_FALSE(shows("public 192.168.1.4"));
}

TEST_F(MachinesPageTest, NineMachinesAreAListWithOnlineOnesFirstAndASearchCanFindNothing) {
  std::vector<proto::Device> devices;
  for (int index = 0; index < 9; ++index) {
    // Only m0 is offline. It comes first in the input, so finding it last on the page shows that
    // the list was reordered.
    devices.push_back(machine("m" + std::to_string(index), index != 0));
  }
  connect(devices);
  frame();
  const auto offline = ui.find_text("m0");
  const auto online = ui.find_text("m1");
  const auto last = ui.find_text("m8");
  ASSERT_TRUE(offline && online && last);
  // Positions are compared by their top edge, where a larger y is further down.
  EXPECT_GT(offline->min.y, last->min.y);
  EXPECT_LT(online->min.y, last->min.y);

  saved.push_back(Host{"lab", new_id().to_string()});
  // The message quotes the search without its blanks. The saved machine lab does not match either
  // but stays, as the search covers the network's machines only.
  page.search = "  printer ";
  frame();
  EXPECT_TRUE(shows("Nothing matches \u201cprinter\u201d."));
  EXPECT_FALSE(shows("m1"));
  EXPECT_TRUE(shows("lab"));
}

TEST_F(MachinesPageTest, OnlyWaitingOffersOfListedMachinesGetACard) {
  const proto::Device router = machine("router", true);
  connect({router, machine("nas", true)});
  const auto network = [](std::string_view text, std::uint8_t length) {
    return proto::Subnet{base::IpAddress::parse(text).value(), length};
  };
  page.offers.approved_networks = {{1, router.id, network("10.1.0.0", 16)}};
  // Only the first offer gets a card. The second is approved already, the third has its last flag
  // set, and the fourth comes from a device that is not in the list.
  page.offers.offered_networks = {
      {router.id, network("192.168.8.0", 24), 1, false},
      {router.id, network("10.1.0.0", 16), 1, false},
      {router.id, network("172.16.0.0", 12), 1, true},
      {new_id(), network("10.7.0.0", 16), 1, false},
  };
  frame();
  EXPECT_TRUE(shows("router offers 192.168.8.0/24"));
  EXPECT_FALSE(shows("router offers 10.1.0.0/16"));
  EXPECT_FALSE(shows("router offers 172.16.0.0/12"));
  // Counting the sentence shows that one card carries it and that none of the other three offers
  // left one behind.
  EXPECT_EQ(ui.find_texts("This needs rules that admins sign. Turn that on under Network, Who "
                          "decides.")
                .size(),
            1u);

  // With signed rules the offers can be answered here, so the sentence that asks for them has to
  // go.
  page.offers.rules_signed = true;
  page.offers.exit_offers = {{router.id, 1, false}};
  frame();
  EXPECT_TRUE(shows("router offers to be an exit"));
  EXPECT_FALSE(
      shows("This needs rules that admins sign. Turn that on under Network, Who decides."));
}

TEST_F(MachinesPageTest, ASignedNetworkOfferCardAnswersWithApproveAndRefuse) {
  const proto::Device router = machine("router", true);
  connect({router});
  page.offers.rules_signed = true;
  page.offers.offered_networks = {
      {router.id, proto::Subnet{base::IpAddress::parse("192.168.8.0").value(), 24}, 1, false}};
  frame();
  EXPECT_TRUE(shows("router offers 192.168.8.0/24"));
  EXPECT_TRUE(shows("Refuse"));
  EXPECT_FALSE(shows("Answering offers is not in this build yet"));
  // Without a way to ask the rules the press says so rather than doing nothing.
  ASSERT_TRUE(ui.click_text("Approve", [&] { show_page(page, context); }));
  // The fixture sets no rules_asker, so no decision may be started; a decision left here would
  // wait for an answer that cannot come.
  EXPECT_FALSE(page.networks_behind.decision.has_value());
  ASSERT_FALSE(state.toasts.shown().empty());
  EXPECT_EQ(state.toasts.shown().back().text,
            "The control plane is not known yet; try again in a moment.");
}

TEST_F(MachinesPageTest, ASignedExitOfferCardAnswersWithApproveAndRefuse) {
  const proto::Device router = machine("router", true);
  connect({router});
  page.offers.rules_signed = true;
  page.offers.exit_offers = {{router.id, 1, false}};
  // The same offer stands in page.offers, which gives the card, and in the view of the exits.
  page.exits.view.set_value({{}, {}, {{router.id, 1, false}}, true});
  frame();
  EXPECT_TRUE(shows("router offers to be an exit"));
  EXPECT_TRUE(shows("Approve"));
  EXPECT_TRUE(shows("Refuse"));
  EXPECT_FALSE(shows("Answering offers is not in this build yet"));
  // Without a way to ask the rules the press says so rather than doing nothing.
  ASSERT_TRUE(ui.click_text("Approve", [&] { show_page(page, context); }));
  ASSERT_FALSE(state.toasts.shown().empty());
  EXPECT_EQ(state.toasts.shown().back().text,
            "The control plane is not known yet; try again in a moment.");
}

TEST_F(MachinesPageTest, AddMachineOpensItsDialogWhoseChoicesActAndCloseIt) {
  connect({machine("a", true)});
  const auto page_frame = [&] {
    show_page(page, context);
  };
  frame();
  ASSERT_TRUE(ui.click_text("Add machine", page_frame));
  // The press only opens the dialog; its text is looked for once another frame has drawn it.
  frame();
  ASSERT_TRUE(page.add_machine);
  EXPECT_TRUE(shows("Add a machine"));

  // This computer: its command is queued and the dialog goes.
  ASSERT_TRUE(ui.click_text("This computer", page_frame));
  frame();
  EXPECT_FALSE(page.add_machine);
  ASSERT_FALSE(state.commands.empty());
  // The page does not add the computer itself: it queues a command for the app to carry out.
  EXPECT_EQ(state.commands.back(), AppCommand(command::AddMachine{}));

  // By ID instead: the dialog goes and "Add a machine by ID" opens with empty fields.
  open_add_machine(page);
  frame();
  ASSERT_TRUE(ui.click_text("Add one by ID instead", page_frame));
  frame();
  EXPECT_FALSE(page.add_machine);
  ASSERT_TRUE(page.add_by_id);
  EXPECT_TRUE(page.add_by_id->machine_id.empty());
  EXPECT_TRUE(shows("Add a machine by ID"));
}

TEST_F(MachinesPageTest, AnAdminSeesWhoWaitsAndItsAnswerEndsInAToast) {
  proto::Device waiting = machine("lab-pc", false);
  // Pending keeps it out of the machine count and makes it a join request, which only an admin
  // gets to see.
  waiting.status = proto::DeviceStatus::Pending;
  waiting.user = "ada@example.com";
  connect({machine("a", true), waiting}, false);
  frame();
  EXPECT_FALSE(shows("lab-pc wants to join"));

  connect({machine("a", true), waiting});
  frame();
  EXPECT_TRUE(shows("lab-pc wants to join"));
  // A waiting device is no machine yet.
  EXPECT_TRUE(shows("1 of 1 online"));

  boost::asio::io_context io;
  // Must be set before the press, because the answer runs as a coroutine on this executor.
  state.runtime = io.get_executor();
  // Does nothing, since the test draws its frames itself, but work that finishes can call it.
  state.repaint = [] {
  };
  // Fails at once with a known text, so the toast can be compared word for word and no network is
  // needed.
  context.rules_asker = []() -> boost::asio::awaitable<base::Result<mesh::RulesAsker>> {
    co_return base::Error(std::string("the control plane is out of reach"),
                          base::ErrorKind::NotFound);
  };
  ASSERT_TRUE(ui.click_text("Approve", [&] { show_page(page, context); }));
  // The io_context has not run yet, so the answer is certain to be still under way at this point.
  ASSERT_TRUE(page.answering);
  // Runs the coroutine to its end on this thread. The frame after it is drawn before the outcome
  // is checked.
  io.run();
  frame();
  EXPECT_FALSE(page.answering);
  ASSERT_FALSE(state.toasts.shown().empty());
  EXPECT_EQ(state.toasts.shown().back().text, "the control plane is out of reach");
  EXPECT_EQ(kit::to_string(state.toasts.shown().back().colour), kit::to_string(kit::RED));
}

// With signed rules the requests are the rules keeper's waiting devices, not the control
// plane's pending ones: a device that comes back offers only "Approve", and one whose person is an
// admin warns that it becomes an admin's device.
TEST_F(MachinesPageTest, WithSignedRulesTheRequestsAreTheKeepersWaitingDevices) {
  connect({machine("a", true)});
  // Read after connect, which picks a new id each time. The keeper below has to be opened with the
  // id the session really holds.
  const crypto::EndpointId own = state.session.this_device->id;
  const crypto::EndpointId control = new_id();
  state.session.control_id = control;
  // Static, so the pool lives until the program ends and outlasts the keeper that is given it.
  static boost::asio::thread_pool files{1};
  // The keeper is not handed to the page. What the two share is the pair of ids, this device's and
  // the control plane's, so both must equal those in the session.
  const std::shared_ptr<mesh::RulesKeeper> keeper = mesh::open_rules_keeper(own, control, files);
  auto rules = std::make_shared<mesh::Known>();
  proto::SignedHeader header;
  header.header.number = 3;
  header.header.signers = {own};
  rules->headers = {header};
  // Person 1 is an admin in the rules, the directory gives person 1 an email, and the waiting
  // phone signed in with that same email. This chain of three leads to the warning about an
  // admin's device; break one link and the person behind the phone is unknown.
  rules->document.people = {{1, proto::MemberRole::Admin}};
  mesh::Directory directory;
  directory.people = {{1, "ada@example.org", "Ada", 0}};
  rules->directory = directory;
  proto::Waiting phone;
  phone.id = new_id();
  phone.name = "ada-phone";
  phone.place = proto::Place::App;
  phone.email = "ada@example.org";
  // Marks a device that was in the network before, which changes the title to "wants to come back"
  // and leaves out Refuse.
  phone.again = true;
  // Known rules and waiting devices are shared, read-only values, so a change puts in a new
  // pointer and does not edit the old list that a reader may still hold.
  keeper->change_state([&](mesh::KeeperState& kept) {
    kept.known = rules;
    kept.waiting =
        std::make_shared<const std::vector<proto::Waiting>>(std::vector<proto::Waiting>{phone});
  });
  frame();
  EXPECT_TRUE(shows("ada-phone wants to come back"));
  EXPECT_TRUE(shows("ada@example.org signed in on it. Approve it only if you know that was "
                    "really them."));
  EXPECT_TRUE(shows("It becomes an admin\u2019s device, which can change the whole network."));
  EXPECT_TRUE(shows("Approve"));
  EXPECT_FALSE(shows("Refuse"));

  // Once its rules take it in, its card goes.
  keeper->change_state([&](mesh::KeeperState& kept) {
    kept.waiting = std::make_shared<const std::vector<proto::Waiting>>();
  });
  frame();
  EXPECT_FALSE(shows("ada-phone wants to come back"));
}

TEST_F(MachinesPageTest, LeavingTheNetworkClosesItsDialogsAndKeepsTheSearch) {
  const proto::Device nas = machine("nas", true);
  connect({nas});
  page.search = "na";
  open_add_machine(page);
  // Both dialogs are open and a search is typed before leaving, so the test can tell what is
  // closed from what is kept.
  page.edit_machine = EditMachineDialog{"nas", machine_details_of(nas)};
  network_left(page, context);
  EXPECT_FALSE(page.add_machine);
  EXPECT_FALSE(page.edit_machine);
  EXPECT_EQ(page.search, "na");
}

TEST(MachinesAddById, TheFormTrimsTheIdAndNamesTheMachineByItsShortIdWhenUnnamed) {
  const std::string id = new_id().to_string();
  struct Case {
    const char* name;
    std::string typed_id;
    std::string typed_name;
    Host want;
  };
  // Surrounding blanks and the line break of a pasted id are cut off. A name of blanks counts as
  // none, and the machine is then called by the first 8 and last 6 characters of its id.
  const Case cases[] = {
      {"named", "  " + id + "\n", " lab ", Host{"lab", id}},
      {"unnamed", id, "   ", Host{id.substr(0, 8) + "\u2026" + id.substr(id.size() - 6), id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Host> host = host_from_add_by_id(c.typed_id, c.typed_name);
    ASSERT_TRUE(host) << host.error().chain_text();
    EXPECT_EQ(*host, c.want);
  }
  // A good name does not help: without a valid id there is no host.
  EXPECT_FALSE(host_from_add_by_id("not-an-id", "lab"));
}

TEST(MachinesAddById, AnIdSavedAgainReplacesItsEntryAtTheEnd) {
  // The id A stands here twice under different names. Both entries go, and the new one is added
  // after B, so an id ends up in the list once.
  std::vector<Host> saved{{"old", "A"}, {"other", "B"}, {"twice", "A"}};
  replace_saved_machine(saved, Host{"new", "A"});
  EXPECT_EQ(saved, (std::vector<Host>{{"other", "B"}, {"new", "A"}}));
}

TEST_F(MachinesPageTest, AddingByIdSavesTheFileOrSaysWhyAndAWrongIdSavesNothing) {
  const std::string id = new_id().to_string();
  page.add_by_id = AddByIdDialog{.name = "lab", .machine_id = "not-an-id"};
  // Holds its own copy of the dialog. The page's dialog stays open after the error, so the typed
  // text can be corrected.
  MachinesAsked asked{.add_by_id = page.add_by_id};
  apply_machines_asked(page, asked, context);
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(page.add_by_id);
  ASSERT_EQ(state.toasts.shown().size(), 1u);
  EXPECT_EQ(kit::to_string(state.toasts.shown()[0].colour), kit::to_string(kit::RED));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "hosts.toml"));

  page.add_by_id->machine_id = id;
  // Copied again, because changing the page's dialog does not reach the copy made earlier.
  asked.add_by_id = page.add_by_id;
  apply_machines_asked(page, asked, context);
  EXPECT_EQ(saved, (std::vector<Host>{{"lab", id}}));
  EXPECT_FALSE(page.add_by_id);
  // Read back from disk, so this compares the written file with the list in memory.
  EXPECT_EQ(read_hosts_file(folder.path()).value(), saved);

  // The state folder turned into a file: the entry stays for this run, and the toast says so.
  const std::filesystem::path blocked = folder.path() / "blocked";
  {
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // settings folder is pointed at it. No file can be created below a path that is itself a file,
    // so saving must fail.
    std::ofstream(blocked) << "x";
  }
  state.folders.settings = blocked;
  const std::string other = new_id().to_string();
  asked.add_by_id = AddByIdDialog{.name = "bench", .machine_id = other};
  apply_machines_asked(page, asked, context);
  EXPECT_EQ(saved, (std::vector<Host>{{"lab", id}, {"bench", other}}));
  ASSERT_FALSE(state.toasts.shown().empty());
  // rfind with position 0 finds the text only at the very start. The rest of the message is the
  // reason for the failure and is not compared.
  EXPECT_EQ(state.toasts.shown().back().text.rfind("Could not save machines: ", 0), 0u)
      << state.toasts.shown().back().text;
}

TEST_F(MachinesPageTest, ForgettingASavedMachineWritesTheShorterList) {
  saved = {{"lab", new_id().to_string()}, {"bench", new_id().to_string()}};
  // The number is a position in saved, so 0 means lab, and bench moves up to take its place.
  MachinesAsked asked{.forget = 0};
  apply_machines_asked(page, asked, context);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "bench");
  EXPECT_EQ(read_hosts_file(folder.path()).value(), saved);
}

} // namespace
} // namespace quorvel::desktop::machines_page_test
