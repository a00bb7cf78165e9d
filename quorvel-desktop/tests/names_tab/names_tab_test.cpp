/*
 * Tests the tab for a network's DNS settings at three levels: plain functions that check the add
 * form and word the texts, the step that ends a running change, and whole frames drawn without a
 * window. The drawing tests share a fixture that owns the asio context, the app state and the tab;
 * they fill the loader, draw, click on drawn texts, then read the tab's fields and the toasts.
 * Time is handed in as values, so loads and day counts repeat exactly. Asynchronous work advances
 * when a test polls the context, and a later frame takes its outcome.
 */
#include "quorvel/desktop/names_tab/names_tab.h"

#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/dns/dns_text.h"

#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/dns_server.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::names_tab_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HeadlessUi;

// The wall clock as the tests see it, in milliseconds. It is fixed, so an end date written as
// NOW_MS plus some days gives the same count of days on each run.
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;
constexpr std::uint64_t DAY_MS = 86'400'000;

// A text that does not parse marks the test as failed but still returns a default server, so the
// tables built from it can be finished and the other cases still report.
proto::DnsServer plain_server(std::string_view text) {
  base::Result<proto::DnsServer> server = mesh::parse_dns_server_list(text);
  EXPECT_TRUE(server) << text;
  return server ? *server : proto::DnsServer{};
}

NamesForm form_of(NamesFormKind kind) {
  return empty_names_form(kind);
}

// The kind picks the protocol: 0 is plain DNS, 1 is TLS and 2 is HTTPS. What `host` means follows
// from it: the server's certificate name for TLS, the web address for HTTPS. Plain servers leave
// it empty.
NamesForm server_form(std::uint8_t server_kind, std::string address, std::string host = "") {
  NamesForm form = form_of(NamesFormKind::Server);
  form.server_kind = server_kind;
  form.address = std::move(address);
  form.host = std::move(host);
  return form;
}

// The add form's checks in their order: a server typed by name is looked up before anything
// else, then the form is read, then the change is tried on a copy of the shown settings.
TEST(NamesAddForm, ChecksTheFormInItsOrderBeforeAnythingIsSent) {
  proto::DnsSettings shown;
  shown.servers.push_back(plain_server("192.0.2.1"));
  shown.records.push_back({"wiki.lab.quorvel", proto::DnsTarget{proto::DnsTarget::Machine{"nas"}}});
  shown.domain = "lab";

  // The form holds the bare "wiki" while the settings hold wiki.lab.quorvel, so the two collide
  // only after the name was completed with the network's domain.
  NamesForm existing = form_of(NamesFormKind::Record);
  existing.name = "wiki";
  existing.machine = "nas";
  NamesForm not_an_address = form_of(NamesFormKind::Record);
  not_an_address.name = "printer";
  not_an_address.target = static_cast<std::uint8_t>(RecordTarget::Address);
  not_an_address.address = "printer.office";
  // The machine is filled in and the name is not, so the expected error can come from the name
  // alone.
  NamesForm nameless = form_of(NamesFormKind::Record);
  nameless.machine = "nas";
  NamesForm same_domain = form_of(NamesFormKind::NewDomain);
  same_domain.name = "lab";
  NamesForm new_record = form_of(NamesFormKind::Record);
  new_record.name = "files";
  new_record.machine = "nas";
  NamesForm domain_server = server_form(0, "dns.office.example");
  domain_server.for_domain = true;
  domain_server.name = "office.example";
  // The server's name would be looked up if the domain were given. The missing domain has to be
  // noticed first, or a lookup would start for a form that cannot be added.
  NamesForm domain_left_blank = server_form(0, "dns.office.example");
  domain_left_blank.for_domain = true;

  // An outcome is one of three things: a lookup to run first, a change ready to send, or an error
  // text for the form. Comparing the whole variant checks both which one came and what it holds.
  struct Case {
    const char* what;
    NamesForm form;
    AddFormOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"a plain server typed by name is looked up", server_form(0, " dns.example.net "),
       ServerLookup{"dns.example.net", std::nullopt}},
      {"with the domain it answers for", domain_server,
       ServerLookup{"dns.office.example", "office.example"}},
      {"a TLS server by name without another certificate name", server_form(1, "dns.example.net"),
       ServerLookup{"tls://dns.example.net", std::nullopt}},
      {"an HTTPS server without an address has its web address looked up",
       server_form(2, "", "https://dns.example.net/dns-query"),
       ServerLookup{"https://dns.example.net/dns-query", std::nullopt}},
      {"a server typed with an address is added at once", server_form(0, "192.0.2.7"),
       mesh::DnsChange{mesh::DnsChange::AddServer{plain_server("192.0.2.7"), std::nullopt}}},
      {"a server already there fails on the copy", server_form(0, "192.0.2.1"),
       std::string("192.0.2.1 is already there")},
      {"a blank domain is the form's to say", domain_left_blank, std::string("enter the domain")},
      {"a TLS server by address needs its name", server_form(1, "192.0.2.9"),
       std::string("enter the server\u2019s name")},
      {"a name without a dot is completed", new_record,
       mesh::DnsChange{mesh::DnsChange::AddRecord{
           {"files.lab.quorvel", proto::DnsTarget{proto::DnsTarget::Machine{"nas"}}}}}},
      {"the form's first missing field", nameless, std::string("enter the name")},
      {"an address that is none proposes Behind a machine", not_an_address,
       std::string("printer.office is not an IP address; for a name in the network behind a "
                   "machine, choose \u201cBehind a machine\u201d")},
      {"a rename to the label the domain has", same_domain,
       std::string("lab.quorvel is the network's domain already")},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    EXPECT_EQ(confirm_add_form(one.form, &shown, "lab", "Lab", NOW_MS), one.outcome);
  }
  // A record that is there already is refused by the copy, with the text of the change.
  const AddFormOutcome twice = confirm_add_form(existing, &shown, "lab", "Lab", NOW_MS);
  // This must stop the test on a mismatch, since std::get on another alternative throws.
  ASSERT_TRUE(std::holds_alternative<std::string>(twice));
  // Just the ending is compared, because the front of the text belongs to the change and may be
  // worded anew without harm to the form.
  EXPECT_TRUE(std::get<std::string>(twice).ends_with(" is already there"))
      << std::get<std::string>(twice);
  // Nothing loaded: the change is handed on untried.
  EXPECT_TRUE(std::holds_alternative<mesh::DnsChange>(
      confirm_add_form(server_form(0, "192.0.2.1"), nullptr, "lab", "Lab", NOW_MS)));
}

// Part of a day counts as a whole one: a day and a half gives "2 days" and a single millisecond
// gives "1 day". At the end time itself nothing is left, and the result is nullopt rather than "0
// days".
TEST(NamesTabTexts, EarlierDomainsCountTheirDaysUpAndTheRenameNoteDropsTheEnding) {
  EXPECT_EQ(old_domain_days_left(NOW_MS + DAY_MS, NOW_MS), "1 day");
  EXPECT_EQ(old_domain_days_left(NOW_MS + DAY_MS + DAY_MS / 2, NOW_MS), "2 days");
  EXPECT_EQ(old_domain_days_left(NOW_MS + 1, NOW_MS), "1 day");
  EXPECT_EQ(old_domain_days_left(NOW_MS + 30 * DAY_MS, NOW_MS), "30 days");
  EXPECT_EQ(old_domain_days_left(NOW_MS, NOW_MS), std::nullopt);
  EXPECT_EQ(old_domain_days_left(NOW_MS - 1, NOW_MS), std::nullopt);

  // The part of the note that stays the same whatever is typed. It names lab.quorvel, the domain
  // being left, so it comes from the second argument and not from the new name.
  const std::string tail = ", and your names and short names move along. Names under "
                           "lab.quorvel keep working for 30 days, so that scripts and bookmarks "
                           "can follow.";
  // With nothing typed the note still needs a name to show, and uses "office" as its example.
  EXPECT_EQ(new_domain_note("", "lab"), "Devices will be called like mini.office.quorvel" + tail);
  // Spaces, the trailing dot and the .quorvel ending all go before the label is used, so "
  // home.quorvel. " and "home" give the same note. Kept as typed, the ending would appear twice.
  EXPECT_EQ(new_domain_note(" home.quorvel. ", "lab"),
            "Devices will be called like mini.home.quorvel" + tail);
  EXPECT_EQ(new_domain_note("home", "lab"), "Devices will be called like mini.home.quorvel" + tail);

  proto::DnsSettings settings;
  // With no domain in the settings, the label is made from the network's name: "My Lab" becomes
  // "my-lab".
  EXPECT_EQ(shown_domain_label(settings, std::string("My Lab")), "my-lab");
  // Without a network name the label is what an empty name gives, so the caller has a label to
  // show even before the session knows the network.
  EXPECT_EQ(shown_domain_label(settings, std::nullopt), proto::dns_label_of_name(""));
  settings.domain = "home";
  // A domain set in the settings wins over the network's name.
  EXPECT_EQ(shown_domain_label(settings, std::string("My Lab")), "home");
}

// The order of the members matters: `state` takes the executor of `io` and the path of `folder` as
// it is built, and `context` is built from `state`, `shown` and `saved`. Destruction runs the
// other way round, so the tab and a task it still holds go before the io_context they run on.
struct NamesTabTest : ::testing::Test {
  asio::io_context io;
  base::testing::TempFolder folder;
  AppState state{.runtime = io.get_executor(),
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  PageContext context{state, shown, saved, crypto::EndpointId{}, 1};
  NamesTab tab;
  HeadlessUi ui{ImVec2(1200, 1400)};
  // The steady time by which the loader judges the age of its settings. It stands still unless a
  // test adds to it, and is separate from NOW_MS, which serves for dates.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(100h);

  NamesTabTest() {
    state.repaint = [] {
    };
  }
  // Makes this device an admin's client in a network called "Lab". While the settings name no
  // domain, that name is what gives the cards lab.quorvel.
  void admin() {
    proto::Device device;
    device.name = "laptop";
    device.kind = proto::DeviceKind::Client;
    device.role = proto::MemberRole::Admin;
    state.session.this_device = device;
    state.session.network_name = "Lab";
  }
  // Puts settings in place as if a load had brought them, without an asker. The revision 7 differs
  // from those of the saved states used below.
  void loaded(proto::DnsSettings settings) { tab.loader.set_value({7, std::move(settings)}); }
  void draw() { show_names_tab_at(tab, context, now, NOW_MS); }
  // The number goes up after each drawn frame, so two calls in a row look like a tab that stayed
  // on screen. A gap in the numbers means that it was away. Clicks go through draw() and leave the
  // number as it is.
  void frame() {
    ui.frame([&] { draw(); });
    ++context.frame;
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
  std::vector<std::string> toast_texts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
  // A running change whose outcome the test sets.
  std::shared_ptr<LoaderSlot<proto::DnsState>> running() {
    // The slot is shared by the test and the tab. Storing a result in it ends the change as a
    // finished task would, and the next frame takes it over.
    auto outcome = std::make_shared<LoaderSlot<proto::DnsState>>();
    tab.change = RunningDnsChange{
        outcome, ActionTask(std::make_shared<ActionTask::State>(io.get_executor()))};
    return outcome;
  }
  // The control plane known, and every asker made for a change or a load counted.
  std::shared_ptr<int> online() {
    // The value does not matter here: that an id is set is what lets a change start instead of
    // being refused at once.
    state.session.control_id = crypto::EndpointId{};
    auto made = std::make_shared<int>(0);
    context.rules_asker = [made]() -> asio::awaitable<base::Result<mesh::RulesAsker>> {
      // An awaitable does not run its body until something awaits it, so the count goes up when
      // the io_context is polled and not when the asker is called.
      ++*made;
      co_return base::Error(std::string("the control plane is out of reach"),
                            base::ErrorKind::NotFound);
    };
    return made;
  }
};

// The outcome's place depends on the dialog. A success closes it, leaves a green toast and
// replaces the settings. A failure goes to the open dialog's error line as it came, or, with no
// dialog, to a red toast as a full sentence with a capital and a full stop.
TEST_F(NamesTabTest, AChangesOutcomeClosesTheDialogOrStaysInItsErrorLine) {
  struct Case {
    const char* what;
    bool dialog_open;
    // An empty optional means that the slot is never filled, which is a change still on its way.
    std::optional<LoaderSlot<proto::DnsState>::Result> outcome;
    bool dialog_after;
    std::optional<std::string> error_after;
    std::vector<std::string> toasts;
    bool replaced;
  };
  proto::DnsState saved{8, {}};
  saved.settings.search = {"office.example"};
  const std::vector<Case> cases = {
      {"success in a dialog", true, saved, false, std::nullopt, {std::string(DNS_SAVED)}, true},
      {"success without one", false, saved, false, std::nullopt, {std::string(DNS_SAVED)}, true},
      {"failure in a dialog",
       true,
       std::string("there is no office.example"),
       true,
       "there is no office.example",
       {},
       false},
      {"failure without one",
       false,
       std::string("only admin devices can do this"),
       false,
       std::nullopt,
       {"Only admin devices can do this."},
       false},
      {"still running", true, std::nullopt, true, std::nullopt, {}, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    // A new tab and new toasts for each case keep one case's dialog, error or toast from being
    // counted in the next.
    NamesTab fresh;
    Toasts toasts;
    fresh.loader.set_value({7, {}});
    if (one.dialog_open) {
      open_names_dialog(fresh, form_of(NamesFormKind::SearchDomain));
    }
    auto outcome = std::make_shared<LoaderSlot<proto::DnsState>>();
    fresh.change = RunningDnsChange{
        outcome, ActionTask(std::make_shared<ActionTask::State>(io.get_executor()))};
    if (one.outcome) {
      outcome->store(*one.outcome);
    }
    take_names_outcome(fresh, toasts);
    EXPECT_EQ(fresh.dialog.has_value(), one.dialog_after);
    EXPECT_EQ(fresh.form_error, one.error_after);
    std::vector<std::string> texts;
    for (const Toast& toast : toasts.shown()) {
      texts.push_back(toast.text);
      EXPECT_EQ(kit::to_string(toast.colour), kit::to_string(one.replaced ? kit::GREEN : kit::RED));
    }
    EXPECT_EQ(texts, one.toasts);
    // The saved state carries revision 8 and the loaded one 7, so the number tells whether the
    // success put its own settings in place.
    EXPECT_EQ(fresh.loader.value()->revision, one.replaced ? 8u : 7u);
    // After a success the loader holds the saved settings and is due as well: they can be drawn at
    // once while a fresh load follows. A failure leaves its schedule alone.
    EXPECT_EQ(fresh.loader.due(), one.replaced);
    // The change is cleared once its outcome was taken, for failures too. It stays while the slot
    // is empty, or its later outcome would be lost.
    EXPECT_EQ(fresh.change.has_value(), !one.outcome.has_value());
  }
}

TEST_F(NamesTabTest, WithoutAControlPlaneAChangeSaysSoInTheDialogOrAsARedToast) {
  // No test code has set a control id at this point, so the change is refused inside this call,
  // with no polling needed. No dialog is open, which sends the text to a toast.
  start_dns_change(tab, context, mesh::DnsChange{mesh::DnsChange::Encrypt{true}}, NOW_MS);
  EXPECT_EQ(toast_texts(),
            std::vector<std::string>{"The control plane is not known yet; try again in a moment."});
  EXPECT_FALSE(tab.change);

  admin();
  proto::DnsSettings settings;
  settings.search = {"office.example"};
  loaded(settings);
  open_names_dialog(tab,
                    DnsConfirm{"Remove the ending office.example?",
                               mesh::DnsChange{mesh::DnsChange::RemoveSearch{"office.example"}},
                               "Whole names keep working."});
  // The modal opens in the frame after it was asked for.
  frame();
  frame();
  EXPECT_TRUE(shows("Remove the ending office.example?"));
  EXPECT_TRUE(shows("Whole names keep working."));
  // The click draws frames of its own, so it needs the same drawing function as frame().
  ASSERT_TRUE(ui.click_text("Remove", [&] { draw(); }));
  frame();
  EXPECT_FALSE(tab.change);
  EXPECT_EQ(tab.form_error, std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET));
  EXPECT_TRUE(shows("The control plane is not known yet; try again in a moment."));
  // Still the one toast from the start of the test: the refusal went to the dialog and was not
  // shown twice.
  EXPECT_EQ(toast_texts().size(), 1u);

  // Enter in a field of the add form confirms it as its button does.
  loaded({});
  NamesForm rename = empty_names_form(NamesFormKind::NewDomain);
  rename.name = "home";
  open_names_dialog(tab, rename);
  frame();
  frame();
  // The error from the confirmation before must be gone, since opening a dialog starts with a
  // clean error line.
  EXPECT_FALSE(tab.form_error);
  // Clicking the typed text puts the keyboard focus in its field. Enter has to reach that field to
  // confirm the form.
  ASSERT_TRUE(ui.click_text("home", [&] { draw(); }));
  ui.tap_key(ImGuiKey_Enter, [&] { draw(); });
  frame();
  // The rename from lab to home passes the form's own checks, so this text shows that Enter got as
  // far as starting the change.
  EXPECT_EQ(tab.form_error, std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET));
  EXPECT_TRUE(tab.dialog);
}

TEST_F(NamesTabTest, ANewChangeReplacesTheRunningOneAndOnlyItsOutcomeIsShown) {
  online();
  admin();
  loaded({});
  auto made = std::make_shared<int>(0);
  // Replaces the asker from online() before any change starts. Each failure here carries its own
  // number, which tells the outcomes of the two changes apart.
  context.rules_asker = [made]() -> asio::awaitable<base::Result<mesh::RulesAsker>> {
    ++*made;
    co_return base::Error(fmt::format("asker {} is out of reach", *made),
                          base::ErrorKind::NotFound);
  };
  start_dns_change(tab, context, mesh::DnsChange{mesh::DnsChange::Encrypt{true}}, NOW_MS);
  // Runs the first change to its failure while no frame is drawn, so its outcome lies in the slot.
  // The poll leaves the context stopped when it runs out of work, and without the restart the next
  // poll would run nothing.
  io.poll();
  io.restart();
  // The first has ended, but its outcome was not taken yet: the second takes its place.
  start_dns_change(tab, context, mesh::DnsChange{mesh::DnsChange::Encrypt{false}}, NOW_MS);
  io.poll();
  frame();
  // Both changes asked, yet just the second one's text appears. Replacing the change drops the
  // first slot together with the outcome in it.
  EXPECT_EQ(*made, 2);
  EXPECT_FALSE(tab.change);
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"Asker 2 is out of reach."});
}

// The loader's age is measured against `now`, and a failed load counts as one too: the asker here
// always fails, and the tab still waits before it tries again.
TEST_F(NamesTabTest, TheLoaderFetchesWhenShownAgainAfterTwentySecondsAndAfterASuccess) {
  auto made = online();
  struct Step {
    const char* what;
    std::chrono::seconds later;
    std::uint64_t frames_skipped;
    bool success_before;
    // The asker's uses: the tab's fetches, and the HTTPS card's once it is drawn.
    int fetches;
  };
  // With the first fetch at 0 s, the frames at 1 s and 20 s do not fetch, and the one at 22 s
  // does. At 23 s a frame number is missing, so the tab fetches although its last load is a second
  // old. At 24 s nothing is due. The saved change at 25 s adds two: the tab's own reload and the
  // HTTPS card's first request.
  const std::vector<Step> steps = {
      {"the first frame", 0s, 0, false, 1},
      {"a second later", 1s, 0, false, 1},
      {"nineteen seconds on", 19s, 0, false, 1},
      {"past twenty seconds", 2s, 0, false, 2},
      {"the tab shown again after a frame without it", 1s, 1, false, 3},
      {"the next frame", 1s, 0, false, 3},
      // The names loaded, the HTTPS card between them and the servers asks for its own once.
      {"a change saved", 1s, 0, true, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    now += step.later;
    // Raising the number without drawing is what a frame spent on another tab looks like from
    // here.
    context.frame += step.frames_skipped;
    if (step.success_before) {
      running()->store(proto::DnsState{3, {}});
      frame();
    }
    // One frame starts what is due, the poll runs it, and the second frame takes the result. That
    // second frame must not fetch again, or the counts would be higher.
    frame();
    io.poll();
    io.restart();
    frame();
    EXPECT_EQ(*made, step.fetches);
  }
  // The failed load says so, and nothing else is drawn when nothing was loaded.
  NamesTab empty;
  ui.frame([&] { show_names_tab_at(empty, context, now, NOW_MS); });
  io.poll();
  io.restart();
  ui.frame([&] { show_names_tab_at(empty, context, now, NOW_MS); });
  EXPECT_TRUE(shows("Could not load the DNS settings."));
  EXPECT_FALSE(shows("DNS servers"));
}

// Draws the same tab with ever more settings and checks which cards, switches and notes they
// bring. Each call of loaded() replaces the settings of the one before.
TEST_F(NamesTabTest, TheCardsOfferWhatTheSettingsAllow) {
  admin();
  proto::DnsSettings bare;
  bare.search = {"lab.quorvel"};
  // One domain has a day and a half left, shown as "2 days". The other ended a millisecond ago and
  // must not be listed.
  bare.old_domains = {{"old", NOW_MS + DAY_MS + DAY_MS / 2}, {"gone", NOW_MS - 1}};
  loaded(bare);
  frame();
  EXPECT_TRUE(shows("The network\u2019s domain"));
  EXPECT_TRUE(shows("lab.quorvel"));
  EXPECT_TRUE(shows("Rename"));
  EXPECT_TRUE(shows("Every device is called by its name under it, such as mini.lab.quorvel."));
  EXPECT_TRUE(shows("old.quorvel"));
  EXPECT_TRUE(shows("The domain before. Its names still work for 2 days"));
  EXPECT_FALSE(shows("gone.quorvel"));
  EXPECT_TRUE(shows("Computers ask their own servers about everything else. Add one for a domain "
                    "of yours, or for all names."));
  // Without servers there is nothing to replace the computers' own with and nothing to encrypt, so
  // neither switch is drawn.
  EXPECT_FALSE(shows("Replace each computer\u2019s own DNS servers"));
  EXPECT_FALSE(shows("Require encryption"));
  EXPECT_TRUE(shows("Lists of names that nobody should reach, such as those of advertising. This "
                    "needs DNS servers that replace those of the computers first."));
  EXPECT_FALSE(shows("Add list"));
  EXPECT_TRUE(shows("Short names for machines"));
  EXPECT_FALSE(shows("Added to names without a dot"));
  EXPECT_FALSE(shows("Windows only uses the first one, lab.quorvel."));

  proto::DnsSettings full = bare;
  // One server is plain and one uses TLS, given by address with its certificate name before the @,
  // so both encryption labels have a reason to appear.
  full.servers = {plain_server("192.0.2.1"), plain_server("tls://dns.example.net@192.0.2.2")};
  full.domains = {{"office.example", {plain_server("192.0.2.3")}}};
  full.search.push_back("office.example");
  full.lists = {"https://lists.example.org/hosts.txt"};
  full.allowed = {"shop.example.com"};
  // One record for each kind of target: the machine itself, and a name that the machine looks up
  // in the network behind it. Each has a sentence of its own on the card.
  full.records = {{"wiki.lab.quorvel", proto::DnsTarget{proto::DnsTarget::Machine{"nas"}}},
                  {"printer.lab.quorvel",
                   proto::DnsTarget{proto::DnsTarget::Behind{"nas", "printer.office.example"}}}};
  loaded(full);
  frame();
  EXPECT_TRUE(shows("The first one that answers is used. Names of your own network are never sent "
                    "to it."));
  EXPECT_TRUE(shows("192.0.2.1"));
  EXPECT_TRUE(shows("tls://dns.example.net@192.0.2.2"));
  EXPECT_TRUE(shows("Names under office.example"));
  EXPECT_TRUE(shows("Not encrypted"));
  EXPECT_TRUE(shows("Encrypted"));
  EXPECT_TRUE(shows("Replace each computer\u2019s own DNS servers"));
  EXPECT_TRUE(shows("Block lists and encryption need it. Remove them first to turn it off."));
  EXPECT_TRUE(shows("The machine nas, for those who may use it"));
  EXPECT_TRUE(shows("printer.office.example, which nas looks up, for those whom a rule lets use "
                    "it"));
  EXPECT_TRUE(shows(".office.example"));
  EXPECT_TRUE(shows("Add list"));
  EXPECT_TRUE(shows("Never blocked, with everything below it"));
  EXPECT_TRUE(shows("Add an exception"));
  EXPECT_FALSE(shows("Windows only uses the first one, lab.quorvel."));

  // The switch that block lists need takes no click: nothing starts.
  ASSERT_TRUE(ui.click_text("Replace each computer\u2019s own DNS servers", [&] { draw(); }));
  // No control id is set in this test, so a change started by the click would have left the red
  // toast about the control plane. An empty list therefore shows that nothing was tried.
  EXPECT_TRUE(toast_texts().empty());

  // Only listed: the switch shows off and the block list card asks for servers first.
  full.only_listed = true;
  // The lists go as well, because the card itself asks for them to be removed before the switch
  // can be off.
  full.lists.clear();
  loaded(full);
  frame();
  EXPECT_FALSE(shows("Require encryption"));
  EXPECT_FALSE(shows("Add list"));
  EXPECT_TRUE(shows("Off: each computer keeps its own servers for names on the internet. The "
                    "servers for all names are kept here, but not asked."));

  // Not an admin's view: no rename.
  state.session.this_device->role = proto::MemberRole::Member;
  // The settings stay loaded and the role alone has changed, so the missing button follows from
  // the role.
  frame();
  EXPECT_FALSE(shows("Rename"));
}

TEST_F(NamesTabTest, TheAddFormKeepsItsErrorInTheDialogAndTheNoteFollowsTheTypedName) {
  admin();
  proto::DnsSettings settings;
  settings.domain = "lab";
  loaded(settings);
  frame();
  ASSERT_TRUE(ui.click_text("Add name", [&] { draw(); }));
  frame();
  ASSERT_TRUE(tab.dialog);
  EXPECT_TRUE(shows("Add a name"));
  // With no name typed yet, the note uses "wiki" as its example.
  EXPECT_TRUE(shows("Computers find it as wiki.lab.quorvel"));
  // Writes straight into the dialog's form, as the input field would. The note is made anew in
  // each frame, so the next one must show the change.
  std::get<NamesForm>(*tab.dialog).name = "files";
  frame();
  EXPECT_TRUE(shows("Computers find it as files.lab.quorvel"));
  // A name with a dot counts as whole and gets no ending, unlike "files" before it.
  std::get<NamesForm>(*tab.dialog).name = "files.example.com";
  frame();
  EXPECT_TRUE(shows("Computers find it as files.example.com"));
  // No machine chosen: the form's line, nothing started.
  const auto confirm_button = ui.find_texts("Add name");
  ASSERT_FALSE(confirm_button.empty());
  // The card behind the dialog has an "Add name" button too. The dialog is drawn after it, so the
  // last match is the button that confirms. The matches are a copy, which the frames drawn by the
  // click do not touch.
  const testing::DrawnText& button = confirm_button.back();
  ui.click(ImVec2((button.min.x + button.max.x) / 2, (button.min.y + button.max.y) / 2),
           [&] { draw(); });
  frame();
  // The field keeps the text as the check gave it; the capital and the full stop are added when it
  // is drawn.
  EXPECT_EQ(tab.form_error, std::string("choose a machine"));
  EXPECT_TRUE(shows("Choose a machine."));
  EXPECT_FALSE(tab.change);
  EXPECT_TRUE(toast_texts().empty());
  ASSERT_TRUE(ui.click_text("Cancel", [&] { draw(); }));
  frame();
  EXPECT_FALSE(tab.dialog);
  // Cancel has to clear the error with the dialog, or the next one would open with it.
  EXPECT_FALSE(tab.form_error);
}

} // namespace
} // namespace quorvel::desktop::names_tab_test
