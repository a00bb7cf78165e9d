/*
 * Tests the open-a-port form from its typed texts to the pressed button. The check turns the four
 * texts and the list of machine choices into either one problem or an entry to save, and the
 * drawing function takes that result and reports which buttons were used. The choices themselves
 * are tested from devices, grants and saved hosts. The drawing tests compute the check before each
 * draw, because the form shows the problem it is handed, and then look for painted texts in a
 * headless UI.
 */
#include "quorvel/desktop/ports/open_port_form.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop::ports {
namespace {

using testing::HeadlessUi;

// All bytes are equal, so an id prints as one pair of hex digits repeated, and different arguments
// give different ids.
proto::EndpointId key_of(std::uint8_t byte) {
  proto::EndpointId::Array bytes{};
  bytes.fill(byte);
  return proto::EndpointId(bytes);
}

const proto::EndpointId WEB = key_of(0x11);
const proto::EndpointId BARE = key_of(0x22);
const proto::EndpointId NAS = key_of(0x33);

// A machine whose rules allow 8000-8100, one without rules, and a saved host.
std::vector<PortChoice> three_choices() {
  // "bare" has an empty range list, which allows no port, while the saved host has the full range
  // and so passes every valid port.
  return {
      {"web-1", WEB, {{8000, 8100}}},
      {"bare", BARE, {}},
      {"nas", NAS, {{1, 65535}}},
  };
}

std::string problem_of(const OpenPortCheck& check) {
  // The check holds either a problem or a SavedPort. For the latter get_if gives null, which
  // becomes the empty text that the tables use for a passing form.
  const auto* problem = std::get_if<PortProblem>(&check);
  return problem != nullptr ? problem->text : "";
}

TEST(OpenPortFormCheck, TheFirstProblemOfTheFormIsTheResult) {
  struct Case {
    const char* name;
    // The four texts are the machine's id, the host behind it, the port on the machine and the
    // wished port on this computer, just as typed.
    OpenPortForm form;
    const char* problem; // empty: the check holds a port
  };
  const std::string web = WEB.to_string();
  const std::string nas = NAS.to_string();
  // The port is judged before the host, the host before the rules and the rules before the local
  // port. With {web, "", "5432", "x"} both the rules and the local port fail, and since 5432 lies
  // outside 8000-8100 the rule's text is the result. Ranges include their ends, so 8100 passes,
  // and a local port of blanks counts as none.
  const Case cases[] = {
      {"no machine chosen", {"", "", "80", ""}, "Choose a machine"},
      {"a machine text that names none", {"11", "", "80", ""}, "Choose a machine"},
      {"an upper-case id is no choice's",
       {nas.substr(0, 62) + "3F", "", "80", ""},
       "Choose a machine"},
      {"an empty port", {nas, "", "", ""}, "Enter a port"},
      {"a port of spaces", {nas, "", "  \t", ""}, "Enter a port"},
      {"a negative port", {nas, "", "-80", ""}, "A port is a number from 1 to 65535"},
      {"port 0", {nas, "", "0", ""}, "A port is a number from 1 to 65535"},
      {"port 65536", {nas, "", "65536", ""}, "A port is a number from 1 to 65535"},
      {"a letter in the port", {nas, "", "8o", ""}, "A port is a number from 1 to 65535"},
      {"a plus alone", {nas, "", "+", ""}, "A port is a number from 1 to 65535"},
      {"a blank inside the port", {nas, "", "80 80", ""}, "A port is a number from 1 to 65535"},
      {"a port outside the rules",
       {web, "", "5432", ""},
       "No rule lets you use port 5432 of web-1"},
      {"a port on the rules' edge", {web, "", "8100", ""}, ""},
      {"a saved host takes any port", {nas, "", "5432", ""}, ""},
      {"a host behind the machine skips the rules", {web, "db.internal", "5432", ""}, ""},
      {"a host that reads as neither",
       {web, "10.1.1", "8080", ""},
       "10.1.1 is neither a name nor an address."},
      {"the port is checked before the host", {web, "10.1.1", "", ""}, "Enter a port"},
      {"the host is checked before the rules",
       {web, "10.1.1", "5432", ""},
       "10.1.1 is neither a name nor an address."},
      {"the rules are checked before the local port",
       {web, "", "5432", "x"},
       "No rule lets you use port 5432 of web-1"},
      {"a local port that is no number",
       {nas, "", "80", "80a"},
       "A port is a number from 1 to 65535"},
      {"local port 0", {nas, "", "80", "0"}, "A port is a number from 1 to 65535"},
      {"a local port of spaces is no wish", {nas, "", "80", "   "}, ""},
  };
  const std::vector<PortChoice> choices = three_choices();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problem_of(check_open_port_form(c.form, choices)), c.problem);
  }
}

TEST(OpenPortFormCheck, APassingFormGivesTheEntryToSaveInItsNormalForm) {
  const std::vector<PortChoice> choices = three_choices();
  // The blanks go, " +80 " becomes 80 and a host of spaces becomes no host. The name "nas" is
  // taken from the matching choice, since the form itself holds only the id. Nothing has listened
  // yet, so there is no last port.
  EXPECT_EQ(check_open_port_form({NAS.to_string(), "  ", " +80 ", " 15432 "}, choices),
            OpenPortCheck(SavedPort{.machine = "nas",
                                    .endpoint = NAS.to_string(),
                                    .host = std::nullopt,
                                    .port = 80,
                                    .local = 15432,
                                    .last = std::nullopt,
                                    .on = true}));
  // The host loses its blanks and brackets and becomes lower case. Port 5432 is outside the ranges
  // of web-1, but with a host set the rules are not asked.
  const OpenPortCheck behind =
      check_open_port_form({WEB.to_string(), " [DB.Internal] ", "5432", ""}, choices);
  // Stops the test here on a problem, because std::get would throw on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<SavedPort>(behind));
  EXPECT_EQ(std::get<SavedPort>(behind).host, "db.internal");
  // An empty local port is stored as no wish, not as port 0.
  EXPECT_EQ(std::get<SavedPort>(behind).local, std::nullopt);
}

TEST(OpenPortChoices, AreTheNetworksMachinesWithTheirJoinedRangesThenTheSavedHosts) {
  auto device = [](std::uint8_t byte, std::string name, proto::DeviceKind kind,
                   proto::DeviceStatus status) {
    proto::Device d;
    d.id = key_of(byte);
    d.name = std::move(name);
    d.kind = kind;
    d.status = status;
    return d;
  };
  // One device for each reason to be kept or dropped: the client and the pending agent are left
  // out, while an expired agent stays in the list.
  const std::vector<proto::Device> devices = {
      device(1, "web-1", proto::DeviceKind::Agent, proto::DeviceStatus::Active),
      device(2, "laptop", proto::DeviceKind::Client, proto::DeviceStatus::Active),
      device(3, "waiting", proto::DeviceKind::Agent, proto::DeviceStatus::Pending),
      device(4, "old", proto::DeviceKind::Agent, proto::DeviceStatus::Expired),
  };
  // web-1 appears in two grants, whose ranges have to be joined: 8050-8100 and 8000-8060 overlap
  // and become 8000-8100, and 22 is sorted before them. The grant for the pending device 3 must
  // not bring it into the list.
  const std::vector<proto::PortGrant> grants = {
      {key_of(1), {{8050, 8100}}},
      {key_of(3), {{22, 22}}},
      {key_of(1), {{8000, 8060}, {22, 22}}},
  };
  const std::vector<MachineRecord> saved = {{key_of(9), "nas"}};

  // "old" has no grant and is listed with no ranges. The saved host comes after the devices and
  // gets 1-65535 without any grant.
  EXPECT_EQ(open_port_choices(devices, std::span<const proto::PortGrant>(grants), saved),
            (std::vector<PortChoice>{{"web-1", key_of(1), {{22, 22}, {8000, 8100}}},
                                     {"old", key_of(4), {}},
                                     {"nas", key_of(9), {{1, 65535}}}}));
  // Before the control plane said which ports this device may use, no machine has any.
  EXPECT_EQ(open_port_choices(devices, std::nullopt, {}),
            (std::vector<PortChoice>{{"web-1", key_of(1), {}}, {"old", key_of(4), {}}}));
}

// Every text of the frame in painting order, joined by blanks: a wrapped note reads whole.
std::string painted(const HeadlessUi& ui) {
  std::string all;
  for (const testing::DrawnText& text : ui.texts()) {
    all += text.text;
    all += ' ';
  }
  return all;
}

bool painted_has(const HeadlessUi& ui, const std::string& text) {
  // The search runs over the joined text, so a match may span several painted pieces or sit inside
  // a longer one. A text expected to be absent must therefore not be part of any other note in
  // that case.
  return painted(ui).find(text) != std::string::npos;
}

TEST(OpenPortFormNotes, SayWhatTheChosenMachineAndTheHostAllow) {
  struct Case {
    const char* name;
    std::vector<PortChoice> choices;
    OpenPortForm form;
    // The first flag says whether the control plane has told which ports may be used, the second
    // whether this device may add a rule.
    PortFormRights rights;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const std::string one = WEB.to_string();
  // Only the start of the note that lists the ranges. With 1-65535 there is nothing to narrow
  // down, so this must not be painted at all.
  const std::string every_port_note = "You may use";
  const std::string not_said = "The control plane has not said yet which ports you may use. If "
                               "this stays, it needs an update.";
  // With an empty range list the rights choose the note: not told yet, add a rule on the Access
  // page, or ask an admin. Without any choices a single sentence replaces the fields and buttons.
  // An id that matches no choice still shows the fields, but neither a note about rules nor quick
  // picks.
  const Case cases[] = {
      {"no machines",
       {},
       {},
       {},
       {"There is no machine to choose yet."},
       {"Machine", "Host behind the machine", "Open", "Cancel"}},
      {"every port",
       {{"web-1", WEB, {{1, 65535}}}},
       {one, "", "", ""},
       {true, false},
       {"Machine", "80 Web", "Every program on this computer can use the port while it is open."},
       {every_port_note}},
      {"some ports",
       {{"web-1", WEB, {{22, 22}, {80, 80}, {8000, 8100}}}},
       {one, "", "", ""},
       {true, false},
       {"You may use: 22, 80, 8000-8100", "22 SSH"},
       {}},
      {"the control plane has not said",
       {{"web-1", WEB, {}}},
       {one, "", "", ""},
       {false, true},
       {not_said, "Go to Access"},
       {}},
      {"no rule, and this device may add one",
       {{"web-1", WEB, {}}},
       {one, "", "", ""},
       {true, true},
       {"No rule lets you use ports of web-1. Add one on the Access page.", "Go to Access"},
       {}},
      {"no rule, and only an admin may add one",
       {{"web-1", WEB, {}}},
       {one, "", "", ""},
       {true, false},
       {"No rule lets you use ports of web-1. Ask an admin for one."},
       {"Go to Access"}},
      {"a host of spaces is no host",
       {{"web-1", WEB, {{1, 65535}}}},
       {one, "   ", "", ""},
       {true, false},
       {"80 Web"},
       {"A name or an address in the machine's own network"}},
      {"a host hides the quick picks",
       {{"web-1", WEB, {{1, 65535}}}},
       {one, "db.internal", "", ""},
       {true, false},
       {"A name or an address in the machine's own network, such as db.internal. The machine "
        "looks the name up each time, and a rule for that address and port must let you use it."},
       {"80 Web"}},
      {"a machine text that names none",
       {{"web-1", WEB, {}}},
       {BARE.to_string(), "", "", ""},
       {true, true},
       {"Machine", "Port on this computer"},
       {"No rule lets you use", "Go to Access", "80 Web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    // A copy, because the cases are const and the drawn fields write what is typed back into the
    // form.
    OpenPortForm form = c.form;
    const OpenPortCheck check = check_open_port_form(form, c.choices);
    // The returned flags are dropped, as nothing is pressed in this single frame.
    ui.frame([&] { (void)show_open_port_form(460, form, c.choices, check, c.rights); });
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(painted_has(ui, text)) << text << " in " << painted(ui);
    }
    for (const std::string& text : c.not_shown) {
      EXPECT_FALSE(painted_has(ui, text)) << text << " in " << painted(ui);
    }
  }
}

TEST(OpenPortFormNotes, WhyNoPortMayBeUsedIsAmber) {
  HeadlessUi ui;
  const std::vector<PortChoice> choices = {{"web-1", WEB, {}}};
  OpenPortForm form{WEB.to_string(), "", "", ""};
  const OpenPortCheck check = check_open_port_form(form, choices);
  ui.frame([&] { (void)show_open_port_form(460, form, choices, check, {true, false}); });
  const auto note = ui.find_text("No rule lets you use ports of web-1. Ask an admin for one.");
  // The note has to be there before its colour is read through the optional.
  ASSERT_TRUE(note);
  EXPECT_EQ(note->colour, kit::AMBER);
}

// The form alone on the page, with what it reported over all frames.
struct FormOnPage {
  std::vector<PortChoice> choices = three_choices();
  OpenPortForm form;
  PortFormRights rights{true, true};
  OpenPortFormFlags seen;

  void draw() {
    // The check is made from the form as the last frame left it, so a text typed while drawing is
    // judged in the next frame.
    const OpenPortCheck check = check_open_port_form(form, choices);
    const OpenPortFormFlags flags = show_open_port_form(460, form, choices, check, rights);
    // Flags stay set once reported. A click or a key tap can run over several frames, and a later
    // frame without a press would otherwise wipe out the result.
    seen.open = seen.open || flags.open;
    seen.cancel = seen.cancel || flags.cancel;
    seen.go_to_access = seen.go_to_access || flags.go_to_access;
  }
};

ImVec2 middle_of(const testing::DrawnText& text) {
  // The centre of a label lies inside its button, whatever padding the button has around the text.
  return {(text.min.x + text.max.x) / 2, (text.min.y + text.max.y) / 2};
}

TEST(OpenPortFormButtons, OpenAndEnterConfirmOnlyAFormThatPasses) {
  struct Case {
    const char* name;
    OpenPortForm form;
    bool opens;
    const char* amber_problem; // shown under the buttons; empty: none
  };
  // The problem appears once a port is typed, even if the machine is what is missing; a blank port
  // is not complained about. For a failing form the expected flag is false, although Open is
  // painted and can be clicked.
  const Case cases[] = {
      {"a blank port shows no problem", {NAS.to_string(), "", "", ""}, false, ""},
      {"a port that is no number",
       {NAS.to_string(), "", "8o", ""},
       false,
       "A port is a number from 1 to 65535"},
      {"a port outside the rules",
       {WEB.to_string(), "", "5432", ""},
       false,
       "No rule lets you use port 5432 of web-1"},
      {"no machine chosen, a port typed", {"", "", "80", ""}, false, "Choose a machine"},
      {"a form that passes", {WEB.to_string(), "", "8080", ""}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways to confirm have to agree. Each run gets its own UI and page, so no flag or focus
    // is carried from the click to the key.
    for (const bool by_enter : {false, true}) {
      SCOPED_TRACE(by_enter ? "Enter" : "a click on Open");
      HeadlessUi ui;
      FormOnPage page{.form = c.form};
      const auto draw = [&] {
        page.draw();
      };
      // One frame must be painted first: texts and their positions are looked up in what was last
      // drawn.
      ui.frame(draw);
      if (*c.amber_problem != '\0') {
        // The last of its kind: "Choose a machine" is the picker's prompt too.
        const auto problems = ui.find_texts(c.amber_problem);
        ASSERT_FALSE(problems.empty()) << painted(ui);
        EXPECT_EQ(problems.back().colour, kit::AMBER);
      }
      if (by_enter) {
        ui.tap_key(ImGuiKey_Enter, draw);
      } else {
        const auto open = ui.find_text("Open");
        ASSERT_TRUE(open);
        ui.click(middle_of(*open), draw);
      }
      EXPECT_EQ(page.seen.open, c.opens);
      EXPECT_FALSE(page.seen.cancel);
    }
  }
}

TEST(OpenPortFormButtons, CancelAndGoToAccessSetTheirFlags) {
  for (const char* button : {"Cancel", "Go to Access"}) {
    SCOPED_TRACE(button);
    HeadlessUi ui;
    // "bare" has no ranges and the page's default rights allow adding a rule, which is the
    // combination that paints "Go to Access".
    FormOnPage page{.form = {BARE.to_string(), "", "", ""}};
    const auto draw = [&] {
      page.draw();
    };
    ui.frame(draw);
    const auto shown = ui.find_text(button);
    ASSERT_TRUE(shown) << painted(ui);
    ui.click(middle_of(*shown), draw);
    // Each button must set its own flag alone, so both flags are compared in both rounds.
    EXPECT_EQ(page.seen.cancel, std::string(button) == "Cancel");
    EXPECT_EQ(page.seen.go_to_access, std::string(button) == "Go to Access");
    EXPECT_FALSE(page.seen.open);
  }
}

TEST(OpenPortDialog, ShowsTheFormUnderItsTitleAndEscapeDismissesIt) {
  HeadlessUi ui;
  const std::vector<PortChoice> choices = three_choices();
  OpenPortForm form;
  bool dismissed = false;
  const auto draw = [&] {
    const OpenPortCheck check = check_open_port_form(form, choices);
    // The call stands on the left of ||, so the dialog is drawn in every frame. The other way
    // round, a dismissal once noted would skip the drawing.
    dismissed = show_open_port_dialog(form, choices, check, {true, true}).dismissed || dismissed;
  };
  // Two frames before looking, since ImGui can keep a new auto-sized window hidden during its
  // first frame while it measures the content.
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("Open a port"));
  EXPECT_TRUE(ui.find_text("Machine"));
  EXPECT_FALSE(dismissed);
  ui.tap_key(ImGuiKey_Escape, draw);
  EXPECT_TRUE(dismissed);
}

} // namespace
} // namespace quorvel::desktop::ports
