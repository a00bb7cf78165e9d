// The App in its real window, as the program's main starts it, for the tests under Xvfb: a
// fresh state folder (or `--state DIR`), `--open TEXT` and `--page N` as on the command line,
// `--frames N` frames (default 3; 0: until the App quits, drawing only when asked),
// `--hidden` as on the command line, `--quit-after MS` to send Quit into the App's channel from
// another thread as the pipe server does, MS after the first frame, `--quit-at N` to send it
// on the window's own thread once frame N is drawn, `--dialog` to draw a modal
// dialog over the page (dropped when it asks to close),
// `--escape-at N` to press Escape and `--mouse X Y` to hold the pointer there through the input
// script (`--click-at N`: pressed in frame N, let go in the next), `--machines` to draw
// machine action rows, `--close-at N` to have the X server deliver a close request
// (WM_DELETE_WINDOW) to the window after frame N, `--text-size PERCENT` to change the text size
// after the first frame as the Ctrl keys do, `--connected` to draw every frame as an admin's
// device of a network to which it is connected, `--show WHAT` to open one of the app's own windows
// over the page (help, keep-running, quit, consent), or `--show ID[:FORM]` to keep one dialog
// open with a sample record (leave:keep-running, leave:quit, help-window, problem-report,
// update, command-line, and the pages' row dialogs: trust-on, make-key, revoke-key, own-relay,
// clear-relays, sso, sso-off, remove-dns, serve-https, agent-off, website-wish:stands-out,
// website-wish:unsupported, other-website, add-rule, remove-rule, remove-port-rule, open-port,
// confirm-keep, trust-code:first, trust-code:replacement, trust-upgrade, trust-recover,
// add-network:signed, add-network:unsigned, offer-network, admin-password, file-move, file-name,
// file-delete, file-exists, editor-question:conflict, editor-question:unsaved, invite,
// confirm-person:remove, confirm-person:make-admin, confirm-person:make-member, add-by-id,
// website-tickets, update-installed, update-devices, whats-new-window, close-terminals, each over a
// plain line standing in for its page's body), printing "ID[:FORM] shows" once it stands on the
// screen, "ID[:FORM] raised FLAG" for each request its buttons or keys raise, "ID[:FORM] closed"
// when it ends and "ID[:FORM] opened" when it is opened again in the next frame, `--labels FILE` to
// write after each frame the controls that can take a click (keys held down do not repeat then),
// one "MINX MINY MAXX MAXY focused|- enabled|disabled LABEL" line each in window pixels (only the
// topmost dialog's while one stands), `--texts FILE` to write after each frame the texts it
// painted, one "MINX MINY MAXX MAXY TEXT" line each in window pixels (what a test waits for to
// know what the window says now),
// `--screenshot FILE` to save the last frame as a PNG (with `--frames 0`: the first frame in which
// a dialog stands), `--network-tab N` to have the Network page show its tab N when it is next
// chosen, and `--screenshots DIR` to save each frame that shows something new as
// DIR/<page>-<state>.png, and `--print-texts` to print the texts the last frame painted, one
// "painted: TEXT" line each, and `--print-input` to print each event of a frame's ordered input
// list but the pointer's as an "input: ..." line and the text size whenever it changes. Prints the
// time from the start of the process to the first frame drawn, what the window shows (the welcome
// screen or the page, and the dialog on top) whenever that changes, and the number of frames drawn.

#include "quorvel/desktop/window/app_window.h"
#include "quorvel/desktop/command_line/command_line_consent.h"
#include "quorvel/desktop/dialogs/access_dialogs.h"
#include "quorvel/desktop/dialogs/activity_dialogs.h"
#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/dialogs/machine_dialogs.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/dialogs/people_dialogs.h"
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/dialogs/website_dialogs.h"
#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/help/release_notes.h"
#include "quorvel/desktop/input/input_event.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/clickable_labels.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"
#include "quorvel/desktop/network_page/network_page.h"
#include "quorvel/desktop/presence/window_presence.h"
#include "quorvel/desktop/problem_report/problem_report_dialog.h"
#include "quorvel/desktop/start/desktop_main.h"
#include "quorvel/desktop/terminals/terminals_page.h"
#include "quorvel/desktop/testing/gallery_window.h"
#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/testing/window_samples.h"
#include "quorvel/desktop/tray/app_icon.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/report/crash.h"

#include "quorvel/sys/loaded_libraries.h"

#include "quorvel/base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace desktop = quorvel::desktop;

namespace {

const auto PROCESS_START = std::chrono::steady_clock::now();

// What a window manager sends when the person closes the window; at the end of this file, where
// X11's macros cannot reach the rest.
void send_close_request_to_current_window();

// Runs `task` on `io`'s thread and waits for its result.
template <class T> T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  boost::asio::co_spawn(
      io,
      [&promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        promise.set_value(co_await std::move(task));
      },
      boost::asio::detached);
  return future.get();
}

bool draw_sample_dialog() {
  return desktop::kit::show_modal_dialog("update", "Update Quorvel", 420, [] {
    ImGui::TextUnformatted("An admin of your network asks this computer to update Quorvel.");
    desktop::kit::add_filled_button(desktop::kit::NO_ICON, "Update now",
                                    desktop::kit::PRIMARY_BUTTON);
    ImGui::SameLine();
    desktop::kit::add_filled_button(desktop::kit::NO_ICON, "Later", desktop::kit::SECONDARY_BUTTON);
  });
}

quorvel::proto::Device sample_machine(const char* name, std::optional<std::string> access,
                                      bool online, quorvel::crypto::EndpointId id) {
  quorvel::proto::Device device;
  device.id = id;
  device.name = name;
  device.access = std::move(access);
  device.online = online;
  device.info.os = "linux";
  device.tags = {"prod"};
  return device;
}

// Machine rows as the Machines page and a machine's header draw them: everything allowed,
// offline, only ports, and this very computer (the key of the state folder).
void draw_machine_rows(desktop::App& app, const quorvel::crypto::EndpointId& self) {
  using quorvel::crypto::EndpointId;
  const std::string all = "exec, shell, read, write, screen, device, usb";
  static const std::vector<quorvel::proto::Device> machines = {
      sample_machine("build-server", all, true, EndpointId(EndpointId::Array{1})),
      sample_machine("laptop", all, false, EndpointId(EndpointId::Array{2})),
      sample_machine("printer", std::nullopt, true, EndpointId(EndpointId::Array{3})),
      sample_machine("this-desk", all, true, self),
  };
  desktop::AppState& state = app.state();
  state.session.allowed_ports = std::make_shared<const desktop::AllowedPorts>(
      desktop::AllowedPorts{{machines[1].id, {{22, 22}}}, {machines[2].id, {{80, 80}}}});
  ImGui::SetCursorPos(ImVec2(18, 60));
  for (const quorvel::proto::Device& machine : machines) {
    ImGui::PushID(machine.name.c_str());
    ImGui::TextUnformatted(machine.name.c_str());
    ImGui::SameLine(160);
    desktop::draw_machine_actions(state, machine.id, machine, false, desktop::ActionStyle::Filled);
    ImGui::SameLine();
    desktop::draw_machine_access(state, machine, machine.id);
    ImGui::SetCursorPosX(160);
    desktop::draw_machine_actions(state, machine.id, machine, false, desktop::ActionStyle::Plain);
    ImGui::PopID();
  }
  static std::optional<desktop::ScreenSelection> selection;
  ImGui::Separator();
  ImGui::BeginChild("picker", ImVec2(420, 160));
  desktop::draw_screen_machine_list(state, "", machines, selection);
  ImGui::EndChild();
}

// A report as the failure hook leaves it, for the App to offer at its start.
bool leave_problem_report(const std::filesystem::path& state) {
  const quorvel::mesh::report::Crash crash = desktop::testing::sample_crash(
      "2026-03-05T23:29:59.000000Z  INFO quorvel: Quorvel 0.5.0-beta started");
  const std::filesystem::path path = quorvel::mesh::report::crash_report_path(state);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << quorvel::mesh::report::crash_report_text(crash);
  return std::filesystem::exists(path);
}

desktop::kit::ModalFrame window_modal_frame() {
  return [](const desktop::kit::ModalRequest& request, const std::function<void()>& content) {
    return desktop::kit::show_modal_dialog(request.id, request.title, request.width, content);
  };
}

// The update prompt after a download that stalled, as the App's updater keeps it once a check
// found a new version; drawn in the App's own modal frame.
struct SampleUpdate {
  quorvel::base::ManualClock clock;
  desktop::AppUpdater updater{clock, "/nonexistent/quorvel-app-window", std::nullopt,
                              std::filesystem::path("/usr/bin/quorvel"),
                              std::vector<std::filesystem::path>{"/usr/bin"}};

  SampleUpdate() {
    desktop::SessionState connected;
    connected.phase.value = desktop::SessionPhase::Connected{};
    desktop::testing::keep_stalled_sample_update(updater, connected);
  }

  // Its link "What's new" opens the App's own window.
  void draw(desktop::App& app, desktop::kit::ModalFrame modal, std::function<void()> start_update) {
    desktop::show_update_dialog(updater, std::nullopt,
                                desktop::UpdateDialogServices{
                                    .modal = std::move(modal),
                                    .start_update = std::move(start_update),
                                    .open_whats_new = [&] { app.services().open_whats_new(); },
                                });
  }
};

std::uint64_t sample_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The records of the pages' dialogs that draw a button row under a body of the page, as their
// pages start them; a plain line stands in for each body.
struct RowDialogRecords {
  // The App's state, for the dialogs that start a task on its runtime; set each frame.
  desktop::AppState* app = nullptr;
  desktop::RecoveryCodeDialog recovery;
  desktop::AddNetworkDialog add_network{
      .machine = {.name = "build-server", .id = {}, .system = "linux"},
      .network = quorvel::proto::Subnet{*quorvel::base::IpAddress::parse("10.20.0.0"), 16}};
  desktop::FileMoveDialog file_move{.source_folder = "/home/ann",
                                    .shown_folder = "/home/ann/projects",
                                    .listing = desktop::FolderListing::Listed};
  desktop::TrustOnDialog trust_on;
  desktop::WhoDecidesSlot who_decides;
  desktop::NetworkChangeDialog change;
  desktop::RemoveNameDialog remove_name;
  std::optional<quorvel::mesh::DnsChange> dns_change;
  desktop::ServeHttpsDialog serve{.enabled = true};
  desktop::AgentOffDialog agent_off;
  desktop::ThisComputerSlot this_computer;
  desktop::WebsiteWishDialog wish;
  desktop::OtherWebsiteDialog other_website;
  desktop::AddRuleDialog add_rule{.enabled = true};
  desktop::RemoveRuleDialog remove_rule;
  desktop::OpenPortDialog open_port{.port = "8080"};
  desktop::ConfirmKeepDialog keep;
  desktop::AdminPasswordDialog admin{.password = "sample"};
  desktop::FileNameDialog file_name;
  desktop::FileDeleteDialog file_delete;
  desktop::FileExistsDialog file_exists{.file = 1};
  desktop::EditorQuestionDialog editor;
  desktop::InviteDialog invite{.enabled = true};
  // A network offered now, typed again.
  desktop::OfferNetworkDialog offer{
      .network = std::optional<quorvel::proto::Subnet>(
          quorvel::proto::Subnet{*quorvel::base::IpAddress::parse("192.168.1.0"), 24}),
      .offered = true};
  // Nothing typed back yet.
  desktop::WriteDownCodeDialog code{.code = "ABCD-EFGH-IJKL-MNOP", .groups = {1, 3}};
  desktop::UpdateInstalled installed{.note = "Quitting now would end your shell on desk."};
  desktop::UpdateDevicesDialog devices{.count = 3};
  desktop::WhatsNewWindow whats_new{.unpublished_build = 321, .available_height = 360};
  std::optional<desktop::ConfirmPersonDialog> person;
  desktop::AddByIdDialog add_by_id{.name = "nas", .machine_id = "sample"};
  desktop::WebsiteTicketsDialog tickets{{
      {.name = "laptop",
       .ticket = "join-sample-laptop",
       .expires = true,
       .expires_at_ms = sample_now_ms() + 3'600'000},
      {.name = "printer", .ticket = "join-sample-printer"},
  }};
};

// Draws one of those dialogs and adds the names of the requests it raised, and what it says
// while it stays open after "says "; false once it asked to close.
using RowDialog = bool (*)(RowDialogRecords&, std::vector<std::string>&);

constexpr std::string_view SAYS = "says ";

void text_line(const char* text) {
  ImGui::TextUnformatted(text);
}

void raise_if(bool flag, const char* name, std::vector<std::string>& raised) {
  if (flag) {
    raised.emplace_back(name);
  }
}

constexpr std::array ALL_NETWORK_CHANGES = {
    desktop::NetworkChange::MakeKey,       desktop::NetworkChange::RevokeKey,
    desktop::NetworkChange::OwnRelay,      desktop::NetworkChange::ClearRelays,
    desktop::NetworkChange::CompanySignIn, desktop::NetworkChange::CompanySignInOff,
};

std::optional<desktop::NetworkChange> network_change_named(std::string_view name) {
  for (desktop::NetworkChange change : ALL_NETWORK_CHANGES) {
    if (desktop::network_change_look(change).id == name) {
      return change;
    }
  }
  return std::nullopt;
}

template <desktop::NetworkChange CHANGE>
bool draw_network_change(RowDialogRecords& records, std::vector<std::string>& raised) {
  const std::string title =
      fmt::format(fmt::runtime(desktop::network_change_look(CHANGE).title), "office");
  const bool open = desktop::show_network_change_dialog(
      CHANGE, title, records.change, [] { text_line("The section's form stands here."); });
  raise_if(records.change.confirm, "confirm", raised);
  raise_if(records.change.cancel, "cancel", raised);
  return open;
}

// A check of the groups typed back that fails shows its error and leaves the dialog open.
template <desktop::RecoveryCodeReason REASON>
bool draw_write_down_code(RowDialogRecords& records, std::vector<std::string>& raised) {
  records.code.reason = REASON;
  const bool had_error = records.code.error.has_value();
  const bool open = desktop::show_write_down_code_dialog(
      records.code, [] { text_line("ABCD-EFGH-IJKL-MNOP; type groups 2 and 4 back here."); });
  raise_if(records.code.matches, "matches", raised);
  if (!had_error && records.code.error) {
    raised.push_back(std::string(SAYS) + *records.code.error);
  }
  raise_if(records.code.second, "second", raised);
  return open;
}

// The task that the recovery code and network dialogs start: it ends at once.
boost::asio::awaitable<quorvel::base::Result<void>> sample_task() {
  co_return quorvel::base::Result<void>{};
}

// A task started ends the dialog, as its page then waits for the outcome; an error shown is said.
void raise_started(const std::optional<desktop::StartedAction>& task,
                   const std::optional<std::string>& error, bool had_error,
                   std::vector<std::string>& raised) {
  raise_if(task.has_value(), "start", raised);
  if (!had_error && error) {
    raised.push_back(std::string(SAYS) + *error);
  }
}

template <bool UPGRADE>
bool draw_recovery_code(RowDialogRecords& records, std::vector<std::string>& raised) {
  const bool had_error = records.recovery.error.has_value();
  const auto body = [] {
    text_line("The recovery code's field stands here.");
  };
  const desktop::RecoveryCodeAction action = [](desktop::RecoveryCodeTask) {
    return sample_task();
  };
  const bool open =
      UPGRADE ? desktop::show_trust_upgrade_dialog(records.recovery, *records.app, action, body)
              : desktop::show_trust_recover_dialog(records.recovery, *records.app, action, body);
  raise_started(records.recovery.task, records.recovery.error, had_error, raised);
  raise_if(records.recovery.cancel, "cancel", raised);
  return open;
}

template <bool SIGNED_RULES>
bool draw_add_network(RowDialogRecords& records, std::vector<std::string>& raised) {
  const bool had_error = records.add_network.error.has_value();
  const bool open = desktop::show_add_network_dialog(
      records.add_network, SIGNED_RULES, *records.app,
      [](desktop::AddNetworkTask) { return sample_task(); },
      [] { text_line("10.20.0.0/16 behind build-server."); });
  raise_started(records.add_network.task, records.add_network.error, had_error, raised);
  raise_if(records.add_network.cancel, "cancel", raised);
  if (!records.add_network.cancel && !records.add_network.open) {
    raised.emplace_back("go to who decides");
  }
  return open;
}

template <desktop::PersonChange CHANGE>
bool draw_confirm_person(RowDialogRecords& records, std::vector<std::string>& raised) {
  if (!records.person) {
    records.person = desktop::confirm_person_dialog(CHANGE);
  }
  const bool open = desktop::show_confirm_person_dialog(
      *records.person, desktop::confirm_person_title(CHANGE, "ada@example.com"),
      [] { text_line("ada@example.com has 2 devices in the network."); });
  raise_if(records.person->confirm, "confirm", raised);
  raise_if(records.person->cancel, "cancel", raised);
  return open;
}

const std::map<std::string, RowDialog, std::less<>>& row_dialogs() {
  using Records = RowDialogRecords;
  using Raised = std::vector<std::string>;
  static const std::map<std::string, RowDialog, std::less<>> dialogs = {
      {"trust-on",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_trust_on_dialog(r.trust_on, r.who_decides, [] {
           text_line("Who decides explains signed rules here.");
         });
         raise_if(r.who_decides.has_value(), "turn on", raised);
         raise_if(r.trust_on.cancel, "cancel", raised);
         return open;
       }},
      {"trust-code:first", draw_write_down_code<desktop::RecoveryCodeReason::FirstCode>},
      {"trust-code:replacement", draw_write_down_code<desktop::RecoveryCodeReason::Replacement>},
      {"trust-upgrade", draw_recovery_code<true>},
      {"trust-recover", draw_recovery_code<false>},
      {"add-network:signed", draw_add_network<true>},
      {"add-network:unsigned", draw_add_network<false>},
      {"make-key", draw_network_change<desktop::NetworkChange::MakeKey>},
      {"revoke-key", draw_network_change<desktop::NetworkChange::RevokeKey>},
      {"own-relay", draw_network_change<desktop::NetworkChange::OwnRelay>},
      {"clear-relays", draw_network_change<desktop::NetworkChange::ClearRelays>},
      {"sso", draw_network_change<desktop::NetworkChange::CompanySignIn>},
      {"sso-off", draw_network_change<desktop::NetworkChange::CompanySignInOff>},
      {"remove-dns",
       [](Records& r, Raised& raised) {
         const bool open =
             desktop::show_remove_name_dialog(r.remove_name, "Remove nas?", r.dns_change,
                                              [] { text_line("nas points to 100.64.0.7."); });
         raise_if(r.dns_change.has_value(), "remove", raised);
         raise_if(r.remove_name.cancel, "cancel", raised);
         return open;
       }},
      {"serve-https",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_serve_https_dialog(
             r.serve, [] { text_line("The web app's port and name stand here."); });
         raise_if(r.serve.confirm, "confirm", raised);
         raise_if(r.serve.cancel, "cancel", raised);
         return open;
       }},
      {"offer-network",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_offer_network_dialog(
             r.offer, r.this_computer, [] { text_line("192.168.1.0/24 is offered now."); });
         if (r.this_computer) {
           const auto* request = std::get_if<desktop::OfferNetworkRequest>(&*r.this_computer);
           raised.emplace_back(request == nullptr ? "turn off"
                               : request->kind == desktop::OfferNetworkRequest::Kind::Offer
                                   ? "offer"
                                   : "stop offering");
         }
         raise_if(r.offer.cancel, "cancel", raised);
         return open;
       }},
      {"agent-off",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_agent_off_dialog(r.agent_off, r.this_computer, [] {
           text_line("Your network can no longer reach this computer.");
         });
         raise_if(r.this_computer.has_value(), "turn off", raised);
         raise_if(r.agent_off.cancel, "cancel", raised);
         return open;
       }},
      {"website-wish:stands-out",
       [](Records& r, Raised& raised) {
         r.wish.stands_out = true;
         const bool open =
             desktop::show_website_wish_dialog(r.wish, desktop::WISH_STANDS_OUT_TITLE, [] {
               text_line("The website asks to add an admin.");
             });
         raise_if(r.wish.yes, "yes", raised);
         raise_if(r.wish.no, "no", raised);
         return open;
       }},
      {"website-wish:unsupported",
       [](Records& r, Raised& raised) {
         r.wish.unsupported = "Moving a machine to another network";
         const bool open =
             desktop::show_website_wish_dialog(r.wish, desktop::WISH_UNSUPPORTED_TITLE, [] {
               text_line("The website asks to move a machine.");
             });
         raise_if(r.wish.yes, "yes", raised);
         raise_if(r.wish.no, "no", raised);
         return open;
       }},
      {"other-website",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_other_website_dialog(
             r.other_website, [] { text_line("console.example.com is now console.example.org."); });
         raise_if(r.other_website.use, "use", raised);
         raise_if(r.other_website.cancel, "cancel", raised);
         return open;
       }},
      {"add-rule",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_add_rule_dialog(
             r.add_rule, [] { text_line("The rule's who, what and where stand here."); });
         raise_if(r.add_rule.save, "save", raised);
         raise_if(r.add_rule.cancel, "cancel", raised);
         return open;
       }},
      {"remove-rule",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_remove_rule_dialog(
             r.remove_rule, [] { text_line("ann@example.com may use shell on build-server."); });
         raise_if(r.remove_rule.remove, "remove", raised);
         raise_if(r.remove_rule.cancel, "cancel", raised);
         return open;
       }},
      {"remove-port-rule",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_remove_port_rule_dialog(
             r.remove_rule, [] { text_line("Port 8080 of build-server is open to everyone."); });
         raise_if(r.remove_rule.remove, "remove", raised);
         raise_if(r.remove_rule.cancel, "cancel", raised);
         return open;
       }},
      {"open-port",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_open_port_dialog(
             r.open_port, [] { text_line("The port's number and who may reach it stand here."); });
         raise_if(r.open_port.open, "open", raised);
         raise_if(r.open_port.cancel, "cancel", raised);
         return open;
       }},
      {"confirm-keep",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_confirm_keep_dialog(
             r.keep, "7 days", [] { text_line("Activity older than 7 days is removed now."); });
         raise_if(r.keep.remove, "remove", raised);
         raise_if(r.keep.cancel, "cancel", raised);
         return open;
       }},
      {"admin-password",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_admin_password_dialog(
             r.admin, "build-server", [] { text_line("The password field stands here."); });
         raise_if(r.admin.proceed, "proceed", raised);
         raise_if(r.admin.cancel, "cancel", raised);
         return open;
       }},
      {"file-name",
       [](Records& r, Raised& raised) {
         const bool open =
             desktop::show_file_name_dialog(r.file_name, desktop::NEW_FOLDER_TITLE,
                                            [] { text_line("The name field stands here."); });
         raise_if(r.file_name.confirm, "confirm", raised);
         raise_if(r.file_name.cancel, "cancel", raised);
         return open;
       }},
      {"file-move",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_file_move_dialog(
             r.file_move, desktop::file_move_title(1, "notes.txt"),
             [] { text_line("The folders of build-server stand here."); });
         raise_if(r.file_move.confirm, "confirm", raised);
         raise_if(r.file_move.cancel, "cancel", raised);
         return open;
       }},
      {"file-delete",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_file_delete_dialog(
             r.file_delete, desktop::file_delete_title(1, "notes.txt"),
             [] { text_line("notes.txt is deleted from build-server for good."); });
         raise_if(r.file_delete.remove, "remove", raised);
         raise_if(r.file_delete.second, "second", raised);
         return open;
       }},
      {"file-exists",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_file_exists_dialog(
             r.file_exists, [] { text_line("notes.txt is already in Downloads."); });
         if (r.file_exists.choice) {
           switch (*r.file_exists.choice) {
           case desktop::ExistingFile::Replace:
             raised.emplace_back("replace");
             break;
           case desktop::ExistingFile::KeepBoth:
             raised.emplace_back("keep both");
             break;
           case desktop::ExistingFile::Skip:
             raised.emplace_back("skip");
             break;
           }
         }
         return open;
       }},
      {"editor-question:conflict",
       [](Records& r, Raised& raised) {
         r.editor.mode = desktop::EditorQuestion::Conflict;
         const bool open = desktop::show_editor_question_dialog(
             r.editor, "notes.txt", [] { text_line("notes.txt changed on build-server."); });
         raise_if(r.editor.first, "first", raised);
         raise_if(r.editor.second, "second", raised);
         raise_if(r.editor.cancel, "cancel", raised);
         return open;
       }},
      {"editor-question:unsaved",
       [](Records& r, Raised& raised) {
         r.editor.mode = desktop::EditorQuestion::Unsaved;
         const bool open = desktop::show_editor_question_dialog(
             r.editor, "notes.txt", [] { text_line("Your changes are lost otherwise."); });
         raise_if(r.editor.first, "first", raised);
         raise_if(r.editor.second, "second", raised);
         raise_if(r.editor.cancel, "cancel", raised);
         return open;
       }},
      {"invite",
       [](Records& r, Raised& raised) {
         const bool open =
             desktop::show_invite_dialog(r.invite, "Invite another device of ann",
                                         [] { text_line("The invite's form stands here."); });
         raise_if(r.invite.create, "create", raised);
         raise_if(r.invite.cancel, "cancel", raised);
         return open;
       }},
      {"confirm-person:remove", draw_confirm_person<desktop::PersonChange::Remove>},
      {"confirm-person:make-admin", draw_confirm_person<desktop::PersonChange::MakeAdmin>},
      {"confirm-person:make-member", draw_confirm_person<desktop::PersonChange::MakeMember>},
      {"add-by-id",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_add_by_id_dialog(r.add_by_id);
         raise_if(r.add_by_id.add, "add", raised);
         return open;
       }},
      // The update dialogs that the App does not open by itself here: the prompt once a new
      // version is installed, the confirmation before devices update, and the What's new window
      // for an offer whose notes are not published yet.
      {"update-installed",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_update_installed_dialog(r.installed, window_modal_frame());
         raise_if(r.installed.open_now, "open now", raised);
         raise_if(r.installed.later, "later", raised);
         return open;
       }},
      {"update-devices",
       [](Records& r, Raised& raised) {
         const bool open =
             desktop::show_update_devices_dialog(r.devices, false, window_modal_frame());
         raise_if(r.devices.confirm, "confirm", raised);
         raise_if(r.devices.cancel, "cancel", raised);
         return open;
       }},
      {"whats-new-window",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_whats_new_window(r.whats_new, window_modal_frame(), [] {
           desktop::show_release_notes(
               {"Quorvel 0.6.0",
                {{"New", {"Ports open from the app", "The Updates page lists every device"}},
                 {"Fixed", {"A stalled download can be tried again"}}}});
         });
         raise_if(r.whats_new.close, "close", raised);
         return open;
       }},
      {"close-terminals",
       [](Records&, Raised& raised) {
         const std::vector<std::string> machines = {"alpha", "beta"};
         desktop::CloseTerminalsAnswer answer;
         const bool open = desktop::kit::show_modal_dialog(
             desktop::CLOSE_TERMINALS_DIALOG_ID, desktop::close_terminals_title(3),
             desktop::CLOSE_TERMINALS_DIALOG_WIDTH, [&] {
               answer =
                   desktop::show_close_terminals_dialog(desktop::close_terminals_text(machines));
             });
         raise_if(answer.close, "close", raised);
         raise_if(answer.keep, "keep", raised);
         return open;
       }},
      {"website-tickets",
       [](Records& r, Raised& raised) {
         const bool open = desktop::show_website_tickets_dialog(r.tickets, sample_now_ms());
         raise_if(r.tickets.done, "done", raised);
         return open;
       }},
  };
  return dialogs;
}

// One of the app's dialogs kept open over the page with a sample record: each request it
// raises and its end are printed, and once it ended it is opened again in the next frame.
class ShownDialog {
public:
  ShownDialog(std::string name, std::filesystem::path folder, boost::asio::io_context& io,
              quorvel::crypto::EndpointId self)
      : name_(std::move(name)), folder_(std::move(folder)), io_(io), self_(self) {}

  // The names it takes.
  static bool takes(std::string_view name) {
    return name == "leave:keep-running" || name == "leave:quit" || name == "help-window" ||
           name == "problem-report" || name == "update" || name == "command-line" ||
           row_dialogs().contains(name);
  }

  // Once a frame, after the App drew its own dialogs.
  void draw(desktop::App& app) {
    if (!open_) {
      open();
    }
    if (name_ == "leave:keep-running" || name_ == "leave:quit") {
      draw_leave();
    } else if (name_ == "help-window") {
      if (!desktop::chosen_help_topic()) {
        closed();
      }
    } else if (name_ == "problem-report") {
      draw_problem_report();
    } else if (name_ == "update") {
      draw_update(app);
    } else if (name_ == "command-line") {
      draw_command_line();
    } else {
      draw_row_dialog(app);
    }
  }

  // Once a frame is rendered: "ID[:FORM] shows" the first time the opened dialog stands on the
  // screen (it is measured, unseen, in its first frame).
  void rendered() {
    const ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
    if (open_ && !stands_ && modal != nullptr && !modal->Hidden && modal->Active) {
      stands_ = true;
      say("shows");
    }
  }

private:
  void say(std::string_view what) {
    std::printf("%s %.*s\n", name_.c_str(), static_cast<int>(what.size()), what.data());
    std::fflush(stdout);
  }
  void raised(std::string_view flag) { say("raised " + std::string(flag)); }
  void closed() {
    open_ = false;
    stands_ = false;
    say("closed");
  }

  desktop::kit::ModalFrame modal() {
    return [this](const desktop::kit::ModalRequest& request, const std::function<void()>& content) {
      frame_open_ =
          desktop::kit::show_modal_dialog(request.id, request.title, request.width, content);
      return frame_open_;
    };
  }

  void open() {
    if (name_ == "help-window") {
      desktop::choose_help_topic(desktop::HelpTopic::Machines);
    } else if (name_ == "problem-report") {
      // A folder of its own, so that the App does not offer the same report at its start.
      const std::filesystem::path reports = folder_ / "sample-report";
      if (!leave_problem_report(reports)) {
        std::fprintf(stderr, "Error: cannot write the problem report\n");
        return;
      }
      report_ = desktop::find_problem_report(reports);
    } else if (name_ == "update") {
      if (!update_) {
        update_.emplace();
      }
      update_->updater.set_show_dialog(true);
    } else if (name_ == "command-line") {
      consent_ = desktop::ConsentStep{
          std::make_shared<desktop::CommandLineConsent>(quorvel::base::SystemClock::instance())};
    }
    row_records_ = RowDialogRecords{};
    if (const std::optional<desktop::NetworkChange> change = network_change_named(name_)) {
      row_records_.change = desktop::network_change_dialog(*change);
    }
    if (opened_before_) {
      say("opened");
    }
    opened_before_ = true;
    open_ = true;
  }

  void draw_leave() {
    const bool quit_form = name_ == "leave:quit";
    desktop::LeaveAnswer answer;
    const bool open = desktop::kit::show_modal_dialog(
        "leave", quit_form ? desktop::QUIT_TITLE : desktop::KEEP_RUNNING_TITLE,
        desktop::LEAVE_DIALOG_WIDTH, [&] {
          answer = desktop::show_leave_dialog_body(quit_form ? desktop::LeaveQuestion::ConfirmQuit
                                                             : desktop::LeaveQuestion::KeepRunning,
                                                   std::nullopt);
        });
    if (answer.keep) {
      raised("keep running");
    }
    if (answer.quit) {
      raised("quit");
    }
    if (answer.keep || answer.quit || !open) {
      closed();
    }
  }

  void draw_problem_report() {
    if (!report_) {
      closed();
      return;
    }
    const bool shown_before = report_->show_text;
    frame_open_ = true;
    const bool stays = desktop::show_problem_report(
        *report_, desktop::ReportNames{},
        desktop::ProblemReportServices{
            .modal = modal(),
            .toast = [](std::string, desktop::kit::Colour, std::chrono::seconds) {},
            // The person leaves the "Save as" dialog without a file.
            .start_save =
                [this](std::string) {
                  raised("save");
                  return desktop::start_action(
                      io_.get_executor(),
                      []() -> boost::asio::awaitable<quorvel::base::Result<std::string>> {
                        co_return std::string();
                      }(),
                      [] {});
                },
        });
    if (report_->show_text != shown_before) {
      raised("toggle");
    }
    if (!stays) {
      if (frame_open_) {
        raised("don't send");
      }
      report_.reset();
      closed();
    }
  }

  void draw_update(desktop::App& app) {
    frame_open_ = true;
    update_->draw(app, modal(), [this] { raised("start"); });
    if (!update_->updater.show_dialog()) {
      if (frame_open_) {
        raised("later");
      }
      closed();
    }
  }

  void draw_command_line() {
    desktop::CommandLineConsent& consent = *consent_->consent;
    // The tool polls while it waits.
    consent.answer_command_line();
    desktop::SessionState snapshot;
    quorvel::proto::Device own;
    own.id = self_;
    own.name = "this-desk";
    own.user = "ann@example.com";
    own.role = quorvel::proto::MemberRole::Admin;
    own.status = quorvel::proto::DeviceStatus::Active;
    snapshot.this_device = own;
    frame_open_ = true;
    bool allowed = false;
    desktop::draw_command_line_consent(
        *consent_, snapshot, self_,
        desktop::ConsentServices{
            .modal = modal(),
            .toast = [](std::string, desktop::kit::Colour, std::chrono::seconds) {},
            .repaint_within = [](double) {},
            // The app has no session to make the ticket in: the tool is told so.
            .start_ticket = [&](desktop::InviteTerms) -> std::optional<desktop::StartedAction> {
              allowed = true;
              raised("allow");
              return std::nullopt;
            },
        });
    const desktop::ConsentState state = consent.state();
    if (const auto* refused = std::get_if<desktop::ConsentState::Refused>(&state.value)) {
      if (!allowed && frame_open_ && refused->reason == desktop::NOT_ALLOWED_IN_APP) {
        raised("deny");
      }
      closed();
    }
  }

  // A page's row dialog ends with the first request it raises, as its page drops it then.
  void draw_row_dialog(desktop::App& app) {
    row_records_.app = &app.state();
    std::vector<std::string> requests;
    const bool open = row_dialogs().find(name_)->second(row_records_, requests);
    bool request_raised = false;
    for (const std::string& request : requests) {
      if (request.starts_with(SAYS)) {
        say(request);
      } else {
        raised(request);
        request_raised = true;
      }
    }
    if (!open || request_raised) {
      closed();
    }
  }

  std::string name_;
  std::filesystem::path folder_;
  RowDialogRecords row_records_;
  boost::asio::io_context& io_;
  quorvel::crypto::EndpointId self_;
  bool open_ = false;
  bool opened_before_ = false;
  bool stands_ = false;
  // What the dialog's frame said in this frame: false once it asked to close.
  bool frame_open_ = true;
  std::optional<desktop::ProblemReportDialog> report_;
  std::optional<SampleUpdate> update_;
  std::optional<desktop::ConsentStep> consent_;
};

// The texts painted into `painter` alone in the frame just rendered.
std::vector<desktop::testing::DrawnText> texts_painted_by(const ImDrawList& painter) {
  ImDrawData& data = ImGui::GetCurrentContext()->Viewports[0]->DrawDataP;
  ImDrawList** lists = data.CmdLists;
  const int count = data.CmdListsCount;
  ImDrawList* one[] = {const_cast<ImDrawList*>(&painter)};
  data.CmdLists = one;
  data.CmdListsCount = 1;
  std::vector<desktop::testing::DrawnText> texts =
      desktop::testing::drawn_texts(*ImGui::GetCurrentContext());
  data.CmdLists = lists;
  data.CmdListsCount = count;
  return texts;
}

// The controls of the frame just rendered that a click can reach, each with the texts painted
// inside it as its label; only the topmost dialog's while one stands, none of a window that is
// still being measured (it is not on the screen yet); then the count of keys held down.
std::string clickable_labels_text() {
  const ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
  std::map<const ImDrawList*, std::vector<desktop::testing::DrawnText>> texts;
  std::string text;
  for (const desktop::kit::ClickableControl& control : desktop::kit::clickable_controls()) {
    if (control.root == nullptr || control.root->Hidden || !control.root->Active ||
        (modal != nullptr && control.root != modal->RootWindow)) {
      continue;
    }
    auto found = texts.find(control.painter);
    if (found == texts.end()) {
      found = texts.emplace(control.painter, texts_painted_by(*control.painter)).first;
    }
    std::vector<desktop::testing::DrawnText> inside;
    for (const desktop::testing::DrawnText& painted : found->second) {
      const float x = (painted.min.x + painted.max.x) / 2;
      const float y = (painted.min.y + painted.max.y) / 2;
      if (x >= control.min.x && x <= control.max.x && y >= control.min.y && y <= control.max.y) {
        inside.push_back(painted);
      }
    }
    std::sort(inside.begin(), inside.end(), [](const auto& a, const auto& b) {
      return a.min.y != b.min.y ? a.min.y < b.min.y : a.min.x < b.min.x;
    });
    std::string label;
    for (const desktop::testing::DrawnText& painted : inside) {
      label += (label.empty() ? "" : " ") + painted.text;
    }
    char line[128];
    std::snprintf(line, sizeof line, "%d %d %d %d %s %s ", static_cast<int>(control.min.x),
                  static_cast<int>(control.min.y), static_cast<int>(control.max.x),
                  static_cast<int>(control.max.y), control.focused ? "focused" : "-",
                  control.enabled ? "enabled" : "disabled");
    text += line + label + "\n";
  }
  // How many keys the frame saw held down, as its start read them (the live key states may
  // already hold what arrived since): a test lets a key go only once a frame has seen it, since a
  // key pressed and let go between the starts of two frames never reaches ImGui.
  const ImGuiIO& io = ImGui::GetIO();
  const auto held = std::count_if(std::begin(io.KeysDownDuration), std::end(io.KeysDownDuration),
                                  [](float duration) { return duration >= 0.0f; });
  text += "keys-down " + std::to_string(held) + "\n";
  // The same for the mouse buttons: a click whose button goes up before a frame begins with it
  // down never reaches a control.
  const auto buttons =
      std::count_if(std::begin(io.MouseDownDuration), std::end(io.MouseDownDuration),
                    [](float duration) { return duration >= 0.0f; });
  text += "buttons-down " + std::to_string(buttons) + "\n";
  return text;
}

// Replaces `file` with `text` at once, so that a reader never sees half of it.
bool write_whole_file(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temporary = file.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      return false;
    }
  }
  std::error_code failed;
  std::filesystem::rename(temporary, file, failed);
  return !failed;
}

// "welcome" (with a join under way or failed) or the page's title, then the dialog on top of
// it, if any.
std::string what_the_window_shows(desktop::App& app) {
  std::string shown(app.welcome_shown() ? "welcome" : desktop::page_title(app.page()));
  if (app.welcome_shown()) {
    const desktop::SessionPhase& phase = app.state().session.phase;
    if (const auto* failed = std::get_if<desktop::SessionPhase::JoinFailed>(&phase.value)) {
      shown += ", join failed: " + failed->failure + " (the field holds \"" +
               app.pages().welcome.state.ticket + "\")";
    } else if (std::holds_alternative<desktop::SessionPhase::Joining>(phase.value)) {
      shown += ", joining";
    }
  }
  // A dialog is seen from its second frame on: its first lays it out unseen.
  if (ImGuiWindow* modal = ImGui::GetTopMostAndVisiblePopupModal()) {
    shown += std::string(", dialog ") + modal->Name;
  }
  return shown;
}

// "settings-dialog-leave" for "Settings, dialog leave": the words of what the window shows in
// lower case, up to a failure's text.
std::string screenshot_name(const std::string& shown) {
  std::string name;
  for (char c : shown.substr(0, shown.find(':'))) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!name.empty() && name.back() != '-') {
      name += '-';
    }
  }
  while (!name.empty() && name.back() == '-') {
    name.pop_back();
  }
  return name;
}

} // namespace

namespace {

std::string input_key_name(desktop::TerminalKey key) {
  using desktop::TerminalKey;
  const int index = static_cast<int>(key);
  if (index >= static_cast<int>(TerminalKey::A) && index <= static_cast<int>(TerminalKey::Z)) {
    return std::string(1, static_cast<char>('A' + index - static_cast<int>(TerminalKey::A)));
  }
  if (key == TerminalKey::Equals) {
    return "Equals";
  }
  if (key == TerminalKey::Enter) {
    return "Enter";
  }
  return std::to_string(index);
}

// One "input: ..." line for each event but the pointer's.
void print_frame_input(const std::vector<desktop::InputEvent>& events) {
  namespace event = desktop::input_event;
  for (const desktop::InputEvent& each : events) {
    std::string line;
    if (const auto* key = std::get_if<event::Key>(&each)) {
      line = fmt::format("key {} {}{}{}{}", input_key_name(key->key), key->pressed ? "down" : "up",
                         key->modifiers.ctrl ? " ctrl" : "", key->modifiers.shift ? " shift" : "",
                         key->modifiers.alt ? " alt" : "");
    } else if (const auto* text = std::get_if<event::Text>(&each)) {
      line = "text " + text->text;
    } else if (std::holds_alternative<event::Copy>(each)) {
      line = "copy";
    } else if (std::holds_alternative<event::Cut>(each)) {
      line = "cut";
    } else if (const auto* paste = std::get_if<event::Paste>(&each)) {
      line = "paste " + paste->text;
    } else if (const auto* focus = std::get_if<event::WindowFocus>(&each)) {
      line = focus->focused ? "focus gained" : "focus lost";
    } else {
      continue;
    }
    std::printf("input: %s\n", line.c_str());
  }
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  // This program stands in for the app, so the copy that the app starts as root to change this
  // computer's agent is this program too: it runs as the app's own would.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--agent-change") {
      return desktop::desktop_main(argc, argv);
    }
  }
  quorvel::base::log::init({.default_filter = "error,quorvel=info,glfw=warn,opengl=warn"});
  std::optional<std::filesystem::path> state;
  std::uint64_t frames = 3;
  const char* screenshot = nullptr;
  std::optional<std::filesystem::path> screenshots;
  bool dialog = false;
  bool machines = false;
  bool hidden = false;
  bool print_texts = false;
  bool print_input = false;
  std::optional<std::uint64_t> escape_at;
  std::optional<std::uint64_t> click_at;
  std::optional<int> quit_after;
  std::optional<std::uint64_t> quit_at;
  std::optional<std::uint16_t> text_size;
  std::optional<std::uint64_t> close_at;
  std::optional<ImVec2> mouse;
  std::vector<std::string> open;
  std::optional<desktop::Page> page;
  std::optional<desktop::NetworkTab> network_tab;
  std::string show;
  std::optional<std::filesystem::path> labels;
  std::optional<std::filesystem::path> texts;
  bool connected = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--dialog") {
      dialog = true;
    } else if (arg == "--hidden") {
      hidden = true;
    } else if (arg == "--print-texts") {
      print_texts = true;
    } else if (arg == "--print-input") {
      print_input = true;
    } else if (arg == "--machines") {
      machines = true;
    } else if (arg == "--escape-at" && has_value) {
      escape_at = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--click-at" && has_value) {
      click_at = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--mouse" && i + 2 < argc) {
      const float x = std::strtof(argv[++i], nullptr);
      mouse = ImVec2(x, std::strtof(argv[++i], nullptr));
    } else if (arg == "--close-at" && has_value) {
      close_at = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--text-size" && has_value) {
      text_size = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--quit-after" && has_value) {
      quit_after = std::atoi(argv[++i]);
    } else if (arg == "--quit-at" && has_value) {
      quit_at = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--state" && has_value) {
      state = argv[++i];
    } else if (arg == "--frames" && has_value) {
      frames = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--screenshot" && has_value) {
      screenshot = argv[++i];
    } else if (arg == "--screenshots" && has_value) {
      screenshots = argv[++i];
    } else if (arg == "--open" && has_value) {
      open.emplace_back(argv[++i]);
    } else if (arg == "--connected") {
      connected = true;
    } else if (arg == "--show" && has_value) {
      show = argv[++i];
    } else if (arg == "--labels" && has_value) {
      labels = argv[++i];
    } else if (arg == "--texts" && has_value) {
      texts = argv[++i];
    } else if (arg == "--network-tab" && has_value) {
      network_tab = static_cast<desktop::NetworkTab>(std::atoi(argv[++i]));
    } else if (arg == "--page" && has_value) {
      page = static_cast<desktop::Page>(std::atoi(argv[++i]));
    }
  }
  std::filesystem::path folder = state ? *state
                                       : std::filesystem::temp_directory_path() /
                                             ("quorvel-app-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // A folder of the program's own goes on every way out, a failed start too, once everything
  // that uses it has ended (it is made before them, so it goes after them).
  struct OwnFolder {
    std::optional<std::filesystem::path> path;
    ~OwnFolder() {
      if (path) {
        std::error_code ignored;
        std::filesystem::remove_all(*path, ignored);
      }
    }
  } own_folder{state ? std::nullopt : std::optional(folder)};
  auto key = quorvel::mesh::load_or_create_device_key(folder);
  if (!key) {
    std::fprintf(stderr, "Error: %s\n", key.error().chain_text().c_str());
    return 1;
  }

  quorvel::base::Result<desktop::AppIcon> icon = desktop::make_app_icon();
  if (!icon) {
    std::fprintf(stderr, "Error: %s\n", icon.error().chain_text().c_str());
    return 1;
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  boost::asio::thread_pool keeper_files(1);

  // The node as the program's start binds it, without relays: nothing leaves the machine.
  boost::asio::thread_pool blocking(1);
  const quorvel::mesh::NodeRuntime node_runtime{io.get_executor(), blocking.get_executor()};
  quorvel::base::Result<quorvel::mesh::MeshNode> node = run_on(
      io, quorvel::mesh::bind_mesh_endpoint(node_runtime, {}, std::nullopt, {}, {}, *key, false));
  if (!node) {
    std::fprintf(stderr, "Error: %s\n", node.error().chain_text().c_str());
    return 1;
  }
  desktop::AppStart start{
      .launch =
          {
              .folders = {folder, folder},
              .runtime = io.get_executor(),
              .key = std::make_shared<const quorvel::mesh::DeviceKey>(*key),
              .node = std::make_shared<desktop::NodeSlot>(*node),
              .keeper_files = &keeper_files,
              .preferences = desktop::read_preferences_file(folder, std::nullopt),
              .open = open,
              .hidden = hidden,
              .page = page,
              // The state folder stands in for the agent's: its key is this computer's.
              .here_places = [folder] { return desktop::HerePlaces{folder, std::nullopt, {}}; },
          },
  };
  start.window.icon = std::move(icon->picture);
  if (frames > 0) {
    start.window.frame_limit = frames;
  }
  std::uint64_t drawn = 0;
  const quorvel::crypto::EndpointId self = key->id();
  std::optional<ShownDialog> shown_dialog;
  if (ShownDialog::takes(show)) {
    shown_dialog.emplace(show, folder, io, self);
  }
  bool dialog_shot_taken = false;
  start.launch.steps.logic = [&](desktop::App& app) {
    if (connected) {
      desktop::SessionState& session = app.state().session;
      session.phase.value = desktop::SessionPhase::Connected{};
      quorvel::proto::Device own;
      own.id = self;
      own.name = "this-desk";
      own.user = "ann@example.com";
      own.role = quorvel::proto::MemberRole::Admin;
      session.this_device = std::move(own);
    }
    if (text_size && drawn == 1) {
      app.state().preferences.prefs.text_size = *text_size;
    }
    if (print_input) {
      static std::uint16_t printed_text_size = 0;
      const std::uint16_t now = app.state().preferences.prefs.text_size;
      if (std::exchange(printed_text_size, now) != now) {
        std::printf("text size %u\n", static_cast<unsigned>(now));
        std::fflush(stdout);
      }
    }
    if (drawn != 0) {
      return;
    }
    if (network_tab) {
      app.pages().get<desktop::NetworkPage>().tab = *network_tab;
    }
    if (show == "help") {
      desktop::choose_help_topic(desktop::HelpTopic::Machines);
    } else if (show == "keep-running") {
      app.presence().question = desktop::LeaveQuestion::KeepRunning;
    } else if (show == "quit") {
      app.presence().question = desktop::LeaveQuestion::ConfirmQuit;
    } else if (show == "consent") {
      app.services().consent()->answer_command_line();
    }
  };
  std::string shown;
  // What the frame being drawn shows, when it is new; saved once the frame is rendered.
  std::optional<std::string> new_sight;
  start.launch.steps.dialogs = [&, dialog_open = dialog](desktop::App& app) mutable {
    // A key that a test holds down over slow frames of a busy machine is one press: ImGui's
    // repeat would press it again.
    if (labels) {
      ImGui::GetIO().KeyRepeatDelay = 3600;
    }
    if (shown_dialog) {
      shown_dialog->draw(app);
    }
    if (std::string now = what_the_window_shows(app); now != shown) {
      shown = std::move(now);
      std::printf("the window shows %s\n", shown.c_str());
      std::fflush(stdout);
      new_sight = shown;
    }
    if (machines) {
      draw_machine_rows(app, self);
    }
    if (dialog_open && !draw_sample_dialog()) {
      dialog_open = false;
      std::printf("the dialog closed at frame %llu\n", static_cast<unsigned long long>(drawn));
    }
  };
  if (escape_at || mouse || print_input) {
    start.window.input = [&](ImGuiIO& io, std::uint64_t frame) {
      if (print_input) {
        print_frame_input(desktop::kit::kit_context().frame_input());
      }
      if (escape_at) {
        io.KeysDown[ImGui::GetKeyIndex(ImGuiKey_Escape)] = frame == *escape_at;
      }
      if (mouse) {
        io.MousePos = *mouse;
        io.MouseDown[0] = click_at && frame == *click_at;
      }
    };
  }
  // The wait starts at the first frame: a slow start (a sanitizer build) would otherwise use
  // up the second before anything is drawn.
  std::thread quitter;
  std::shared_ptr<desktop::AppChannel> quit_channel;
  if (quit_after || quit_at) {
    start.serve_pipe = [&](std::shared_ptr<desktop::AppChannel> channel,
                           std::shared_ptr<const desktop::SharedSessionState>) {
      quit_channel = std::move(channel);
    };
  }
  start.window.after_render = [&](std::uint64_t frame, int width,
                                  int height) -> quorvel::base::Result<void> {
    if (frame == 0) {
      // The OpenGL driver, loaded by the first frame, stays mapped after glfwTerminate closes
      // it: what it keeps to the end stays reachable from its globals at the leak check.
      quorvel::sys::keep_loaded_libraries();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - PROCESS_START)
                          .count();
      std::printf("first frame after %lld ms\n", static_cast<long long>(ms));
      std::fflush(stdout);
      if (quit_after) {
        quitter = std::thread([channel = quit_channel, ms = *quit_after] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          channel->send(desktop::app_event::Quit{});
        });
      }
    }
    if (quit_at && frame == *quit_at) {
      quit_channel->send(desktop::app_event::Quit{});
    }
    drawn = frame + 1;
    if (screenshots && new_sight) {
      const std::filesystem::path file =
          *screenshots / (screenshot_name(*std::exchange(new_sight, std::nullopt)) + ".png");
      if (!desktop::testing::save_framebuffer_png(file.c_str(), width, height)) {
        return quorvel::base::Error("cannot write " + file.string());
      }
      std::printf("saved %s\n", file.filename().c_str());
      std::fflush(stdout);
    }
    if (close_at && frame == *close_at) {
      send_close_request_to_current_window();
    }
    if (frame + 1 == frames && print_texts) {
      for (const desktop::testing::DrawnText& text :
           desktop::testing::drawn_texts(*ImGui::GetCurrentContext())) {
        std::printf("painted: %s\n", text.text.c_str());
      }
    }
    if (labels && !write_whole_file(*labels, clickable_labels_text())) {
      return quorvel::base::Error("cannot write " + labels->string());
    }
    if (texts) {
      std::string painted;
      for (const desktop::testing::DrawnText& text :
           desktop::testing::drawn_texts(*ImGui::GetCurrentContext())) {
        painted += fmt::format("{} {} {} {} {}\n", static_cast<int>(text.min.x),
                               static_cast<int>(text.min.y), static_cast<int>(text.max.x),
                               static_cast<int>(text.max.y), text.text);
      }
      if (!write_whole_file(*texts, painted)) {
        return quorvel::base::Error("cannot write " + texts->string());
      }
    }
    if (shown_dialog) {
      shown_dialog->rendered();
    }
    if (frames == 0 && screenshot != nullptr && !dialog_shot_taken) {
      if (const ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
          modal != nullptr && !modal->Hidden && modal->Active) {
        if (!desktop::testing::save_framebuffer_png(screenshot, width, height)) {
          return quorvel::base::Error(std::string("cannot write ") + screenshot);
        }
        dialog_shot_taken = true;
      }
    }
    if (frame + 1 == frames && screenshot != nullptr &&
        !desktop::testing::save_framebuffer_png(screenshot, width, height)) {
      return quorvel::base::Error(std::string("cannot write ") + screenshot);
    }
    return {};
  };
  quorvel::base::Result<void> outcome = desktop::run_app(std::move(start));
  if (quitter.joinable()) {
    quitter.join();
  }
  std::printf("frames drawn %llu\n", static_cast<unsigned long long>(drawn));
  boost::asio::co_spawn(
      io,
      quorvel::mesh::close_mesh_endpoint(node->endpoint, quorvel::base::SystemClock::instance()),
      boost::asio::use_future)
      .get();
  work.reset();
  io.stop();
  runtime.join();
  keeper_files.join();
  blocking.join();
  if (!outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().chain_text().c_str());
    return 1;
  }
  return 0;
}

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>

namespace {

void send_close_request_to_current_window() {
  Display* display = glfwGetX11Display();
  const ::Window window = glfwGetX11Window(glfwGetCurrentContext());
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

} // namespace
