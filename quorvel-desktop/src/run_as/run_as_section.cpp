#include "quorvel/desktop/run_as/run_as_section.h"

#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/proto/run_as_texts.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr float RUN_AS_FIELD_HEIGHT = 32;
constexpr float NAME_FIELD_WIDTH = 120;
constexpr float WINDOWS_ACCOUNT_FIELD_WIDTH = 220;
constexpr float SCOPE_FIELD_WIDTH = 180;
constexpr float PROGRAMS_FIELD_WIDTH = 180;
constexpr float USE_PICKER_WIDTH = 140;

base::Error run_as_refusal(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

void run_as_space(float points) {
  ImGui::Dummy(ImVec2(0, points));
}

bool same_ascii_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// A field of a fixed width in the row, which the kit's fields fill.
kit::Response sized_field(std::string_view id, float width, std::string& text,
                          std::string_view hint, bool secret) {
  ImGui::BeginChild(std::string(id).c_str(), ImVec2(width, RUN_AS_FIELD_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NavFlattened);
  const kit::Response response =
      secret ? kit::add_password_field(text, hint) : kit::add_text_field(text, hint);
  ImGui::EndChild();
  return response;
}

// The password field; its id is kept so that its buffers are wiped with the password.
void password_field(RunAsPageState& state) {
  const kit::Response field = kit::add_password_field(state.password, RUN_AS_PASSWORD_HINT);
  if (std::find(state.password_fields.begin(), state.password_fields.end(), field.id) ==
      state.password_fields.end()) {
    state.password_fields.push_back(field.id);
  }
}

// A plain button of the toolkit, dimmed while disabled.
bool plain_button(bool enabled, std::string_view label) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(std::string(label).c_str());
  ImGui::EndDisabled();
  return pressed && enabled;
}

std::string machine_name(std::span<const proto::Device> devices, const proto::EndpointId& id) {
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const proto::Device& each) { return each.id == id; });
  return device == devices.end() ? std::string(A_MACHINE_THAT_IS_GONE) : device->name;
}

boost::asio::awaitable<base::Result<mesh::RunAsAccounts>>
fetch_run_as_overview(std::shared_ptr<RunAsLinks> links) {
  if (!links->asker) {
    co_return base::Error(std::string(CONTROL_NOT_KNOWN_YET), base::ErrorKind::NotFound);
  }
  base::Result<mesh::RulesAsker> asker = co_await (*links->asker)();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await load_run_as_overview(std::move(*asker));
}

boost::asio::awaitable<base::Result<std::string>>
run_run_as_change(RulesAskerMaker make_asker, std::vector<proto::RunAsEdit> changes,
                  std::optional<PasswordToSeal> password) {
  base::Result<mesh::RulesAsker> asker = co_await make_asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await change_run_as(std::move(*asker), std::move(changes), std::move(password));
}

struct RunAsFrame {
  RunAsPageState& state;
  std::span<const proto::Device> devices;
  const mesh::RunAsAccounts& accounts;
  bool idle = true;
  std::optional<RunAsStart> asked;

  void refuse(const base::Error& failure) { state.error = kit::make_sentence(failure.message()); }
};

void show_password_dialog_row(RunAsFrame& frame) {
  RunAsPageState& state = frame.state;
  ImGui::PushID("password-dialog");
  ImGui::Indent();
  password_field(state);
  const PasswordDialog dialog = *state.dialog;
  const std::string_view label =
      dialog.mode == PasswordDialogMode::Give ? GIVE_BUTTON : CHANGE_BUTTON;
  if (kit::add_enabled_button(frame.idle, kit::NO_ICON, label, kit::PRIMARY_BUTTON).clicked) {
    base::Result<RunAsStart> start = password_start(dialog, state.password);
    if (!start) {
      frame.refuse(start.error());
    } else {
      drop_typed_password(state);
      frame.asked = std::move(*start);
    }
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, kit::CANCEL, kit::SECONDARY_BUTTON).clicked) {
    drop_typed_password(state);
    state.dialog.reset();
  }
  ImGui::Unindent();
  ImGui::PopID();
}

void show_account_row(RunAsFrame& frame, const proto::RunAsAccount& account) {
  RunAsPageState& state = frame.state;
  ImGui::PushID(account.name.c_str());
  // The row's words stand on the middle of its buttons.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(account.name.c_str());
  ImGui::SameLine();
  kit::add_muted_label(proto::format_run_as_name(account.setting));
  if (proto::has_password(account.setting)) {
    const std::vector<const proto::Device*> waiting = machines_for_password(
        frame.accounts.policy, frame.accounts.overview.reports, frame.devices, account, true);
    if (!waiting.empty()) {
      ImGui::SameLine();
      if (kit::add_pill_badge(waiting_badge_text(waiting.size()), kit::AMBER).hovered) {
        std::vector<std::string> names;
        for (const proto::Device* machine : waiting) {
          names.push_back(machine->name);
        }
        ImGui::SetTooltip("%s", kit::join_with_and(names).c_str());
      }
      ImGui::SameLine();
      if (plain_button(frame.idle, GIVE_IT_TO_THEM)) {
        drop_typed_password(state);
        state.dialog = PasswordDialog{account.name, PasswordDialogMode::Give};
      }
    }
    ImGui::SameLine();
    if (plain_button(frame.idle, NEW_PASSWORD_BUTTON)) {
      drop_typed_password(state);
      state.dialog = PasswordDialog{account.name, PasswordDialogMode::Change};
    }
  }
  ImGui::SameLine();
  if (plain_button(frame.idle, REMOVE_BUTTON)) {
    RunAsStart start;
    start.changes.push_back({proto::RunAsEdit::Account{account.name, std::nullopt}});
    frame.asked = std::move(start);
  }
  ImGui::PopID();
  if (state.dialog && state.dialog->account == account.name) {
    show_password_dialog_row(frame);
  }
}

void show_new_account(RunAsFrame& frame) {
  RunAsPageState& state = frame.state;
  run_as_space(4);
  kit::add_muted_label(ADD_AN_ACCOUNT);
  sized_field("new-account-name", NAME_FIELD_WIDTH, state.new_name, ACCOUNT_NAME_HINT, false);
  ImGui::SameLine();
  sized_field("new-account-windows", WINDOWS_ACCOUNT_FIELD_WIDTH, state.new_account,
              WINDOWS_ACCOUNT_HINT, false);
  ImGui::SameLine();
  kit::add_check_box(WITH_A_PASSWORD, state.with_password);
  if (state.with_password && !state.dialog) {
    ImGui::PushID("new-account-password");
    password_field(state);
    ImGui::PopID();
    kit::add_muted_label(SEALED_ONCE_USED);
  }
  if (kit::add_enabled_button(frame.idle, kit::NO_ICON, ADD_ACCOUNT, kit::SECONDARY_BUTTON)
          .clicked) {
    base::Result<RunAsStart> start =
        new_account_start(state.new_name, state.new_account, state.with_password,
                          state.with_password ? std::string_view(state.password) : "");
    if (!start) {
      frame.refuse(start.error());
    } else {
      if (state.with_password) {
        drop_typed_password(state);
      }
      frame.asked = std::move(*start);
    }
  }
}

void show_uses(RunAsFrame& frame) {
  run_as_space(6);
  kit::add_muted_label(WHERE_USED);
  const std::vector<proto::RunAsUse>& uses = frame.accounts.policy.uses;
  for (std::size_t at = 0; at < uses.size(); ++at) {
    ImGui::PushID(static_cast<int>(at));
    ImGui::AlignTextToFramePadding();
    kit::add_muted_label(run_as_use_line(uses[at], frame.devices));
    ImGui::SameLine();
    if (plain_button(frame.idle, REMOVE_BUTTON)) {
      RunAsStart start;
      start.changes.push_back(
          {proto::RunAsEdit::Use{uses[at].scope, uses[at].programs, std::nullopt}});
      frame.asked = std::move(start);
    }
    ImGui::PopID();
  }
}

void show_new_use(RunAsFrame& frame) {
  RunAsPageState& state = frame.state;
  std::vector<kit::Choice<std::string>> choices;
  choices.push_back({std::string(OWN_CHOICE), std::string(THE_AGENTS_OWN)});
  for (const proto::RunAsAccount& account : frame.accounts.policy.accounts) {
    choices.push_back({account.name, account.name});
  }
  kit::pick_with_search<std::string>(RUN_AS_USE_PICKER, USE_PICKER_WIDTH, state.use_account,
                                     ACCOUNT_PROMPT, choices);
  ImGui::SameLine();
  sized_field("new-use-scope", SCOPE_FIELD_WIDTH, state.use_scope, SCOPE_HINT, false);
  ImGui::SameLine();
  sized_field("new-use-programs", PROGRAMS_FIELD_WIDTH, state.use_programs, PROGRAMS_HINT, false);
  ImGui::SameLine();
  if (kit::add_enabled_button(frame.idle, kit::NO_ICON, USE_BUTTON, kit::SECONDARY_BUTTON)
          .clicked) {
    base::Result<proto::RunAsEdit> change =
        run_as_use_change(state.use_account, state.use_scope, state.use_programs, frame.devices);
    if (!change) {
      frame.refuse(change.error());
    } else {
      RunAsStart start;
      start.changes.push_back(std::move(*change));
      frame.asked = std::move(start);
    }
  }
}

} // namespace

RunAsPageState::RunAsPageState()
    : links(std::make_shared<RunAsLinks>()),
      overview([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_run_as_overview(links);
      }) {
  password.reserve(MAX_RUN_AS_PASSWORD_LEN * 2);
}

RunAsPageState::~RunAsPageState() {
  drop_typed_password(*this);
  if (running) {
    running->task.abort();
  }
}

void drop_typed_password(RunAsPageState& state) {
  kit::wipe_secret_text(state.password);
  for (const ImGuiID field : state.password_fields) {
    kit::forget_field_text(field);
  }
  state.password_fields.clear();
}

void reset_run_as_section(RunAsPageState& state) {
  if (state.running) {
    state.running->task.abort();
  }
  state.running.reset();
  drop_typed_password(state);
  state.dialog.reset();
  state.error.reset();
  state.overview.reset();
}

base::Result<proto::RunAsScope> parse_run_as_scope(std::string_view text,
                                                   std::span<const proto::Device> devices) {
  const std::string_view scope = base::trim_white_space(text);
  if (scope.empty()) {
    return run_as_refusal(std::string(SAY_WHERE));
  }
  if (scope == "all" || scope == "windows") {
    return proto::RunAsScope{proto::RunAsScope::All{}};
  }
  if (scope.starts_with("tag:")) {
    return proto::RunAsScope{proto::RunAsScope::Tag{std::string(scope.substr(4))}};
  }
  const auto machine = std::find_if(devices.begin(), devices.end(), [&](const auto& device) {
    return device.kind == proto::DeviceKind::Agent && same_ascii_text(device.name, scope);
  });
  if (machine == devices.end()) {
    return run_as_refusal(fmt::format(fmt::runtime(NO_MACHINE_NAMED), scope));
  }
  return proto::RunAsScope{proto::RunAsScope::Machine{machine->id}};
}

base::Result<proto::RunAsEdit> run_as_use_change(std::string_view account, std::string_view scope,
                                                 std::string_view programs,
                                                 std::span<const proto::Device> devices) {
  if (account.empty()) {
    return run_as_refusal(std::string(CHOOSE_AN_ACCOUNT));
  }
  proto::RunAsChoice choice =
      account == OWN_CHOICE ? proto::RunAsChoice(std::optional<std::string>())
                            : proto::RunAsChoice(std::optional<std::string>(std::string(account)));
  base::Result<proto::RunAsScope> where = parse_run_as_scope(scope, devices);
  if (!where) {
    return std::move(where.error());
  }
  base::Result<std::vector<std::string>> names = proto::parse_run_as_programs(programs);
  if (!names) {
    return std::move(names.error());
  }
  return proto::RunAsEdit{
      proto::RunAsEdit::Use{std::move(*where), std::move(*names), std::move(choice)}};
}

base::Result<RunAsStart> new_account_start(std::string_view name, std::string_view account,
                                           bool with_password, std::string_view password) {
  base::Result<proto::AccountSetting> setting =
      proto::check_run_as_account(base::trim_white_space(account), with_password);
  if (!setting) {
    return std::move(setting.error());
  }
  const std::string trimmed_name(base::trim_white_space(name));
  RunAsStart start;
  if (with_password) {
    if (password.empty() || password.size() > MAX_RUN_AS_PASSWORD_LEN) {
      return run_as_refusal(std::string(TYPE_THE_PASSWORD));
    }
    start.password.emplace(trimmed_name, password, false);
  }
  start.changes.push_back({proto::RunAsEdit::Account{trimmed_name, std::move(*setting)}});
  return start;
}

base::Result<RunAsStart> password_start(const PasswordDialog& dialog, std::string_view password) {
  if (password.empty() || password.size() > MAX_RUN_AS_PASSWORD_LEN) {
    return run_as_refusal(std::string(TYPE_THE_PASSWORD));
  }
  RunAsStart start;
  const bool give = dialog.mode == PasswordDialogMode::Give;
  if (!give) {
    start.changes.push_back({proto::RunAsEdit::NewPassword{dialog.account}});
  }
  start.password.emplace(dialog.account, password, give);
  return start;
}

std::string run_as_use_line(const proto::RunAsUse& use, std::span<const proto::Device> devices) {
  const std::string scope = std::visit(
      base::Overloaded{
          [](const proto::RunAsScope::All&) { return std::string(proto::ALL_WINDOWS_MACHINES); },
          [](const proto::RunAsScope::Tag& tag) { return "tag:" + tag.tag; },
          [&](const proto::RunAsScope::Machine& machine) {
            return machine_name(devices, machine.id);
          },
      },
      use.scope.value);
  const std::string programs = use.programs.empty()
                                   ? std::string(EVERYTHING)
                                   : fmt::format("{}", fmt::join(use.programs, ", "));
  const std::string account = use.account ? *use.account : std::string(proto::AGENTS_OWN_ACCOUNT);
  return fmt::format(fmt::runtime(USE_LINE), scope, programs, account);
}

std::string waiting_badge_text(std::size_t machines) {
  return fmt::format(fmt::runtime(WAIT_FOR_THE_PASSWORD),
                     kit::count_with_noun(machines, "machine", "machines"));
}

void poll_run_as_section(RunAsPageState& state, const std::optional<RulesAskerMaker>& asker,
                         AppState& app, std::uint64_t frame) {
  state.links->asker = asker;
  if (state.running) {
    const ActionSlot::Outcome outcome = state.running->slot->outcome();
    if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
      app.toasts.push_success(done->text);
      state.new_name.clear();
      state.new_account.clear();
      drop_typed_password(state);
      state.use_account.clear();
      state.use_scope.clear();
      state.use_programs.clear();
      state.with_password = false;
      state.dialog.reset();
      state.error.reset();
      state.running.reset();
      state.overview.mark_due();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      state.error = kit::make_sentence(failed->text);
      state.running.reset();
      state.overview.mark_due();
    }
  }
  if (!asker) {
    return;
  }
  const LoaderView view = page_loader_view(app, frame, std::chrono::steady_clock::now());
  const LoaderRuntime runtime = page_loader_runtime(app);
  state.overview.poll(view, runtime);
}

std::optional<RunAsStart> show_run_as_section(RunAsPageState& state,
                                              std::span<const proto::Device> devices,
                                              const mesh::RunAsAccounts& accounts) {
  RunAsFrame frame{state, devices, accounts, !state.running, std::nullopt};
  ImGui::PushID("run-as");
  kit::add_muted_label(RUN_AS_EXPLAINED);
  run_as_space(6);
  for (const proto::RunAsAccount& account : accounts.policy.accounts) {
    show_account_row(frame, account);
  }
  // The dialog's account went from the setting: what was typed for it goes too.
  if (state.dialog &&
      std::none_of(accounts.policy.accounts.begin(), accounts.policy.accounts.end(),
                   [&](const auto& each) { return each.name == state.dialog->account; })) {
    drop_typed_password(state);
    state.dialog.reset();
  }
  show_new_account(frame);
  show_uses(frame);
  show_new_use(frame);
  kit::add_muted_label(PROGRAMS_MATCHED_BY_NAME);
  if (state.error) {
    kit::show_error_box(*state.error);
  }
  ImGui::PopID();
  return std::move(frame.asked);
}

void start_run_as_change(RunAsPageState& state, const std::optional<RulesAskerMaker>& asker,
                         AppState& app, RunAsStart start) {
  if (!asker || !app.session.control_id || !app.own_id()) {
    state.error = kit::make_sentence(CONTROL_NOT_KNOWN_YET);
    return;
  }
  state.error.reset();
  if (state.running) {
    state.running->task.abort();
  }
  state.running = start_action(
      app.runtime, run_run_as_change(*asker, std::move(start.changes), std::move(start.password)),
      app.repaint);
}

} // namespace quorvel::desktop
