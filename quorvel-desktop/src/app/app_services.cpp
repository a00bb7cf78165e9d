/*
 * Wires the desktop app's longer-lived services to its frame loop. The constructor builds the
 * updater, its client, the consent state and, where possible, the notifier, and looks for a
 * problem report to offer. After that, run_logic drives the updater, and draw_dialogs draws the
 * what's-new window, the update prompt, the command-line consent and the problem report. Both read
 * the shared AppState, and hidden_ carries the window's visibility from the first to the second.
 * Invites run as coroutines over the signed rules and read the network membership from the state
 * folder when they start.
 */
#include "quorvel/desktop/app/app_services.h"
#include "quorvel/desktop/page_parts/admin_asker.h"

#include "quorvel/desktop/file_dialogs/save_dialog.h"
#include "quorvel/desktop/help/help_columns.h"
#include "quorvel/desktop/help/release_notes.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/updates/app_update_client.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/trust_control_client.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/base/log.h"

#include <imgui.h>

#include <algorithm>
#include <system_error>

namespace quorvel::desktop {
namespace asio = boost::asio;

namespace {

const base::log::Logger& services_log() {
  static const base::log::Logger logger{std::string(SERVICES_LOG_TARGET)};
  return logger;
}

// The control plane of the membership in `state_folder`; none outside a network.
std::optional<mesh::ControlPlaneAddress> membership_control(const std::filesystem::path& state) {
  // A failed load and a folder without a membership both end as nullopt, so callers can't tell
  // them apart. The file is read on each call and nothing is cached.
  base::Result<std::optional<mesh::Membership>> membership = mesh::load_control_toml(state);
  if (!membership || !*membership) {
    return std::nullopt;
  }
  base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id((*membership)->control);
  if (!id) {
    return std::nullopt;
  }
  return mesh::ControlPlaneAddress{*id, (*membership)->control_addrs};
}

// An invite made in the signed rules of this device's network; a coroutine of its own for the
// same reason.
asio::awaitable<base::Result<mesh::IssuedTicket>>
invite_in_rules(std::shared_ptr<NodeSlot> node, std::shared_ptr<const mesh::DeviceKey> key,
                std::filesystem::path state_folder, asio::thread_pool& keeper_files,
                base::Clock& clock, mesh::InviteRequest request, std::chrono::milliseconds limit) {
  // The shared pointers and the folder are taken by value and live in the coroutine frame, but
  // keeper_files and clock are references and must outlive the whole invite.
  std::optional<mesh::ControlPlaneAddress> control = membership_control(state_folder);
  if (!control) {
    co_return base::Error(std::string(NO_CONTROL_PLANE), base::ErrorKind::NotFound);
  }
  base::Result<mesh::SigningKeys> keys = mesh::device_signing_keys(*key);
  if (!keys) {
    co_return std::move(keys.error());
  }
  // One snapshot of the node serves both the keeper's endpoint id and the client below, so the two
  // agree even if the slot is given another node during a co_await.
  const mesh::MeshNode current = node->get();
  auto opening =
      mesh::open_rules_keeper(current.endpoint.id(), control->id, keeper_files, state_folder);
  std::shared_ptr<mesh::RulesKeeper> keeper = co_await std::move(opening);
  mesh::TrustControlClient client(mesh::RulesAsker{current, key, *control, keeper});
  auto creating = mesh::create_invite_in_rules(std::move(request), limit,
                                               mesh::InviteSession{*keeper, *keys, client, clock});
  co_return co_await std::move(creating);
}

kit::ModalFrame app_modal_frame() {
  return [](const kit::ModalRequest& request, const std::function<void()>& content) {
    return kit::show_modal_dialog(request.id, request.title, request.width, content);
  };
}

} // namespace

// Yields a maker only when this device has its own id and a keeper thread pool exists; the pool is
// dereferenced right after the check. The maker keeps references to that pool and to clock_, so it
// must not outlive them.
std::optional<CreateInvite> AppServices::invite_maker(const AppState& state) const {
  if (!state.own_id() || !context_.keeper_files) {
    return std::nullopt;
  }
  return session_invite_maker(state.node, context_.key, context_.folders.state,
                              *context_.keeper_files, clock_);
}

std::optional<RulesAskerMaker> AppServices::rules_asker_maker(const AppState& state) const {
  if (!state.own_id() || !context_.keeper_files) {
    return std::nullopt;
  }
  return membership_admin_asker(state.node, context_.key, context_.folders.state,
                                *context_.keeper_files);
}

CreateInvite session_invite_maker(std::shared_ptr<NodeSlot> node,
                                  std::shared_ptr<const mesh::DeviceKey> key,
                                  std::filesystem::path state_folder,
                                  boost::asio::thread_pool& keeper_files, base::Clock& clock) {
  // The lambda isn't mutable, so each call copies the captured pointers and folder into a new
  // coroutine. That lets one maker create several invites, even overlapping ones.
  return [node = std::move(node), key = std::move(key), state_folder = std::move(state_folder),
          &keeper_files, &clock](mesh::InviteRequest request, std::chrono::milliseconds limit) {
    return invite_in_rules(node, key, state_folder, keeper_files, clock, std::move(request), limit);
  };
}

namespace {

// The network helper beside the app's program file, for the direct road of updates.
std::optional<std::filesystem::path>
network_helper_beside(const std::optional<AppLocation>& location) {
  if (!location) {
    return std::nullopt;
  }
  // Only the file name is swapped: for a program at /opt/app/bin/main, the helper is looked for in
  // /opt/app/bin.
  std::filesystem::path helper = location->program.parent_path() / NETWORK_HELPER_PROGRAM_NAME;
  std::error_code code;
  // The error_code overload reports a failed lookup as false instead of throwing, so a missing
  // file, a directory or an unreadable path all give nullopt.
  if (!std::filesystem::is_regular_file(helper, code)) {
    return std::nullopt;
  }
  return helper;
}

} // namespace

// setup.clock must not be null, since it is dereferenced here and kept by reference. Members
// initialise in their declaration order, so context_ and clock_ have to be declared before
// updater_, which reads both. setup.desktop_loop is moved from here, so the body must test
// desktop_loop_ instead.
AppServices::AppServices(AppServiceSetup setup, AppServiceContext context, AppState& state)
    : context_(std::move(context)), clock_(*setup.clock),
      desktop_loop_(std::move(setup.desktop_loop)),
      consent_{setup.consent ? std::move(setup.consent)
                             : std::make_shared<CommandLineConsent>(*setup.clock),
               std::nullopt},
      updater_(clock_, context_.folders.state,
               context_.location ? context_.location->state_dir : std::nullopt,
               context_.location ? std::optional(context_.location->program) : std::nullopt,
               setup.install_folders) {
  own_updates_ = own_updates_of(updater_.status());
  if (setup.update_client) {
    update_client_ = std::move(*setup.update_client);
  } else {
    // The control callback owns a copy of the state folder and reloads the membership whenever it
    // is called, so it follows later changes on disk. The helper path, by contrast, is looked up
    // once, here.
    update_client_ = make_app_update_client(AppUpdateLink{
        .node = state.node,
        .control = [state_folder =
                        context_.folders.state] { return membership_control(state_folder); },
        .release_key = proto::built_in_release_key(),
        .connect_helper = [] { return ip::connect_helper_pipe(); },
        .helper_program = network_helper_beside(context_.location),
        .clock = &clock_,
        .blocking = state.runtime,
        .key = context_.key,
    });
  }
  // The notifier exists only if a loop was handed in at construction; a loop started later for the
  // save dialog doesn't create one. Its callback holds state.events and sends an event rather than
  // touching AppState.
  if (desktop_loop_) {
    notifier_.emplace(DesktopNotifier::Setup{
        .loop = desktop_loop_,
        .picture = std::move(setup.icon_png),
        .picture_path = std::nullopt,
        .show_machines =
            [events = state.events] {
              events->send(app_event::Tray{tray_action::ShowAllMachines{}});
            },
    });
  }
  report_ = find_problem_report(context_.folders.state);
  if (report_) {
    names_ = read_report_names(context_.folders.state);
    services_log().info("{}", PROBLEM_REPORT_OFFERED);
  }
}

UpdateFrame AppServices::update_frame(const AppState& state, bool hidden) const {
  // What quitting would end is the shell's to say; nothing is counted as busy yet.
  return UpdateFrame{state.session, state.own_id(), false, hidden};
}

// post_quit captures state by reference, so the returned services must not outlive it. Quitting is
// queued as a command and not carried out inside the updater's call.
UpdaterServices AppServices::updater_services(AppState& state) {
  return UpdaterServices{
      .runner = ActionRunner{state.runtime, state.repaint},
      .client = update_client_,
      .repaint_after =
          [](std::chrono::milliseconds delay) {
            // The delay is converted from whole milliseconds to fractional seconds, the unit of
            // ImGui::GetTime: 1500 ms becomes 1.5.
            kit::kit_context().requests().repaint_after(
                ImGui::GetTime(), std::chrono::duration<double>(delay).count());
          },
      .post_quit = [&state] { state.commands.push_back(command::Quit{}); },
  };
}

void AppServices::run_logic(AppState& state, bool hidden) {
  // Kept because draw_dialogs has no such parameter, yet its start_update callback needs the same
  // value for its update frame.
  hidden_ = hidden;
  updater_.drive(update_frame(state, hidden), updater_services(state));
}

void AppServices::open_whats_new() {
  open_whats_new_window();
}

void AppServices::draw_whats_new() {
  const std::optional<std::size_t> selection = read_whats_new_selection();
  if (!selection) {
    return;
  }
  const std::optional<NewBuildNote>& note = updater_.new_build_note();
  // Falls back to the built-in notes when there is no note or the note carries no text. This is
  // only a view, so the copy below is what the next frame compares against.
  const std::string_view text =
      note && note->release_notes ? std::string_view(*note->release_notes) : BUILT_IN_RELEASE_NOTES;
  // Parsed again only when the text changed, not on every frame the window is open.
  if (!whats_new_releases_ || whats_new_text_ != text) {
    whats_new_text_ = std::string(text);
    whats_new_releases_ = parse_release_notes(whats_new_text_);
  }
  const std::vector<ReleaseNotes>& releases = *whats_new_releases_;
  // Keeps a selection within the list: with 3 releases, 5 becomes 2. The empty case is split off
  // because size() - 1 would wrap around to a huge index.
  const std::size_t chosen = releases.empty() ? 0 : std::min(*selection, releases.size() - 1);
  WhatsNewWindow window;
  window.unpublished_build = build_without_notes(note);
  // Leaves 170 units of the viewport free within fixed bounds: a height of 500 gives 330, 300
  // gives 200 and 900 gives 470.
  window.available_height = std::clamp(ImGui::GetMainViewport()->Size.y - 170.0f, 200.0f, 470.0f);
  std::optional<std::size_t> picked;
  // A click is only noted in picked while the list is drawn and applied afterwards, so the
  // highlighted row and the shown notes stay the same for the whole frame.
  const bool open = show_whats_new_window(window, app_modal_frame(), [&] {
    show_release_notes_columns(window.available_height, chosen, releases, [&] {
      for (std::size_t i = 0; i < releases.size(); ++i) {
        const std::string label = release_list_label(releases[i].title);
        // The index serves as the ImGui id scope, so two releases with the same label remain
        // separate rows.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(label.c_str(), i == chosen)) {
          picked = i;
        }
        ImGui::PopID();
      }
    });
  });
  // Closing wins over a pick made in the same frame.
  if (!open || window.close) {
    close_whats_new();
  } else if (picked) {
    choose_whats_new_release(*picked);
  }
}

void AppServices::draw_dialogs(AppState& state, std::span<const std::string> saved_machine_names,
                               const std::optional<std::string>& work_that_would_stop) {
  // Drawn before the update prompt that opens it, so that it takes the window and the prompt
  // waits for it to close.
  draw_whats_new();
  // The callbacks capture locals and state by reference, so they are valid only during this call.
  // A what's-new window opened from here is first drawn on the next pass through draw_whats_new.
  show_update_dialog(
      updater_, work_that_would_stop,
      UpdateDialogServices{
          .modal = app_modal_frame(),
          .start_update =
              [&] { updater_.start_update(update_frame(state, hidden_), updater_services(state)); },
          .open_whats_new = [this] { open_whats_new(); },
      });

  const ConsentServices consent{
      .modal = app_modal_frame(),
      .toast = toast_pusher(state.toasts),
      .repaint_within =
          [](double seconds) {
            kit::kit_context().requests().repaint_after(ImGui::GetTime(), seconds);
          },
      .start_ticket = [&](InviteTerms terms) -> std::optional<StartedAction> {
        // Checked when the ticket is requested, not when the dialog is drawn; nullopt tells the
        // dialog that nothing was started.
        if (!state.own_id() || !context_.keeper_files) {
          return std::nullopt;
        }
        // The maker owns its node, key and folder, so the started action doesn't depend on this
        // frame's locals.
        CreateInvite create = session_invite_maker(state.node, context_.key, context_.folders.state,
                                                   *context_.keeper_files, clock_);
        return start_action(state.runtime,
                            make_command_line_ticket(std::move(terms), std::move(create)),
                            state.repaint);
      },
  };
  draw_command_line_consent(consent_, state.session, state.own_id(), consent);

  if (report_) {
    collect_report_names(names_, state.session, saved_machine_names);
    const ProblemReportServices services{
        .modal = app_modal_frame(),
        .toast = toast_pusher(state.toasts),
        .start_save =
            [&](std::string file_name) {
              // Without a loop from the constructor, the first save starts one and stores it in
              // desktop_loop_, where later saves reuse it.
              if (!desktop_loop_) {
                desktop_loop_ = sys::DesktopLoop::start();
              }
              return start_save_dialog(ActionRunner{state.runtime, state.repaint}, desktop_loop_,
                                       std::move(file_name));
            },
        .display_path = nullptr,
    };
    // A false result means the dialog is finished. The report is dropped only after the call,
    // which still reads it, and later frames then skip this block.
    if (!show_problem_report(*report_, names_, services)) {
      report_.reset();
    }
  }
}

} // namespace quorvel::desktop
