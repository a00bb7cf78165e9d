#pragma once
// The accounts for commands, a section of the Machines page: the accounts that commands may run
// as, the uses that say where, and the password of an account, which is sealed on this device
// to each machine that uses it. The section only collects and checks; `change_run_as` does.
//
//     frame:   poll_run_as_section  a finished change: a toast, the form emptied, the setting
//                                   fetched again; a failed one: its sentence under the form
//              show_run_as_section -> RunAsStart -> start_run_as_change
//
// A typed password is overwritten in the page and in the toolkit's field buffers as soon as an
// action takes it or Cancel drops it. Window thread only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/loaders/loader.h"
#include "quorvel/desktop/run_as/run_as_actions.h"

#include "quorvel/mesh/run_as/run_as_setting.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/error.h"

#include <imgui.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view RUN_AS_SECTION_TITLE =
    "Accounts for commands on Windows machines";
inline constexpr std::string_view RUN_AS_EXPLAINED =
    "Commands and terminals run as the agent's own account unless an account is chosen here. "
    "Where they do the job, a group managed service account (DOMAIN\\name$) or an account "
    "without a password are the better choice: there is no password to keep or change. A "
    "password typed here is sealed on this computer to each machine that uses the account; the "
    "control plane and other devices cannot read it, and it is not kept here.";
inline constexpr std::string_view ADD_AN_ACCOUNT = "Add an account";
inline constexpr std::string_view ADD_ACCOUNT = "Add account";
inline constexpr std::string_view WITH_A_PASSWORD = "With a password";
inline constexpr std::string_view ACCOUNT_NAME_HINT = "sql";
inline constexpr std::string_view WINDOWS_ACCOUNT_HINT = "CORP\\sql-svc or CORP\\gmsa$";
inline constexpr std::string_view RUN_AS_PASSWORD_HINT = "Password";
inline constexpr std::string_view SEALED_ONCE_USED =
    "It is sealed to the machines that use the account once a use gives it machines; give it "
    "again then, if none does yet.";
inline constexpr std::string_view WHERE_USED = "Where they are used (the most specific counts)";
inline constexpr std::string_view PROGRAMS_MATCHED_BY_NAME =
    "Programs are matched by their file name. This is a convenience, not a fence: whoever may "
    "run commands can start any program through another.";
inline constexpr std::string_view WAIT_FOR_THE_PASSWORD = "{} wait for the password";
inline constexpr std::string_view GIVE_IT_TO_THEM = "Give it to them";
inline constexpr std::string_view NEW_PASSWORD_BUTTON = "New password";
inline constexpr std::string_view REMOVE_BUTTON = "Remove";
inline constexpr std::string_view GIVE_BUTTON = "Give";
inline constexpr std::string_view CHANGE_BUTTON = "Change";
inline constexpr std::string_view USE_BUTTON = "Use";
inline constexpr std::string_view ACCOUNT_PROMPT = "Account";
inline constexpr std::string_view THE_AGENTS_OWN = "the agent's own";
inline constexpr std::string_view OWN_CHOICE = "own";
inline constexpr std::string_view SCOPE_HINT = "all, tag:sql or a machine";
inline constexpr std::string_view PROGRAMS_HINT = "programs: sqlcmd, ssms";
inline constexpr std::string_view RUN_AS_USE_PICKER = "run-as-use";
// A use line: the scope, the programs and the account.
inline constexpr std::string_view USE_LINE = "{}: {} as {}";
inline constexpr std::string_view EVERYTHING = "everything";
inline constexpr std::string_view A_MACHINE_THAT_IS_GONE = "a machine that is gone";

// The checks' failures, made sentences where they are shown.
inline constexpr std::string_view TYPE_THE_PASSWORD = "type the password: 1 to 256 characters";
inline constexpr std::string_view CHOOSE_AN_ACCOUNT = "choose an account";
inline constexpr std::string_view SAY_WHERE = "say where: all, tag:<tag> or a machine";
inline constexpr std::string_view NO_MACHINE_NAMED = "there is no machine {}";
// Without the control plane's id or this device's, a change would go nowhere.
inline constexpr std::string_view CONTROL_NOT_KNOWN_YET =
    "the control plane is not known yet; try again in a moment";

enum class PasswordDialogMode {
  // The current version, to the machines that lack it.
  Give,
  // A new version, to every machine that uses the account.
  Change,
};

struct PasswordDialog {
  std::string account;
  PasswordDialogMode mode = PasswordDialogMode::Give;
};

// What the section asks to be done: its changes in order and a password to seal after them.
struct RunAsStart {
  std::vector<proto::RunAsEdit> changes;
  std::optional<PasswordToSeal> password;
};

// How the section's overview is fetched: the session's asker as the last frame left it.
struct RunAsLinks {
  std::optional<RulesAskerMaker> asker;
};

// What the Machines page keeps of the section between frames.
struct RunAsPageState {
  RunAsPageState();
  ~RunAsPageState();
  RunAsPageState(const RunAsPageState&) = delete;
  RunAsPageState& operator=(const RunAsPageState&) = delete;

  std::string new_name;
  std::string new_account;
  bool with_password = false;
  // Shared by the new-account form and the password dialog; room is kept for the longest
  // password so that typing never leaves a copy behind in freed memory.
  std::string password;
  // The fields the password was typed into, whose toolkit buffers are wiped with it.
  std::vector<ImGuiID> password_fields;
  std::optional<PasswordDialog> dialog;
  // Empty: nothing chosen; `OWN_CHOICE`: the agent's own account; else an account's name.
  std::string use_account;
  std::string use_scope;
  std::string use_programs;
  // Shown under the form as a sentence.
  std::optional<std::string> error;
  std::optional<StartedAction> running;
  std::shared_ptr<RunAsLinks> links;
  Loader<mesh::RunAsAccounts> overview;
};

// Overwrites the typed password and what the toolkit keeps of its fields.
void drop_typed_password(RunAsPageState& state);

// After this device left its network: the setting, the form and a running change go.
void reset_run_as_section(RunAsPageState& state);

// The scope typed into the new-use row: "all" or "windows" for all machines, "tag:" and a tag
// (maybe empty), else the name of a machine of `devices`, compared ignoring ASCII case.
base::Result<proto::RunAsScope> parse_run_as_scope(std::string_view text,
                                                   std::span<const proto::Device> devices);

// The change that "Use" asks for, stopping at the first failure: the account choice, the scope,
// then the programs (`proto::parse_run_as_programs`).
base::Result<proto::RunAsEdit> run_as_use_change(std::string_view account, std::string_view scope,
                                                 std::string_view programs,
                                                 std::span<const proto::Device> devices);

// What "Add account" asks for: the account checked with its password choice, and with a
// password that fits the field's limits, that password to seal to every machine that uses it.
// The name goes on as typed (trimmed); the change's own check judges it.
base::Result<RunAsStart> new_account_start(std::string_view name, std::string_view account,
                                           bool with_password, std::string_view password);

// What "Give" or "Change" asks for with `password`.
base::Result<RunAsStart> password_start(const PasswordDialog& dialog, std::string_view password);

// "<scope>: <programs> as <account>", a machine named as in `devices`.
std::string run_as_use_line(const proto::RunAsUse& use, std::span<const proto::Device> devices);

// The amber badge of an account: "1 machine wait…", "2 machines wait…".
std::string waiting_badge_text(std::size_t machines);

// Takes a finished change's outcome and runs the overview's loader.
void poll_run_as_section(RunAsPageState& state, const std::optional<RulesAskerMaker>& asker,
                         AppState& app, std::uint64_t frame);

// Draws the section's body; what was pressed, checked, for `start_run_as_change`.
std::optional<RunAsStart> show_run_as_section(RunAsPageState& state,
                                              std::span<const proto::Device> devices,
                                              const mesh::RunAsAccounts& accounts);

// Starts `change_run_as` with what the section asked for, aborting a change still running.
// Without a network to ask, the error says that the control plane is not known yet.
void start_run_as_change(RunAsPageState& state, const std::optional<RulesAskerMaker>& asker,
                         AppState& app, RunAsStart start);

} // namespace quorvel::desktop
