#pragma once
// The app updates itself from its own network. While an installed copy is connected it looks
// for a build newer than its own, tells the person, and on request downloads the signed
// installer, hands it to the installer step and quits so that the new version takes its place.
// An admin's device may ask it to update over the upgrade protocol; it then does the same by
// itself unless somebody is working in it.
//
//     window thread, each frame   drive_app_updater: takes the outcomes of the look, the
//                                 download and the installer step, starts what is due
//     runtime                     the look, the download, the installer step, the answers to
//                                 upgrade questions (the client's seams below)
//
// The updater belongs to the window thread; the status cell, the admin set and the download's
// byte counter are shared with the tasks.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/updates/app_update_status.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view UPDATES_FOLDER_NAME = "updates";
inline constexpr std::string_view CHOSE_LATER = "The person at this computer chose to do it later.";
inline constexpr std::chrono::seconds LOOK_INTERVAL{14400};
inline constexpr std::chrono::seconds LOOK_AGAIN_AFTER_FAILURE{900};
inline constexpr std::chrono::milliseconds DOWNLOAD_REPAINT{200};

// This system's installer: a copy that the installer put in place has one.
struct InstallerIdentity {
  std::string target;
  std::string file_name;
  friend bool operator==(const InstallerIdentity&, const InstallerIdentity&) = default;
};

// The identity when `program` lies in one of `folders` (by whole components, also through the
// folder's canonical form); none otherwise.
std::optional<InstallerIdentity>
installer_identity_for(const std::filesystem::path& program,
                       std::span<const std::filesystem::path> folders);

// What a finished look found: the newest offer for this target (none: nothing offered), and the
// release notes that came with it.
struct UpdateLook {
  std::optional<proto::SignedRelease> offer;
  std::uint64_t notes_build = 0;
  std::optional<std::string> release_notes;
};

// For the "What's new" window: whether a newer build was found, its number, and the notes.
struct NewBuildNote {
  bool found = false;
  std::uint64_t offered_build = 0;
  std::uint64_t notes_build = 0;
  std::optional<std::string> release_notes;
};

// The offered build that the What's new window says has no published notes yet: a newer build
// is offered and the fetched notes stop before it, or there are none.
std::optional<std::uint64_t> build_without_notes(const std::optional<NewBuildNote>& note);

// The admin devices whose update requests count, replaced whole each frame.
struct AdminSet {
  mutable std::mutex mutex;
  // Guarded by mutex.
  std::set<crypto::EndpointId> ids;

  bool contains(const crypto::EndpointId& id) const {
    const std::lock_guard lock(mutex);
    return ids.contains(id);
  }
};

// The bytes of the installer received so far: the download sets it on the runtime, the window
// reads it for the progress bar.
using ReceivedBytes = base::WatchValue<std::uint64_t>;

// The update client's steps, which the App binds to its node (mesh/update/update_service.h and
// mesh/update/helper_install.h). Each runs on the runtime.
struct AppUpdateClient {
  std::function<boost::asio::awaitable<base::Result<UpdateLook>>(crypto::EndpointId own,
                                                                 InstallerIdentity identity)>
      check;
  // Downloads the offer's installer to the path, setting `received` to the bytes received so far;
  // gives the path of the checked file.
  std::function<boost::asio::awaitable<base::Result<std::filesystem::path>>(
      std::shared_ptr<ReceivedBytes> received, crypto::EndpointId own, proto::SignedRelease offer,
      std::filesystem::path installer)>
      download;
  // Hands the installer to the installer step with the arguments to open the app again with.
  std::function<boost::asio::awaitable<base::Result<void>>(
      std::filesystem::path installer, proto::SignedRelease offer,
      std::vector<std::string> reopen_args, std::shared_ptr<AppUpdateStatus> status)>
      install;
  // Answers other devices' upgrade questions until aborted: the app's version and status;
  // an update request of a device in the admin set calls `status->ask_to_update()`, and asks
  // for a frame through `repaint` when the status became Looking, so that the look starts.
  std::function<boost::asio::awaitable<base::Result<void>>(
      crypto::EndpointId own, std::shared_ptr<const AdminSet> admins,
      std::shared_ptr<AppUpdateStatus> status, RepaintRequest repaint)>
      serve_upgrade_questions;
};

// What the updater gets of the App each frame.
struct UpdateFrame {
  const SessionState& snapshot;
  std::optional<crypto::EndpointId> own_id;
  // What quitting would end is there (open shells, running file transfers).
  bool busy = false;
  // The window is hidden to the tray.
  bool hidden = false;
};

// What the updater asks of the App.
struct UpdaterServices {
  ActionRunner runner;
  AppUpdateClient client;
  // A frame after this long, without input.
  std::function<void(std::chrono::milliseconds delay)> repaint_after;
  // Posts the app command Quit.
  std::function<void()> post_quit;
};

// A started task whose typed outcome lands beside its slot.
template <class T> struct UpdateTask {
  StartedAction action;
  std::shared_ptr<std::optional<base::Result<T>>> outcome;
};

class AppUpdater {
public:
  enum class Stage { Idle, Downloading, Installing };

  // Once at start: the identity of the program found by `program` (none: not found), the
  // updates folder emptied, the reopen arguments, the status Cannot for a copy the installer did
  // not put in place.
  AppUpdater(base::Clock& clock, const std::filesystem::path& state_folder,
             const std::optional<std::filesystem::path>& explicit_state_folder,
             const std::optional<std::filesystem::path>& program,
             std::span<const std::filesystem::path> install_folders);

  // Once a frame, after the session snapshot is taken and before drawing.
  void drive(const UpdateFrame& frame, const UpdaterServices& services);
  // The download of the kept offer (the dialog's button, or an admin's request).
  void start_update(const UpdateFrame& frame, const UpdaterServices& services);
  // The person closed the update dialog or put the update off.
  void defer();
  // The download or the installer step failed with `text`.
  void fail(std::string text);
  // The panel's "Check now".
  void check_now();

  Stage stage() const { return stage_; }
  // Of the running download: 0 to 100.
  std::uint8_t download_percent() const;
  const std::optional<proto::SignedRelease>& offer() const { return release_; }
  const std::optional<std::string>& dialog_error() const { return dialog_error_; }
  const std::optional<std::string>& last_check_error() const { return last_check_error_; }
  const std::optional<InstallerIdentity>& installer() const { return installer_; }
  const std::optional<NewBuildNote>& new_build_note() const { return new_build_note_; }
  const std::vector<std::string>& reopen_args() const { return reopen_args_; }
  const std::shared_ptr<AppUpdateStatus>& status() const { return status_; }
  std::shared_ptr<const AdminSet> admins() const { return admins_; }
  bool asked() const { return asked_; }
  bool looking() const { return check_.has_value(); }
  bool looked_once() const { return looked_once_; }
  bool show_dialog() const { return show_dialog_; }
  void set_show_dialog(bool show) { show_dialog_ = show; }
  const std::filesystem::path& updates_folder() const { return updates_folder_; }

private:
  void keep_upgrade_answers(const UpdateFrame& frame, const UpdaterServices& services);
  void take_check(const UpdateFrame& frame, const UpdaterServices& services);
  void start_install(const std::filesystem::path& installer, const UpdateFrame& frame,
                     const UpdaterServices& services);
  void drop_task();

  base::Clock& clock_;
  Stage stage_ = Stage::Idle;
  std::shared_ptr<ReceivedBytes> received_;
  std::optional<UpdateTask<std::filesystem::path>> download_;
  std::optional<StartedAction> install_;
  std::filesystem::path updates_folder_;
  std::vector<std::string> reopen_args_;
  std::optional<std::string> last_check_error_;
  std::optional<proto::SignedRelease> release_;
  std::optional<std::string> dialog_error_;
  base::Clock::time_point next_check_;
  std::shared_ptr<AppUpdateStatus> status_ = std::make_shared<AppUpdateStatus>();
  std::shared_ptr<AdminSet> admins_ = std::make_shared<AdminSet>();
  std::optional<crypto::EndpointId> answers_key_;
  std::optional<StartedAction> answers_;
  std::optional<InstallerIdentity> installer_;
  std::optional<UpdateTask<UpdateLook>> check_;
  std::optional<NewBuildNote> new_build_note_;
  bool asked_ = false;
  bool user_asked_ = false;
  bool looked_once_ = false;
  bool show_dialog_ = false;
};

// The admin set of a device list: devices of a person whose role is Admin and whose key has not
// expired.
std::set<crypto::EndpointId> app_update_admins(std::span<const proto::Device> devices,
                                               std::uint64_t now_ms);

} // namespace quorvel::desktop
