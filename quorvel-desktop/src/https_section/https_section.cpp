/*
 * Draws the HTTPS card and its serve dialog every frame and runs the changes an admin asks for.
 * show_https_section first copies the frame's asker and state folder into the shared HttpsLinks,
 * which load_https_card reads when the page loader runs it. Drawing only fills an optional pending
 * action; start_https_change then runs it through run_https_change, and take_https_outcome picks
 * up the result in a later frame. While section.change is set, a change is under way and the
 * dialog cannot confirm another.
 */
#include "quorvel/desktop/https_section/https_section.h"

#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/network_service/trust_https_here.h"
#include "quorvel/desktop/rail/page_rail.h"

#include "quorvel/mesh/https/https_ask_check.h"
#include "quorvel/mesh/https/https_names.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/sys/root_store.h"

#include "quorvel/base/clock.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

constexpr float SERVE_PICKER_WIDTH = 300;

// The machine's own names come first, then the names behind it; a name found in both lists appears
// twice, as nothing here removes duplicates.
std::vector<std::string> serveable_names(const mesh::Document& document,
                                         const crypto::EndpointId& machine, std::uint64_t now_ms) {
  std::vector<std::string> names = mesh::machine_own_names(document, machine, now_ms);
  for (std::string& behind : mesh::machine_behind_names(document, machine, now_ms)) {
    names.push_back(std::move(behind));
  }
  return names;
}

// The lambdas written here capture copies, not the two reference parameters, because the loading
// coroutine calls them after this function has returned.
HttpsSectionSources sources_of(const mesh::RulesAsker& asker, const HttpsLinks& links) {
  const mesh::HttpsAsker ask = mesh::https_asker_of(asker.node, asker.control);
  // A copy of the shared_ptr goes into the lambda below, so the thread pool lives at least as long
  // as the source that reads certificates on it.
  std::shared_ptr<asio::thread_pool> blocking = links.blocking;
  return HttpsSectionSources{
      .current = current_rules_of(asker),
      .ask_https =
          [ask](proto::HttpsRequest request) {
            return ask(std::move(request), HTTPS_SECTION_LIMIT);
          },
      .ask_service = network_service_asker(links.place),
      .root_certificates = [blocking] { return sys::read_certificates(*blocking); },
      .machine_names = serveable_names,
      .own = asker.node.endpoint.id(),
      .now_ms = [] { return base::unix_time_ms(); },
  };
}

void caption(std::string_view text) {
  kit::add_muted_text(text);
}

// Draws the open dialog for one frame; section.serve_dialog must hold a value. A confirmed request
// goes out through pending and is started by show_https_section after drawing. Confirming and
// cancelling both reset the optional, which is what closes the dialog.
void show_serve_dialog(HttpsSectionState& section, PageContext& context,
                       std::optional<mesh::HttpsAction>& pending) {
  ServeDialog& dialog = *section.serve_dialog;
  const std::span<const HttpsMachineServing> machines =
      section.data.value() ? std::span<const HttpsMachineServing>(section.data.value()->serving)
                           : std::span<const HttpsMachineServing>();
  // Checked before it is drawn, so the confirm button shows why it is disabled.
  const std::variant<ServeRequest, std::string> check = check_serve_dialog(dialog);
  const auto* request = std::get_if<ServeRequest>(&check);
  const bool busy = section.change.has_value();
  ServeHttpsDialog row{.enabled = request != nullptr && !busy,
                       .reason = request != nullptr
                                     ? std::nullopt
                                     : std::optional<std::string>(std::get<std::string>(check))};
  ServeDialogFlags flags;
  const bool open = show_serve_https_dialog(
      row, [&] { serve_dialog_body(dialog, machines, check, busy, flags); });
  // The button and the Enter key arrive by separate flags, and both must pass the same test. The
  // request points into check, a local, so it outlives the dialog. After the reset the dialog
  // reference dangles, hence the immediate return.
  if ((row.confirm || flags.confirm) && request != nullptr && !busy) {
    pending = serve_action_of(*request);
    section.serve_dialog.reset();
    return;
  }
  // Cancelling discards what was typed, since the form's state lives in the optional itself.
  if (!open || row.cancel || flags.cancel) {
    section.serve_dialog.reset();
  }
  (void)context;
}

} // namespace

// Loads the card's data from whatever links holds when the coroutine runs. With no asker it ends
// in a NotFound error, which the card shows as a sentence.
asio::awaitable<base::Result<HttpsSection>> load_https_card(std::shared_ptr<HttpsLinks> links) {
  if (!links->asker) {
    co_return base::Error(std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET), base::ErrorKind::NotFound);
  }
  // Copied before the first suspension: show_https_section assigns links->asker anew each frame,
  // and the callable must stay alive while its coroutine is awaited.
  RulesAskerMaker make = *links->asker;
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  // Built in its own statement so that the temporary sources are not part of a co_await
  // expression; open_app_link in hand_off.cpp gives the g++ 12 reason.
  auto loading = load_https_section(sources_of(*asker, *links));
  co_return co_await std::move(loading);
}

// Takes its arguments by value because it keeps running over many frames, long after the button
// press that started it. A fresh asker is made for each change rather than reusing the one that
// loaded the card.
asio::awaitable<base::Result<std::string>> run_https_change(RulesAskerMaker make,
                                                            std::shared_ptr<HttpsLinks> links,
                                                            mesh::HttpsAction action) {
  base::Result<mesh::RulesAsker> asker = co_await make();
  if (!asker) {
    co_return std::move(asker.error());
  }
  const AskNetworkService ask_service = network_service_asker(links->place);
  // The session and the trust callback each get their own copy, so the callback does not depend on
  // this local or on the session it is moved along with.
  const mesh::RulesAsker made = *asker;
  mesh::HttpsSession session{made, mesh::https_asker_of(made.node, made.control),
                             links->state_folder, [made, ask_service](bool on) {
                               return trust_network_authorities_here(current_rules_of(made),
                                                                     ask_service, on);
                             }};
  auto running = mesh::run_https_action(std::move(session), std::move(action));
  co_return co_await std::move(running);
}

// The loader ignores the node slot and endpoint id it is handed and works from links alone. Its
// lambda copies the shared_ptr member, so links has to be initialised before data, which follows
// the order of declaration in the class.
HttpsSectionState::HttpsSectionState()
    : links(std::make_shared<HttpsLinks>()),
      data([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return load_https_card(links);
      }) {}

// Draws the fields and edits dialog in place. The check was made before drawing, so text changed
// in this frame is judged in the next one.
void serve_dialog_body(ServeDialog& dialog, std::span<const HttpsMachineServing> machines,
                       const std::variant<ServeRequest, std::string>& check, bool busy,
                       ServeDialogFlags& flags) {
  caption(SERVE_MACHINE_CAPTION);
  const std::vector<kit::Choice<std::string>> machine_choices = collect_machine_choices(machines);
  // Kept to notice a new pick. A name chosen for the previous machine would not belong to the new
  // one, so it is cleared before the name choices are collected.
  const std::string before = dialog.machine;
  kit::pick_with_search<std::string>(SERVE_MACHINE_PICKER, SERVE_PICKER_WIDTH, dialog.machine,
                                     dialog.machine.empty()
                                         ? std::string_view(kit::CHOOSE_A_MACHINE)
                                         : std::string_view(dialog.machine),
                                     machine_choices);
  if (dialog.machine != before) {
    dialog.name.clear();
  }
  const std::vector<kit::Choice<std::string>> names =
      collect_name_choices(machines, dialog.machine);
  caption(SERVE_NAME_CAPTION);
  // The list is empty when the machine is not among those loaded, and then only the text field
  // below offers a name. A name typed by hand that matches no choice is shown in the picker as
  // typed; an empty name matches the first choice and shows its label.
  if (!names.empty()) {
    const auto chosen = std::ranges::find(names, dialog.name, &kit::Choice<std::string>::value);
    kit::pick_with_search<std::string>(SERVE_NAME_PICKER, SERVE_PICKER_WIDTH, dialog.name,
                                       chosen != names.end() ? std::string_view(chosen->label)
                                                             : std::string_view(dialog.name),
                                       names);
  }
  // Any name may be typed as well; the check says whether it leads to the machine.
  kit::add_text_field(dialog.name, {});
  kit::add_muted_text(OTHER_NAMES_NOTE);
  kit::add_labeled_text_field(WHERE_REQUESTS_GO, dialog.target, WHERE_REQUESTS_GO_HINT);
  // The field needs a plain string, so an absent header is edited as empty text. Clearing the
  // field stores nullopt again, not an empty header.
  std::string host = dialog.host_header.value_or(std::string());
  if (kit::add_labeled_text_field(HOST_HEADER_FIELD, host, HOST_HEADER_HINT).changed) {
    dialog.host_header = host.empty() ? std::nullopt : std::optional<std::string>(host);
  }
  // A machine that is not listed and one that has not reported get the same note; one that
  // reported that admins may not choose gets another. The notes inform only and do not change
  // check or the flags.
  const auto machine = std::ranges::find(machines, dialog.machine, &HttpsMachineServing::machine);
  if (machine == machines.end() || !machine->reported) {
    kit::show_tinted_note(MACHINE_HAS_NOT_SAID, kit::AMBER);
  } else if (!machine->reported->admins) {
    kit::show_tinted_note(fmt::format(fmt::runtime(ADMINS_MAY_NOT_CHOOSE_FORMAT), machine->machine),
                          kit::AMBER);
  }
  if (std::holds_alternative<ServeRequest>(check) && !busy && kit::enter_pressed()) {
    flags.confirm = true;
  }
}

// Called each frame. An outcome that is neither Done nor Failed leaves section.change set, which
// keeps the section busy until a later frame.
void take_https_outcome(HttpsSectionState& section, Toasts& toasts) {
  if (!section.change) {
    return;
  }
  const ActionSlot::Outcome outcome = section.change->slot->outcome();
  if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
    // The loaded card predates the change, so it is marked for reloading. A failed change leaves
    // the data as it is.
    section.data.mark_due();
    toasts.push_success(done->text);
    section.change.reset();
  } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    toasts.push_failure(kit::make_sentence(failed->text));
    section.change.reset();
  }
}

// Needs both an asker and a known control id. Otherwise the action is dropped with a failure toast
// and section.change stays untouched.
void start_https_change(HttpsSectionState& section, AppState& state,
                        const std::optional<RulesAskerMaker>& asker, mesh::HttpsAction action) {
  if (!asker || !state.session.control_id) {
    // Dropping the press without a word would leave the admin guessing.
    state.toasts.push_failure(kit::make_sentence(kit::CONTROL_PLANE_NOT_KNOWN_YET));
    return;
  }
  replace_action(section.change,
                 start_action(state.runtime,
                              run_https_change(*asker, section.links, std::move(action)),
                              state.repaint));
}

// The order matters: links are filled before the poll that may start a load from them, and the
// outcome is taken before drawing so that the controls are enabled again in the same frame.
void show_https_section(HttpsSectionState& section, PageContext& context,
                        std::string_view domain_label) {
  AppState& state = context.state;
  section.links->asker = context.rules_asker;
  section.links->state_folder = state.folders.state;
  // Without an asker the loader is not polled, so the card keeps the value or error it already
  // has.
  if (context.rules_asker) {
    const LoaderView frame =
        page_loader_view(state, context.frame, std::chrono::steady_clock::now());
    section.data.poll(frame, page_loader_runtime(state));
  }
  take_https_outcome(section, state.toasts);

  // Shared by the card and the dialog, and acted on once both are drawn. If both set it in one
  // frame, the dialog's action replaces the card's.
  std::optional<mesh::HttpsAction> pending;
  const std::string description =
      fmt::format(fmt::runtime(HTTPS_DESCRIPTION_FORMAT), domain_label, proto::PRIVATE_TLD);
  kit::show_section_card(HTTPS_CARD_TITLE, description, std::nullopt, [&] {
    // Loaded data wins over an error, so a failed reload does not blank a card that still has a
    // value. With neither, the card shows just its title and description.
    if (const std::optional<HttpsSection>& data = section.data.value()) {
      show_https_card_content(
          HttpsCardView{*data, is_admin_view(state.session), section.change.has_value()},
          section.serve_dialog, pending);
    } else if (const std::optional<std::string>& error = section.data.error()) {
      kit::add_colored_label(kit::make_sentence(*error), kit::RED);
    }
  });
  if (section.serve_dialog) {
    show_serve_dialog(section, context, pending);
  }
  if (pending) {
    start_https_change(section, state, context.rules_asker, std::move(*pending));
  }
}

} // namespace quorvel::desktop
