/*
 * Takes the app from the look for a newer release through download and install to the quit that
 * follows. drive does one step at each call: it refreshes the answering of upgrade questions,
 * takes a finished check, starts one that is due, and then follows the download or install under
 * way. Work runs as tasks that drive polls and does not wait for. The status cell is shared with
 * the install and answering tasks, and an ask reaches drive through it as Looking.
 */
#include "quorvel/desktop/updates/app_updater.h"

#include "quorvel/sys/install_folders.h"

#include "quorvel/base/saturating.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

namespace quorvel::desktop {

namespace {

namespace fs = std::filesystem;

// Runs `task`, whose typed outcome lands in the returned cell before the slot says it ended.
template <class T>
UpdateTask<T> start_update_task(const ActionRunner& runner,
                                boost::asio::awaitable<base::Result<T>> task) {
  auto outcome = std::make_shared<std::optional<base::Result<T>>>();
  // The lambda captures nothing: a coroutine keeps its parameters, but captures would be gone with
  // the lambda once this function returns.
  auto body = [](boost::asio::awaitable<base::Result<T>> task,
                 std::shared_ptr<std::optional<base::Result<T>>> outcome)
      -> boost::asio::awaitable<base::Result<void>> {
    *outcome = co_await std::move(task);
    co_return base::ok();
  };
  StartedAction action =
      start_action(runner.executor, body(std::move(task), outcome), runner.repaint);
  return UpdateTask<T>{std::move(action), std::move(outcome)};
}

// The task's outcome once it ended: its own, or the failure that ended the task first.
template <class T> std::optional<base::Result<T>> take_outcome(UpdateTask<T>& task) {
  // The slot is read first: the task writes the outcome cell, so it may be looked at only after
  // the slot says the task ended.
  const ActionSlot::Outcome ended = task.action.slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(ended)) {
    return std::nullopt;
  }
  if (*task.outcome) {
    return std::move(**task.outcome);
  }
  const auto* failed = std::get_if<ActionSlot::Failed>(&ended);
  return base::Result<T>(base::Error(failed ? failed->text : "the task ended without an outcome"));
}

std::chrono::milliseconds until(base::Clock::time_point when, base::Clock::time_point now) {
  if (when <= now) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::ceil<std::chrono::milliseconds>(when - now);
}

} // namespace

std::optional<InstallerIdentity> installer_identity_for(const fs::path& program,
                                                        std::span<const fs::path> folders) {
  if (!sys::lies_in_install_folder(program, folders)) {
    return std::nullopt;
  }
  return InstallerIdentity{std::string(sys::INSTALL_TARGET), std::string(sys::INSTALLER_FILE_NAME)};
}

std::set<crypto::EndpointId> app_update_admins(std::span<const proto::Device> devices,
                                               std::uint64_t now_ms) {
  std::set<crypto::EndpointId> admins;
  for (const proto::Device& device : devices) {
    // An expiry time equal to now already counts as expired; a device without one expires by its
    // status alone.
    const bool expired = device.status == proto::DeviceStatus::Expired ||
                         (device.expires_ms && *device.expires_ms <= now_ms);
    if (device.user && device.role == proto::MemberRole::Admin && !expired) {
      admins.insert(device.id);
    }
  }
  return admins;
}

AppUpdater::AppUpdater(base::Clock& clock, const fs::path& state_folder,
                       const std::optional<fs::path>& explicit_state_folder,
                       const std::optional<fs::path>& program,
                       std::span<const fs::path> install_folders)
    : clock_(clock), updates_folder_(state_folder / UPDATES_FOLDER_NAME), next_check_(clock.now()) {
  if (program) {
    installer_ = installer_identity_for(*program, install_folders);
    reopen_args_.push_back(program->string());
  }
  // Installers left from earlier runs.
  std::error_code ignored;
  fs::remove_all(updates_folder_, ignored);
  if (explicit_state_folder) {
    reopen_args_.push_back("--state-dir");
    reopen_args_.push_back(explicit_state_folder->string());
  }
  // Cannot is a state that ask_to_update refuses, so without an installer identity no ask gets
  // through.
  if (!installer_) {
    status_->set(UpdateStatus{UpdateStatus::Cannot{std::string(NOT_FROM_INSTALLER)}});
  }
}

std::uint8_t AppUpdater::download_percent() const {
  const std::uint64_t received = received_ ? received_->current().value : 0;
  // A missing or zero size becomes 1, which keeps the division valid. With a size of 200, 50
  // received bytes give 5000 / 200 = 25.
  std::uint64_t size = release_ ? release_->release.size : 1;
  if (size == 0) {
    size = 1;
  }
  // Never more than the whole, whatever the counter says.
  return static_cast<std::uint8_t>(
      std::min<std::uint64_t>(base::saturating_mul(received, 100) / size, 100));
}

void AppUpdater::drive(const UpdateFrame& frame, const UpdaterServices& services) {
  const base::Clock::time_point now = clock_.now();
  keep_upgrade_answers(frame, services);
  // An ask has set Looking in the cell. asked_ makes it count once, and the due time set to now
  // lets a check start in this same call if the conditions below allow it.
  if (!asked_ && std::holds_alternative<UpdateStatus::Looking>(status_->get().value)) {
    asked_ = true;
    next_check_ = now;
  }
  // Taken before a new one is started: this frees check_, and it may begin a download, which holds
  // further checks back.
  take_check(frame, services);
  if (installer_ && frame.own_id && frame.snapshot.phase.is_connected() && !check_ &&
      stage_ == Stage::Idle) {
    if (now >= next_check_) {
      next_check_ = now + LOOK_INTERVAL;
      check_ =
          start_update_task(services.runner, services.client.check(*frame.own_id, *installer_));
    }
    services.repaint_after(until(next_check_, now) + std::chrono::seconds(1));
  }
  // Downloading goes with a set download_ and Installing with a set install_. start_update,
  // start_install and drop_task keep them in step, which is why they can be dereferenced here.
  switch (stage_) {
  case Stage::Downloading: {
    status_->set(UpdateStatus{UpdateStatus::Downloading{download_percent()}});
    services.repaint_after(DOWNLOAD_REPAINT);
    std::optional<base::Result<fs::path>> downloaded = take_outcome(*download_);
    if (!downloaded) {
      break;
    }
    if (!*downloaded) {
      fail(downloaded->error().chain_text());
    } else if (!release_) {
      drop_task();
      stage_ = Stage::Idle;
    } else {
      start_install(**downloaded, frame, services);
    }
    break;
  }
  case Stage::Installing: {
    // The install task holds the same status cell and may have put Asking there, which must stay
    // visible.
    if (!std::holds_alternative<UpdateStatus::Asking>(status_->get().value)) {
      status_->set(UpdateStatus{UpdateStatus::Installing{}});
    }
    const ActionSlot::Outcome outcome = install_->slot->outcome();
    if (std::holds_alternative<ActionSlot::Done>(outcome)) {
      install_.reset();
      stage_ = Stage::Idle;
      services.post_quit();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      fail(failed->text);
    }
    break;
  }
  case Stage::Idle:
    break;
  }
}

void AppUpdater::take_check(const UpdateFrame& frame, const UpdaterServices& services) {
  if (!check_) {
    return;
  }
  std::optional<base::Result<UpdateLook>> looked = take_outcome(*check_);
  if (!looked) {
    return;
  }
  check_.reset();
  if (!*looked) {
    const std::string text = looked->error().chain_text();
    user_asked_ = false;
    if (asked_) {
      asked_ = false;
      status_->fail(text);
    }
    last_check_error_ = text;
    next_check_ = clock_.now() + LOOK_AGAIN_AFTER_FAILURE;
    return;
  }
  UpdateLook& look = **looked;
  // A release no newer than this app is no offer: at build 40, offers up to 40 are dropped, though
  // the look's notes are still kept below.
  if (look.offer && look.offer->release.build <= APP_BUILD) {
    look.offer.reset();
  }
  release_ = look.offer;
  new_build_note_ = NewBuildNote{release_.has_value(), release_ ? release_->release.build : 0,
                                 look.notes_build, look.release_notes};
  looked_once_ = true;
  last_check_error_.reset();
  if (user_asked_ && release_) {
    show_dialog_ = true;
  }
  user_asked_ = false;
  // An ask starts the update by itself only when the frame is not busy; else the dialog lets the
  // person decide, and asked_ stays set for defer or fail to answer.
  if (asked_ && stage_ == Stage::Idle) {
    if (!release_) {
      asked_ = false;
      status_->set(UpdateStatus{UpdateStatus::Newest{}});
    } else if (!frame.busy) {
      start_update(frame, services);
    } else {
      status_->set(UpdateStatus{UpdateStatus::Asking{}});
      show_dialog_ = true;
    }
  }
}

void AppUpdater::start_update(const UpdateFrame& frame, const UpdaterServices& services) {
  if (!release_ || !installer_ || !frame.own_id) {
    return;
  }
  dialog_error_.reset();
  received_ = std::make_shared<ReceivedBytes>(0);
  std::error_code ignored;
  fs::create_directories(updates_folder_, ignored);
  const fs::path installer = updates_folder_ / installer_->file_name;
  UpdateTask<fs::path> download = start_update_task(
      services.runner, services.client.download(received_, *frame.own_id, *release_, installer));
  // drop_task clears download_ too, so it must run before the new task is stored there.
  drop_task();
  download_ = std::move(download);
  stage_ = Stage::Downloading;
}

void AppUpdater::start_install(const fs::path& installer, const UpdateFrame& frame,
                               const UpdaterServices& services) {
  // A copy, since a later try needs the arguments without this frame's --hidden.
  std::vector<std::string> args = reopen_args_;
  if (frame.hidden) {
    args.push_back("--hidden");
  }
  StartedAction install =
      start_action(services.runner.executor,
                   services.client.install(installer, *release_, std::move(args), status_),
                   services.runner.repaint);
  download_.reset();
  install_ = std::move(install);
  stage_ = Stage::Installing;
}

void AppUpdater::defer() {
  show_dialog_ = false;
  dialog_error_.reset();
  // A running download or install goes on with its dialog hidden, and an open ask is answered only
  // when nothing runs.
  if (stage_ != Stage::Idle) {
    return;
  }
  if (asked_) {
    asked_ = false;
    status_->fail(CHOSE_LATER);
  }
}

void AppUpdater::fail(std::string text) {
  status_->fail(text);
  asked_ = false;
  drop_task();
  stage_ = Stage::Idle;
  dialog_error_ = std::move(text);
  show_dialog_ = true;
}

// Starts nothing itself: drive finds the check due at its next call, and user_asked_ opens the
// dialog if it brings an offer.
void AppUpdater::check_now() {
  next_check_ = clock_.now();
  user_asked_ = true;
}

void AppUpdater::drop_task() {
  if (download_) {
    download_->action.task.abort();
    download_.reset();
  }
  if (install_) {
    install_->task.abort();
    install_.reset();
  }
}

void AppUpdater::keep_upgrade_answers(const UpdateFrame& frame, const UpdaterServices& services) {
  std::set<crypto::EndpointId> admins =
      app_update_admins(frame.snapshot.devices.items(), base::unix_time_ms(clock_.wall_now()));
  {
    // The answering task is given the same holder, so the ids change under its mutex; they are
    // gathered beforehand to keep the lock short.
    const std::lock_guard lock(admins_->mutex);
    admins_->ids = std::move(admins);
  }
  // The task stays while it runs for the same own id; a changed or lost id ends it, and one that
  // ended is started again.
  if (answers_ && !answers_->task.ended() && answers_key_ == frame.own_id) {
    return;
  }
  if (answers_) {
    answers_->task.abort();
    answers_.reset();
  }
  answers_key_ = frame.own_id;
  if (!frame.own_id || !services.client.serve_upgrade_questions) {
    return;
  }
  answers_ = start_action(services.runner.executor,
                          services.client.serve_upgrade_questions(*frame.own_id, admins_, status_,
                                                                  services.runner.repaint),
                          services.runner.repaint);
}

std::optional<std::uint64_t> build_without_notes(const std::optional<NewBuildNote>& note) {
  // Notes count as lacking when there are none or they are older than the offer: offered build 12
  // with notes for 11 gives 12, with notes for 12 nothing.
  if (note && note->found && (!note->release_notes || note->notes_build < note->offered_build)) {
    return note->offered_build;
  }
  return std::nullopt;
}

} // namespace quorvel::desktop
