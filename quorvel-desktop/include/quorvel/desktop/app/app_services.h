#pragma once
// The services the App runs at their places in each frame: the command-line tool's consent,
// the app's own update, the problem report that the last run left, and desktop notifications.
//
//     run_logic    ... events -> commands -> the updater's step
//     draw_frame   the page -> update dialog -> consent dialog -> problem report -> commands

#include "quorvel/desktop/app_state/app_folders.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/command_line/command_line_consent.h"
#include "quorvel/desktop/help/release_notes.h"
#include "quorvel/desktop/notify/desktop_notifier.h"
#include "quorvel/desktop/problem_report/problem_report_dialog.h"
#include "quorvel/desktop/problem_report/report_names.h"
#include "quorvel/desktop/updates/app_updater.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/desktop_loop.h"
#include "quorvel/sys/install_folders.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view SERVICES_LOG_TARGET = "quorvel::app";
inline constexpr std::string_view PROBLEM_REPORT_OFFERED =
    "the problem report of the last run is offered";

// What the start gives the services; everything may stay as it is.
struct AppServiceSetup {
  // Shared with the pipe's server, which answers the tool's polls from it; none: one of the
  // App's own.
  std::shared_ptr<CommandLineConsent> consent;
  // The GTK loop for notifications and the save dialog; none: neither.
  std::shared_ptr<sys::DesktopLoop> desktop_loop;
  // The app's icon as PNG: the notifications' picture, written where it is missing.
  base::Bytes icon_png;
  // The update client's steps; none: the steps on this device's node and membership.
  std::optional<AppUpdateClient> update_client;
  // Where an installed copy runs from.
  std::vector<std::filesystem::path> install_folders = sys::installed_program_folders();
  // Must outlive the App.
  base::Clock* clock = &base::SystemClock::instance();
};

// What the services work with besides the App's state.
struct AppServiceContext {
  AppFolders folders;
  std::optional<AppLocation> location;
  std::shared_ptr<const mesh::DeviceKey> key;
  boost::asio::thread_pool* keeper_files = nullptr;
};

class AppServices {
public:
  AppServices(AppServiceSetup setup, AppServiceContext context, AppState& state);

  // After the frame's events and commands: the updater's step.
  void run_logic(AppState& state, bool hidden);
  // After the page: the update, consent and report dialogs. `work_that_would_stop` is what
  // the update prompt warns would end when the app closes to update.
  void draw_dialogs(AppState& state, std::span<const std::string> saved_machine_names,
                    const std::optional<std::string>& work_that_would_stop);

  const std::shared_ptr<CommandLineConsent>& consent() const { return consent_.consent; }
  // Tickets and invitations made with the network session; none before this device is in a
  // network.
  std::optional<CreateInvite> invite_maker(const AppState& state) const;
  // What admins' actions ask with; none before this device is in a network.
  std::optional<RulesAskerMaker> rules_asker_maker(const AppState& state) const;
  AppUpdater& updater() { return updater_; }
  // This app's own update as the version answers about this device read it.
  const std::shared_ptr<mesh::OwnUpdates>& own_updates() const { return own_updates_; }
  // The What's new window at its first release, shown from the next frame on.
  void open_whats_new();
  // None without a desktop loop.
  DesktopNotifier* notifier() { return notifier_ ? &*notifier_ : nullptr; }
  const std::optional<ProblemReportDialog>& problem_report() const { return report_; }

private:
  UpdaterServices updater_services(AppState& state);
  UpdateFrame update_frame(const AppState& state, bool hidden) const;
  // The What's new window while it is open: the offered build's notes, else the built-in ones.
  void draw_whats_new();

  AppServiceContext context_;
  base::Clock& clock_;
  std::shared_ptr<sys::DesktopLoop> desktop_loop_;
  ConsentStep consent_;
  AppUpdater updater_;
  AppUpdateClient update_client_;
  std::shared_ptr<mesh::OwnUpdates> own_updates_;
  std::optional<DesktopNotifier> notifier_;
  std::optional<ProblemReportDialog> report_;
  // The text the What's new window read last, and its releases.
  std::string whats_new_text_;
  std::optional<std::vector<ReleaseNotes>> whats_new_releases_;
  ReportNames names_;
  bool hidden_ = false;
};

// The invitation maker of the consent step: a keeper of the membership's signed rules and a
// client of its control plane, made for each ticket. Fails with NO_CONTROL_PLANE outside a
// network.
CreateInvite session_invite_maker(std::shared_ptr<NodeSlot> node,
                                  std::shared_ptr<const mesh::DeviceKey> key,
                                  std::filesystem::path state_folder,
                                  boost::asio::thread_pool& keeper_files, base::Clock& clock);

} // namespace quorvel::desktop
