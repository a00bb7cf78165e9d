// The accounts for commands on the Machines page: what "Use", "Add account", "Give" and
// "Change" ask for from what was typed, the lines and badges the section draws, and that a
// typed password leaves nothing behind once an action takes it or Cancel drops it.

#include "quorvel/desktop/run_as/run_as_section.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <imgui_internal.h>

#include <expected>
#include <string>
#include <vector>

namespace quorvel::desktop::run_as_section_test {
namespace {

using proto::AccountSetting;
using proto::RunAsEdit;
using proto::RunAsScope;
using testing::HeadlessUi;

// Only the first byte differs between ids, so the tests can name machines by small numbers.
crypto::EndpointId endpoint(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

proto::Device machine(std::uint8_t n, std::string name, std::string os,
                      std::vector<std::string> tags = {}) {
  proto::Device device;
  device.id = endpoint(n);
  device.name = std::move(name);
  device.kind = proto::DeviceKind::Agent;
  device.info.os = std::move(os);
  device.tags = std::move(tags);
  return device;
}

// Starts from a Windows machine and changes only the kind, so a test that leaves it out shows that
// the kind decides and not the system.
proto::Device laptop(std::uint8_t n, std::string name) {
  proto::Device device = machine(n, std::move(name), "windows");
  device.kind = proto::DeviceKind::Client;
  return device;
}

proto::RunAsAccount password_account(std::string name, std::string account, std::uint32_t version) {
  return {std::move(name), {AccountSetting::Password{std::move(account)}}, version};
}

// No `programs` means every program, and no `account` means the agent's own account.
proto::RunAsUse use_of(RunAsScope scope, std::vector<std::string> programs,
                       std::optional<std::string> account) {
  return {std::move(scope), std::move(programs), std::move(account)};
}

RunAsScope all() {
  return {RunAsScope::All{}};
}

// What a check gives, compared as its message.
template <class T> std::expected<T, std::string> outcome(base::Result<T> result) {
  return base::testing::outcome_of(std::move(result));
}

TEST(RunAsChecks, TheScopeOfANewUse) {
  // The names are picked to clash with the words of a scope: \"all-box\" begins with \"all\", and
  // \"ada-pc\" is a person's device, which a scope cannot name.
  const std::vector<proto::Device> devices = {machine(1, "nas", "windows"), laptop(2, "ada-pc"),
                                              machine(3, "all-box", "linux")};
  struct Case {
    std::string_view text;
    std::expected<RunAsScope, std::string> want;
  };
  // Spaces around the text are dropped, and \"windows\" means the same as \"all\". Machine names
  // match in any letter case, while the two words do not. A text of spaces only gets the sentence
  // that explains the choices.
  const Case cases[] = {
      {"all", all()},
      {" windows ", all()},
      {"tag:sql", RunAsScope{RunAsScope::Tag{"sql"}}},
      {"tag:", RunAsScope{RunAsScope::Tag{""}}},
      {"NAS", RunAsScope{RunAsScope::Machine{endpoint(1)}}},
      {"ALL-BOX", RunAsScope{RunAsScope::Machine{endpoint(3)}}},
      // Only the small-letter words mean every machine; "All" is a machine's name.
      {"All", std::unexpected("there is no machine All")},
      {"ada-pc", std::unexpected("there is no machine ada-pc")},
      {"  ", std::unexpected("say where: all, tag:<tag> or a machine")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(parse_run_as_scope(c.text, devices)), c.want);
  }
}

TEST(RunAsChecks, UseStopsAtTheFirstFailureInTheRowsOrder) {
  const std::vector<proto::Device> devices = {machine(1, "nas", "windows")};
  struct Case {
    std::string_view what;
    std::string_view account;
    std::string_view scope;
    std::string_view programs;
    std::expected<RunAsEdit, std::string> want;
  };
  // The account is judged first, then the scope, then the programs, and only the first problem is
  // reported. Program names are normalised: \"SSMS.exe, sqlcmd\" loses \".exe\", turns to small
  // letters and is sorted into sqlcmd, ssms. For the same reason \".exe\" leaves an empty name,
  // which the last message quotes.
  const Case cases[] = {
      {"the agent's own account for every program", "own", "all", "",
       RunAsEdit{RunAsEdit::Use{all(), {}, proto::RunAsChoice(std::optional<std::string>())}}},
      {"a named account for programs of one machine", "sql", "nas", "SSMS.exe, sqlcmd",
       RunAsEdit{RunAsEdit::Use{RunAsScope{RunAsScope::Machine{endpoint(1)}},
                                {"sqlcmd", "ssms"},
                                proto::RunAsChoice(std::optional<std::string>("sql"))}}},
      {"no account chosen, before the empty scope", "", "", "",
       std::unexpected("choose an account")},
      {"no scope, before the bad programs", "sql", "", ".exe",
       std::unexpected("say where: all, tag:<tag> or a machine")},
      {"the programs' own sentence", "sql", "all", ".exe",
       std::unexpected(R"("" is not a program's name, such as sqlcmd or powershell)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(run_as_use_change(c.account, c.scope, c.programs, devices)), c.want);
  }
}

// A `RunAsStart` as plain values: its changes and the password's account, text and flag.
struct StartValues {
  std::vector<RunAsEdit> changes;
  std::optional<std::tuple<std::string, std::string, bool>> password;
  friend bool operator==(const StartValues&, const StartValues&) = default;
};
// Turns a start into something that can be compared and printed in one step. A failure becomes its
// message, so a case can expect either values or a sentence.
std::expected<StartValues, std::string> values_of(base::Result<RunAsStart> start) {
  if (!start) {
    return std::unexpected(start.error().message());
  }
  StartValues values{start->changes, std::nullopt};
  if (start->password) {
    values.password =
        std::tuple{start->password->account, start->password->password, start->password->give};
  }
  return values;
}

TEST(RunAsChecks, NewAccountsAndPasswordsAskForWhatTheyChecked) {
  // 256 bytes is the longest password accepted. The next case adds one byte to reach 257.
  const std::string longest(256, 'p');
  struct Case {
    std::string_view what;
    base::Result<RunAsStart> got;
    std::expected<StartValues, std::string> want;
  };
  // The flag at the end of the tuple is true only for Give, which hands out the password for the
  // version that exists and so asks for no change. Change first asks for a new version. A new
  // account stores its setting and sends its password, if it has one, with the flag off. Names and
  // accounts are trimmed.
  Case cases[] = {
      {"an account without a password", new_account_start(" backup ", " .\\backup ", false, ""),
       StartValues{{{RunAsEdit::Account{"backup",
                                        AccountSetting{AccountSetting::NoPassword{".\\backup"}}}}},
                   std::nullopt}},
      {"an account with the longest password",
       new_account_start("sql", "CORP\\sql-svc", true, longest),
       StartValues{
           {{RunAsEdit::Account{"sql", AccountSetting{AccountSetting::Password{"CORP\\sql-svc"}}}}},
           std::tuple{"sql", longest, false}}},
      {"a password of 257 bytes", new_account_start("sql", "CORP\\sql-svc", true, longest + "p"),
       std::unexpected("type the password: 1 to 256 characters")},
      {"129 characters of two bytes",
       new_account_start("sql", "CORP\\sql", true,
                         [] {
                           std::string text;
                           for (int i = 0; i < 129; ++i) {
                             // The character takes two bytes in UTF-8, so 129 of them make 258
                             // bytes. That is over the limit although the count of characters is
                             // below it, which shows that bytes are counted.
                             text += "\u00e9";
                           }
                           return text;
                         }()),
       std::unexpected("type the password: 1 to 256 characters")},
      {"no password typed", new_account_start("sql", "CORP\\sql", true, ""),
       std::unexpected("type the password: 1 to 256 characters")},
      {"the account is judged before the password",
       new_account_start("gmsa", "CORP\\gmsa$", true, ""),
       std::unexpected("CORP\\gmsa$ needs no password: Windows has it")},
      {"give: the current version, no change",
       password_start({"sql", PasswordDialogMode::Give}, "pw"),
       StartValues{{}, std::tuple{"sql", "pw", true}}},
      {"change: a new version first", password_start({"sql", PasswordDialogMode::Change}, "pw"),
       StartValues{{{RunAsEdit::NewPassword{"sql"}}}, std::tuple{"sql", "pw", false}}},
      {"give without a password", password_start({"sql", PasswordDialogMode::Give}, ""),
       std::unexpected("type the password: 1 to 256 characters")},
  };
  // The loop variable is not const because each `got` is moved out, so a case can be used only
  // once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(values_of(std::move(c.got)), c.want);
  }
}

TEST(RunAsChecks, UseLinesNameTheScopeTheProgramsAndTheAccount) {
  const std::vector<proto::Device> devices = {machine(1, "nas", "windows")};
  struct Case {
    proto::RunAsUse use;
    std::string_view want;
  };
  // A scope stores a machine's id, and the line looks its name up in `devices`. Id 9 is not in the
  // list, so the line says that the machine is gone and does not fail.
  const Case cases[] = {
      {use_of(all(), {}, "sql"), "all Windows machines: everything as sql"},
      {use_of(RunAsScope{RunAsScope::Tag{"db"}}, {"sqlcmd", "ssms"}, std::nullopt),
       "tag:db: sqlcmd, ssms as the agent's own account"},
      {use_of(RunAsScope{RunAsScope::Machine{endpoint(1)}}, {"psql"}, "sql"), "nas: psql as sql"},
      {use_of(RunAsScope{RunAsScope::Machine{endpoint(9)}}, {}, "sql"),
       "a machine that is gone: everything as sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(run_as_use_line(c.use, devices), c.want);
  }
  EXPECT_EQ(waiting_badge_text(1), "1 machine wait for the password");
  EXPECT_EQ(waiting_badge_text(2), "2 machines wait for the password");
}

TEST(MachinesForPassword, TheMachinesThatUseTheAccountAndThoseThatLackItsVersion) {
  // Version 3 is the current one. A machine is up to date only if its report names this account
  // with that version.
  const proto::RunAsAccount sql = password_account("sql", "CORP\\sql-svc", 3);
  // sql reaches win by its own use and the machines tagged sql by theirs; win-none has neither.
  const proto::RunAsPolicy policy{
      {password_account("other", "CORP\\other", 1), sql},
      {use_of(RunAsScope{RunAsScope::Tag{"db"}}, {"psql"}, "other"),
       use_of(RunAsScope{RunAsScope::Tag{"sql"}}, {}, "sql"),
       use_of(RunAsScope{RunAsScope::Machine{endpoint(1)}}, {}, "sql")}};
  // The tags and systems decide who is reached: mac is tagged sql but stays out because of its
  // system, while tux is reached by both accounts, through \"db\" and through \"sql\".
  const std::vector<proto::Device> devices = {
      machine(1, "win", "windows"),
      machine(2, "tux", "linux", {"db", "sql"}),
      machine(3, "mac", "macos", {"sql"}),
      machine(4, "win-none", "windows"),
      laptop(5, "ada-pc"),
      machine(6, "win-current", "windows", {"sql"}),
      machine(7, "win-old", "windows", {"sql"}),
  };
  // win-current reports version 3 and has what it needs; win-old reports 2 and lacks the current
  // one. win and tux have no report, which counts as lacking it too.
  const std::vector<proto::MachineReport> reports = {
      {endpoint(6), {{{"sql", 3, std::nullopt}}, std::nullopt, 1}},
      {endpoint(7), {{{"sql", 2, std::nullopt}}, std::nullopt, 1}},
  };
  // With `lacking` false the list holds all machines that use the account, and with true only
  // those without its current version. The names come in the order of `devices`.
  const auto names = [&](const proto::RunAsAccount& account, bool lacking) {
    std::vector<std::string> found;
    for (const proto::Device* device :
         machines_for_password(policy, reports, devices, account, lacking)) {
      found.push_back(device->name);
    }
    return found;
  };
  EXPECT_EQ(names(sql, false), (std::vector<std::string>{"win", "tux", "win-current", "win-old"}));
  EXPECT_EQ(names(sql, true), (std::vector<std::string>{"win", "tux", "win-old"}));
  // `policy.accounts[0]` is \"other\", whose one use is for the tag \"db\", and tux alone has that
  // tag.
  EXPECT_EQ(names(policy.accounts[0], false), std::vector<std::string>{"tux"});
}

// Whether the toolkit's editing buffers or `text` still hold `secret`.
bool holds(std::string_view text, std::string_view secret) {
  return text.find(secret) != std::string_view::npos;
}
bool toolkit_holds(ImGuiContext& g, std::string_view secret) {
  // The state of the text field that ImGui edited last. It keeps its own copies of the text, apart
  // from the string that the page owns.
  const ImGuiInputTextState& state = g.InputTextState;
  std::string wide;
  // Goes up to the capacity and not the size, because shortening a buffer leaves the old
  // characters in its unused part. Each wide character is cut to one byte, so the secret searched
  // for must be plain ASCII.
  for (int i = 0; i < state.TextW.Capacity; ++i) {
    wide.push_back(static_cast<char>(state.TextW.Data[i]));
  }
  return holds({state.TextA.Data, static_cast<std::size_t>(state.TextA.Capacity)}, secret) ||
         holds({state.InitialTextA.Data, static_cast<std::size_t>(state.InitialTextA.Capacity)},
               secret) ||
         holds(wide, secret);
}

struct SectionPage {
  RunAsPageState state;
  std::vector<proto::Device> devices = {machine(1, "nas", "windows"), machine(2, "pi", "linux")};
  mesh::RunAsAccounts accounts;
  std::optional<RunAsStart> asked;

  // One account needs no password and one does, and a single use gives \"sql\" to all machines.
  // There are no reports, so both machines count as waiting for version 1.
  SectionPage() {
    accounts.policy = {{{"backup", {AccountSetting::NoPassword{".\\backup"}}, 0},
                        password_account("sql", "CORP\\sql-svc", 1)},
                       {use_of(all(), {}, "sql")}};
  }
  void draw() {
    // The section returns a start only in the frame in which a button asks for one. Storing it
    // only then keeps later frames from wiping it before the test looks.
    if (std::optional<RunAsStart> start = show_run_as_section(state, devices, accounts)) {
      asked = std::move(start);
    }
  }
};

TEST(RunAsSection, OnlyAPasswordAccountOffersItsPasswordAndTheBadgeCountsItsMachines) {
  HeadlessUi ui({1100, 900});
  SectionPage page;
  const auto draw = [&] {
    page.draw();
  };
  ui.frame(draw);
  // ImGui sizes some items from the frame before, so the positions are read after a second frame.
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text(".\\backup (no password: this machine only)"));
  EXPECT_TRUE(ui.find_text("CORP\\sql-svc (with a password kept on the machine)"));
  EXPECT_TRUE(ui.find_text("2 machines wait for the password"));
  EXPECT_EQ(ui.find_texts("Give it to them").size(), 1u);
  EXPECT_EQ(ui.find_texts("New password").size(), 1u);
  EXPECT_TRUE(ui.find_text("all Windows machines: everything as sql"));

  // "Remove" of the first account asks for that account's removal alone.
  const std::vector<testing::DrawnText> removes = ui.find_texts("Remove");
  // More than one row offers \"Remove\". The first one belongs to \"backup\", which comes first in
  // the policy.
  ASSERT_GE(removes.size(), 2u);
  ui.click(
      ImVec2((removes[0].min.x + removes[0].max.x) / 2, (removes[0].min.y + removes[0].max.y) / 2),
      draw);
  ui.frame(draw);
  ASSERT_TRUE(page.asked);
  // An account edit without a setting stands for its removal.
  const std::vector<RunAsEdit> removal = {{RunAsEdit::Account{"backup", std::nullopt}}};
  EXPECT_EQ(page.asked->changes, removal);
  EXPECT_FALSE(page.asked->password);
}

TEST(RunAsSection, ATypedPasswordLeavesNothingBehindWhenGivenOrCancelled) {
  // Plain ASCII, as the search through ImGui's wide buffer needs.
  constexpr std::string_view SECRET = "s3cret-run-as";
  struct Case {
    std::string_view what;
    std::string button;
    bool asks;
  };
  const Case cases[] = {{"Give takes it", "Give", true}, {"Cancel drops it", "Cancel", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui({1100, 900});
    SectionPage page;
    const auto draw = [&] {
      page.draw();
    };
    ui.frame(draw);
    ASSERT_TRUE(ui.click_text("Give it to them", draw));
    ui.frame(draw);
    ASSERT_TRUE(page.state.dialog);
    // The click puts the focus into the field. The characters are only queued by the next call and
    // reach the field in the frame after it.
    ASSERT_TRUE(ui.click_text("Password", draw));
    ImGui::GetIO().AddInputCharactersUTF8(std::string(SECRET).c_str());
    ui.frame(draw);
    // Makes sure that the secret really arrived. Without this the later searches would find
    // nothing even if no wiping took place.
    ASSERT_EQ(page.state.password, SECRET);
    ASSERT_TRUE(ui.click_text(c.button, draw));
    ui.frame(draw);
    EXPECT_TRUE(page.state.password.empty());
    // An empty string can still hold its old characters in memory, so the whole capacity is
    // searched.
    EXPECT_FALSE(holds({page.state.password.data(), page.state.password.capacity()}, SECRET));
    // ImGui's copies have to be wiped as well; emptying the page's string does not touch them.
    EXPECT_FALSE(toolkit_holds(*ui.context(), SECRET));
    EXPECT_EQ(page.asked.has_value(), c.asks);
    if (c.asks) {
      ASSERT_TRUE(page.asked->password);
      // The password now lives in the start that was handed over, and the page keeps no second
      // copy.
      EXPECT_EQ(page.asked->password->password, SECRET);
      EXPECT_TRUE(page.asked->password->give);
      EXPECT_TRUE(page.asked->changes.empty());
    } else {
      EXPECT_FALSE(page.state.dialog);
    }
  }
}

TEST(RunAsSection, ATooLongPasswordIsRefusedInTheSectionAndKeptForMending) {
  HeadlessUi ui({1100, 900});
  SectionPage page;
  const auto draw = [&] {
    page.draw();
  };
  ui.frame(draw);
  ASSERT_TRUE(ui.click_text("New password", draw));
  ui.frame(draw);
  // Set directly and not typed, with 257 characters, one more than the limit.
  page.state.password = std::string(257, 'x');
  ASSERT_TRUE(ui.click_text("Change", draw));
  ui.frame(draw);
  EXPECT_FALSE(page.asked);
  // The same words as in the result of `password_start`, drawn with a capital letter and a full
  // stop.
  EXPECT_TRUE(ui.find_text("Type the password: 1 to 256 characters."));
  // Unlike Give and Cancel, a refusal leaves the text alone, so it can be shortened and tried
  // again.
  EXPECT_EQ(page.state.password.size(), 257u);
}

TEST(RunAsSection, WithoutTheControlPlanesIdAChangeSaysSoInPlaceOfDoingNothing) {
  boost::asio::io_context io;
  // Nothing calls `io.run()`, so work posted to this executor does not run during the test.
  AppState app{.runtime = io.get_executor(),
               .repaint = [] {},
               .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  RunAsPageState state;
  RunAsStart start;
  start.changes.push_back({RunAsEdit::Account{"sql", std::nullopt}});
  // The empty second argument is the missing id of the control plane. The removal in `start` is
  // itself complete, so the id is the only thing that holds it back.
  start_run_as_change(state, std::nullopt, app, std::move(start));
  EXPECT_EQ(state.error, "The control plane is not known yet; try again in a moment.");
  // No action may be left marked as running, since nothing would ever finish it.
  EXPECT_FALSE(state.running);
}

TEST(RunAsSection, AFinishedChangeEmptiesTheFormAndAFailedOneKeepsItUnderItsSentence) {
  struct Case {
    std::string_view what;
    ActionSlot::Outcome outcome;
    std::optional<std::string> error;
    bool form_kept;
  };
  // The first case expects no error, so success must also clear the old one. The failed outcome
  // comes back as a full sentence, with a capital letter and a full stop.
  const Case cases[] = {
      {"done", ActionSlot::Done{"Commands run as sql."}, std::nullopt, false},
      {"failed", ActionSlot::Failed{"there is no account web"}, "There is no account web.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    AppState app{.runtime = io.get_executor(),
                 .repaint = [] {},
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
    RunAsPageState state;
    // Every field gets a value that differs from its empty state, so a field that is missed when
    // the form is emptied shows up in the comparison.
    state.new_name = "web";
    state.new_account = "CORP\\web";
    state.with_password = true;
    state.password = "typed";
    state.use_account = "own";
    state.use_scope = "all";
    state.use_programs = "psql";
    state.dialog = PasswordDialog{"sql", PasswordDialogMode::Give};
    state.error = "An old refusal.";
    auto slot = std::make_shared<ActionSlot>();
    // The outcome is in the slot before the first poll, so a single poll finishes the action and
    // no real work is needed.
    slot->set(c.outcome);
    // A running action is a slot for the outcome together with its task. The task here is built by
    // hand on the idle executor.
    state.running =
        StartedAction{slot, ActionTask(std::make_shared<ActionTask::State>(io.get_executor()))};
    poll_run_as_section(state, std::nullopt, app, 1);
    EXPECT_FALSE(state.running) << "the buttons work again";
    EXPECT_EQ(state.error, c.error);
    const std::vector<std::string> texts = {state.new_name,  state.new_account,
                                            state.password,  state.use_account,
                                            state.use_scope, state.use_programs};
    const std::vector<std::string> kept = {"web", "CORP\\web", "typed", "own", "all", "psql"};
    // Six empty strings stand for a form that was fully emptied. The password is among the six, so
    // it is dropped on success and kept on failure.
    EXPECT_EQ(texts, c.form_kept ? kept : std::vector<std::string>(6));
    EXPECT_EQ(state.with_password, c.form_kept);
    // The dialog follows the form: closed after success, still open after a failure.
    EXPECT_EQ(state.dialog.has_value(), c.form_kept);
    EXPECT_TRUE(state.overview.due()) << "the setting is fetched again either way";
  }
}

} // namespace
} // namespace quorvel::desktop::run_as_section_test
