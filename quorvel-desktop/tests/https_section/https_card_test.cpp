// The HTTPS card drawn headless from loaded data, and the serve dialog's check: what each kind
// of viewer sees, which change each control leaves, the served list's badges, the check's order
// and the section's frame around them.

#include "quorvel/desktop/https_section/https_section.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::https_card_test {
namespace {

using testing::HeadlessUi;
using Action = mesh::HttpsAction;

// The check answers with either a request ready to send or one sentence for the user. With
// everything empty only the missing machine is named, so the order of the checks is part of the
// result.
TEST(ServeCheck, TheFirstFailureInTheDialogsOrderIsTheAnswer) {
  using Kind = ServeRequest::TargetKind;
  struct Case {
    std::string name;
    ServeDialog dialog;
    std::variant<ServeRequest, std::string> result;
  };
  // Target and name lose the spaces around them: " 3100 " becomes "3100", and a name of spaces
  // only becomes no name. Digits alone make a port, numbers with dots and a port an address.
  // Messages begin with a capital even when they quote input, so "bad host" comes back as "Bad
  // host".
  const std::vector<Case> cases = {
      {"no machine, no target", {"", "", "", std::nullopt}, std::string("Choose a machine")},
      {"no target", {"nas", "   ", "", std::nullopt}, std::string("Say where requests go")},
      {"a port, a name of spaces",
       {"nas", " 3100 ", "   ", std::nullopt},
       ServeRequest{"nas", std::nullopt, Kind::Port, "3100", std::nullopt}},
      {"an address with a port and a name",
       {"nas", "10.79.110.10:3100", " wiki ", std::nullopt},
       ServeRequest{"nas", "wiki", Kind::Address, "10.79.110.10:3100", std::nullopt}},
      {"a host header as typed",
       {"nas", "3100", "", "wiki.example"},
       ServeRequest{"nas", std::nullopt, Kind::Port, "3100", "wiki.example"}},
      {"a target by name",
       {"nas", "nas.lan:80", "", std::nullopt},
       std::string("Admins choose a port or an address; a name is for the machine\u2019s "
                   "administrator")},
      {"a name that is none",
       {"nas", "3100", "Wiki_1", std::nullopt},
       std::string("Wiki_1 is not a name.")},
      {"a host header that is none",
       {"nas", "3100", "", "bad host"},
       std::string("Bad host cannot be a Host header.")},
      {"port zero", {"nas", "0", "", std::nullopt}, std::string("Port 0 is no port.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_serve_dialog(c.dialog), c.result);
  }
  // The machine stays outside the Front, which carries only the name, the target and the Host
  // header.
  EXPECT_EQ(serve_action_of(ServeRequest{"nas", "wiki", Kind::Port, "3100", std::nullopt}),
            (Action{Action::Serve{"nas", proto::Front{"wiki", "3100", std::nullopt}}}));
}

// Keeps apart what admins chose and what the machine itself reported. A reported value of nullopt
// means that the machine has said nothing yet, which is not the same as a report with no fronts.
HttpsMachineServing machine(std::string name, std::vector<std::string> names,
                            std::vector<proto::Front> chosen,
                            std::optional<proto::Serving> reported) {
  return HttpsMachineServing{std::move(name), std::move(names), std::move(chosen),
                             std::move(reported), 0};
}

// A front without a name is served under the machine's own name.
proto::Front front(std::optional<std::string> name, std::string to,
                   std::optional<std::string> host = std::nullopt) {
  return proto::Front{std::move(name), std::move(to), std::move(host)};
}

TEST(HttpsCard, FrontRowsSayWhatEachMachineServesAndWhy) {
  // This reason gets special treatment: it makes a front wait in amber, while another reason such
  // as "connection refused" makes it fail in red. The wording therefore has to match what the rows
  // look for.
  const std::string admins_on = "admins may not choose: run `quorveld https admins on` here";
  const HttpsMachineServing nas =
      machine("nas", {"nas.office.quorvel", "wiki.office.quorvel"},
              {front("wiki", "3100"), front("grafana", "3000")},
              proto::Serving{true,
                             {{front(std::nullopt, "8080", "intra"), false, std::nullopt},
                              {front("wiki", "3100"), true, admins_on},
                              {front("files", "9000"), true, "connection refused"}},
                             std::nullopt});
  const std::vector<HttpsFrontRow> rows = https_front_rows(nas);
  // Three fronts are reported and two chosen, but wiki is in both and gets one row: 3 + 1 = 4.
  ASSERT_EQ(rows.size(), 4u);
  // Reported first, in the machine's order; the own name is the first DNS name.
  EXPECT_EQ(rows[0].line, "https://nas.office.quorvel \u2192 8080");
  EXPECT_EQ(rows[0].host, std::optional<std::string>("Host: intra"));
  EXPECT_EQ(rows[0].badge, "Serving");
  EXPECT_EQ(rows[0].colour, kit::GREEN);
  EXPECT_EQ(rows[0].hover, "It answers.");
  // The own-name front was reported as not chosen by admins; the flag is carried into the row.
  EXPECT_FALSE(rows[0].by_admins);
  EXPECT_EQ(rows[1].badge, "Waits for its administrator");
  EXPECT_EQ(rows[1].colour, kit::AMBER);
  EXPECT_EQ(rows[1].hover, admins_on);
  EXPECT_EQ(rows[2].badge, "Not working");
  EXPECT_EQ(rows[2].colour, kit::RED);
  // Then what admins chose and the machine does not report.
  EXPECT_EQ(rows[3].line, "https://grafana \u2192 3000");
  // grafana was chosen but not reported, and none of the machine's DNS names belongs to it, so the
  // line shows the bare name.
  EXPECT_EQ(rows[3].badge, "Not served yet");
  EXPECT_EQ(rows[3].hover, "The machine has not said that it serves it.");
  EXPECT_TRUE(rows[3].by_admins);

  // A machine problem turns a working front into "Set up"; a machine without names serves
  // under "its own name".
  const HttpsMachineServing pi = machine(
      "pi", {}, {},
      proto::Serving{true, {{front(std::nullopt, "80"), true, std::nullopt}}, "nothing listens"});
  const std::vector<HttpsFrontRow> pi_rows = https_front_rows(pi);
  ASSERT_EQ(pi_rows.size(), 1u);
  EXPECT_EQ(pi_rows[0].line, "https://its own name \u2192 80");
  EXPECT_EQ(pi_rows[0].badge, "Set up");
  EXPECT_EQ(pi_rows[0].hover, "Set up, but nothing answers: nothing listens");
  // The number is milliseconds and falls exactly on midnight UTC, so a conversion in a local time
  // west of it would give the day before.
  EXPECT_EQ(utc_calendar_date(1798761600000), "2027-01-01");
}

// Draws the card from plain data. The card changes nothing by itself: a press leaves an Action in
// pending or opens serve, and the tests read those two.
struct HttpsCardFrame : ::testing::Test {
  HeadlessUi ui{ImVec2(1000, 1200)};
  HttpsSection data;
  bool admin = true;
  bool busy = false;
  std::optional<ServeDialog> serve;
  std::optional<Action> pending;

  HttpsCardFrame() {
    data.on = true;
    data.authorities = {{"ada-laptop", 1798761600000}};
    data.serving = {
        machine("nas", {"nas.office.quorvel"}, {front("wiki", "3100")},
                proto::Serving{true, {{front("wiki", "3100"), true, std::nullopt}}, std::nullopt})};
  }
  // The view is put together anew in each frame, so a test changes data, admin or busy and the
  // next frame shows it.
  void draw() { show_https_card_content(HttpsCardView{data, admin, busy}, serve, pending); }
  void frame() {
    // Drawn twice, so that what is read afterwards comes from a settled layout.
    ui.frame([&] { draw(); });
    ui.frame([&] { draw(); });
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
  std::optional<Action> click(const std::string& text) {
    // Emptied first, so that the action returned can only come from this click and not from an
    // earlier one.
    pending.reset();
    EXPECT_TRUE(ui.click_text(text, [&] { draw(); })) << text;
    return pending;
  }
};

TEST_F(HttpsCardFrame, AMemberSeesOffOnlyAndAnAdminTheWholeCard) {
  admin = false;
  data.on = false;
  frame();
  EXPECT_TRUE(shows("Off: an admin turns it on here."));
  // The count matters as much as the text: a member sees this one line and nothing else while
  // HTTPS is off.
  EXPECT_EQ(ui.texts().size(), 1u);

  data.on = true;
  frame();
  EXPECT_TRUE(shows("Authority of ada-laptop, until 2027-01-01"));
  EXPECT_FALSE(shows("Served over HTTPS")) << "the served list is an admin's";
  EXPECT_FALSE(shows("HTTPS for machines"));

  admin = true;
  frame();
  EXPECT_TRUE(shows("HTTPS for machines"));
  EXPECT_TRUE(shows("Served over HTTPS"));
  EXPECT_TRUE(shows("https://wiki \u2192 3100"));
  // The switch asks for the opposite of what is shown: data.on is true, so the press leaves
  // On{false}.
  EXPECT_EQ(click("HTTPS for machines"), (Action{Action::On{false}}));
  EXPECT_EQ(click("Start over"), (Action{Action::StartOver{}}));
  EXPECT_EQ(click("Stop"), (Action{Action::Stop{"nas", "wiki"}}));
  pending.reset();
  // Not done through click(), because this button opens the dialog in serve instead of leaving an
  // action.
  ASSERT_TRUE(ui.click_text("Serve over HTTPS\u2026", [&] { draw(); }));
  ASSERT_TRUE(serve.has_value());
  // The dialog opens with the machine already chosen, here the one in the data, and with the
  // target left for the user.
  EXPECT_EQ(serve->machine, "nas");
  EXPECT_TRUE(serve->target.empty());
}

TEST_F(HttpsCardFrame, TheTrustRowAndTheStaleAuthoritiesLeaveTheirChanges) {
  struct Case {
    std::string name;
    bool trusted_here;
    bool service_trusts;
    bool service_missing;
    std::string badge;
    std::optional<std::pair<std::string, Action>> button;
  };
  // The three flags lead to four states. A button appears only where this card can change
  // something: not when the root store already trusts the authorities, and not when the service is
  // missing.
  const std::vector<Case> cases = {
      {"not trusted", false, false, false, "This computer does not trust them",
       std::pair{std::string("Trust on this computer"), Action{Action::TrustHere{true}}}},
      {"in the root store", true, false, false, "This computer trusts them", std::nullopt},
      {"kept by the service", false, true, false, "Trusted while the private network is on",
       std::pair{std::string("Stop trusting"), Action{Action::TrustHere{false}}}},
      {"no service", false, false, true, "The network service here does not run or needs an update",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three flags are set in each round, so nothing of the case before remains.
    data.trusted_here = c.trusted_here;
    data.service_trusts = c.service_trusts;
    data.service_missing = c.service_missing;
    frame();
    EXPECT_TRUE(shows(c.badge));
    // Both buttons are looked for in each case, not only the expected one. The comparison is by
    // the case's name, so a renamed case needs the same change here.
    EXPECT_EQ(shows("Trust on this computer"), c.name == "not trusted");
    EXPECT_EQ(shows("Stop trusting"), c.name == "kept by the service");
    if (c.button) {
      EXPECT_EQ(click(c.button->first), c.button->second);
    }
  }
  // Removing what the network removed trusts again: the service keeps only what the rules list.
  data.stale_here = 2;
  frame();
  EXPECT_TRUE(shows("This computer still trusts 2 authorities that the network removed"));
  EXPECT_EQ(click("Remove them"), (Action{Action::TrustHere{true}}));
}

TEST_F(HttpsCardFrame, WhileAChangeRunsNoControlLeavesAChange) {
  // One stale authority, so that the offer to remove it belongs to the card as well.
  data.stale_here = 1;
  busy = true;
  frame();
  for (const std::string control :
       {"Stop", "Serve over HTTPS\u2026", "Start over", "Trust on this computer", "Remove them",
        "HTTPS for machines"}) {
    SCOPED_TRACE(control);
    pending.reset();
    // The outcome is judged by what the click leaves: pending must stay empty, and after the loop
    // serve too.
    ui.click_text(control, [&] { draw(); });
    EXPECT_FALSE(pending.has_value());
  }
  EXPECT_FALSE(serve.has_value());
}

// Stands in for a change over the network and ends with the given result as soon as it runs. The
// parameter is taken by value, so it lives in the coroutine until then.
boost::asio::awaitable<base::Result<std::string>> ending(base::Result<std::string> result) {
  co_return result;
}

struct HttpsSectionFrame : ::testing::Test {
  base::testing::TempFolder folder;
  // Declared before state and section, and so destroyed after them: both can hold its executor or
  // an action started on it.
  boost::asio::io_context io;
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  HttpsSectionState section;
  HeadlessUi ui{ImVec2(1000, 1200)};

  // Gives the state an executor that runs only when a test calls io.run, so outcomes arrive at a
  // known point.
  HttpsSectionFrame() { state.runtime = io.get_executor(); }
  PageContext context() { return PageContext{state, shown, saved, {}}; }
  void draw() {
    PageContext page = context();
    show_https_section(section, page, "office");
  }
  void frame() {
    ui.frame([&] { draw(); });
    ui.frame([&] { draw(); });
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
};

TEST_F(HttpsSectionFrame, OutcomesAreTakenAndAPressWithoutTheControlPlaneSaysSo) {
  HttpsSection data;
  data.on = false;
  // Sets the loaded data directly, so the section can be drawn without a control plane to ask.
  section.data.set_value(data);
  frame();
  EXPECT_TRUE(shows("HTTPS"));
  EXPECT_TRUE(shows("Web pages on the network\u2019s machines at https://<machine>.office.quorvel, "
                    "with certificates that every device trusts for this domain only."));
  EXPECT_TRUE(shows("Off: an admin turns it on here."));

  // The action ends inside io.run, and take_https_outcome then picks up its result. The restart is
  // needed because run leaves the io_context stopped, and the second action below would not start.
  section.change = start_action(io.get_executor(),
                                ending(std::string("HTTPS is on: machines get certificates "
                                                   "within minutes")),
                                [] {});
  io.run();
  io.restart();
  take_https_outcome(section, state.toasts);
  EXPECT_FALSE(section.change.has_value());
  EXPECT_TRUE(section.data.due()) << "a success loads the data again";
  ASSERT_EQ(state.toasts.shown().size(), 1u);
  EXPECT_EQ(state.toasts.shown()[0].colour, kit::GREEN);

  section.change = start_action(
      io.get_executor(),
      ending(base::Error("https is off in this network", base::ErrorKind::Unsupported)), [] {});
  io.run();
  io.restart();
  take_https_outcome(section, state.toasts);
  ASSERT_EQ(state.toasts.shown().size(), 2u);
  // The error's text is made into a sentence for the toast, with a capital at the start and a full
  // stop at the end.
  EXPECT_EQ(state.toasts.shown()[1].text, "Https is off in this network.");
  EXPECT_EQ(state.toasts.shown()[1].colour, kit::RED);

  // No control plane known: the change is not started, and a red toast says why.
  start_https_change(section, state, std::nullopt, Action{Action::On{true}});
  EXPECT_FALSE(section.change.has_value());
  // Toasts pile up through the test: one for the success, one for the error and now a third, hence
  // index 2.
  ASSERT_EQ(state.toasts.shown().size(), 3u);
  EXPECT_EQ(state.toasts.shown()[2].text,
            "The control plane is not known yet; try again in a moment.");
}

TEST_F(HttpsSectionFrame, TheServeDialogChecksFirstAndEmptiesTheNameForAnotherMachine) {
  // One machine for each hint: nas has reported nothing, and pi has reported that admins may not
  // choose.
  const std::vector<HttpsMachineServing> machines = {
      machine("nas", {"nas.office.quorvel", "wiki.office.quorvel"}, {}, std::nullopt),
      machine("pi", {"pi.office.quorvel"}, {}, proto::Serving{false, {}, std::nullopt})};
  ServeDialog dialog{"nas", "", "wiki.office.quorvel", std::nullopt};
  ServeDialogFlags flags;
  // The check runs again in each frame, so its answer fits what the dialog holds at that moment.
  const auto body = [&] {
    serve_dialog_body(dialog, machines, check_serve_dialog(dialog), false, flags);
  };
  ui.frame(body);
  ui.frame(body);
  EXPECT_TRUE(shows("This machine has not said whether admins may choose. It follows once its "
                    "administrator runs `quorveld https admins on` on it."));
  // The first click opens the choice of machines at its present value, the second picks the other
  // one.
  ASSERT_TRUE(ui.click_text("nas", body));
  ASSERT_TRUE(ui.click_text("pi", body));
  EXPECT_EQ(dialog.machine, "pi");
  EXPECT_TRUE(dialog.name.empty()) << "another machine's names are not this one's";
  // One more frame, as the hint for pi is drawn only after the choice has been taken.
  ui.frame(body);
  EXPECT_TRUE(shows("pi\u2019s administrator has not let admins choose yet: `quorveld https "
                    "admins on` on the machine. Until then this waits."));
  // The machine's own name leads the list, and a machine that is not there gives no choices
  // instead of an error.
  EXPECT_EQ(collect_name_choices(machines, "nas").size(), 3u);
  EXPECT_EQ(collect_name_choices(machines, "nas")[0].label, "nas (its own name)");
  EXPECT_TRUE(collect_name_choices(machines, "gone").empty());
}

} // namespace
} // namespace quorvel::desktop::https_card_test
