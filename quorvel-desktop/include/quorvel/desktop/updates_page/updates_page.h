#pragma once
// The Updates page: which version every machine and app of the network runs, the network's
// update channel, and asking the devices to update themselves. Its questions run on the runtime;
// the page takes their outcomes on a later frame.
//
//     frame:  entered? -> take_updates_outcomes -> plan_updates_requests -> start them
//             -> header, notices, draw_updates_body -> the "update-devices" confirmation
//
// Requests start only while the page is drawn: leaving it and coming back asks everything again.
// While devices update, their rows are asked for again every second when one of them downloads,
// else every 3 seconds, and the window is asked for a frame so that this happens without input.

#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/kit/choice_lists.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/versions/device_updates.h"
#include "quorvel/mesh/versions/update_plan.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/proto/control_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view UPDATES_TITLE = "Updates";
inline constexpr std::string_view UPDATES_SUBTITLE =
    "Which version of Quorvel every machine and app has. The command line and the private network "
    "are updated together with them";
inline constexpr std::string_view UPDATE_ALL = "Update all";
inline constexpr std::string_view LOOK_AGAIN = "Look again";
inline constexpr std::string_view UPDATE_CHANNEL_TITLE = "Update channel";
inline constexpr std::string_view UPDATE_CHANNEL_DESCRIPTION =
    "Dev: every build of main. Stable: builds promoted after testing. Devices never go back to an "
    "older build: switching to stable waits until stable passes them";
inline constexpr std::string_view MACHINES_AND_APPS = "Machines and apps";
inline constexpr std::string_view NO_MACHINE_NO_APP = "There is no machine and no app yet.";
// "{}" are the finished devices, all of the batch, and the percentage of the downloads.
inline constexpr std::string_view BATCH_PROGRESS =
    "{} of {} finished \u00b7 {}% of the downloads arrived";
inline constexpr std::string_view ALL_UPDATES = "All updates";
inline constexpr std::string_view COULD_NOT_ASK_DEVICES = "Could not ask the devices. ";
inline constexpr std::string_view NEWEST_NOT_KNOWN = "The newest version is not known: ";
// "{}" is the channel's name.
inline constexpr std::string_view CHANNEL_NOW = "Devices of the network install builds from the {} "
                                                "channel";
inline constexpr std::string_view UPDATE_CHANNEL_CAPTION = "Channel";

inline constexpr std::string_view CAN_BE_UPDATED = "Can be updated";
inline constexpr std::string_view NOTHING_TO_COMPARE = "Nothing to compare with";
inline constexpr std::string_view UP_TO_DATE = "Up to date";
inline constexpr std::string_view CANNOT_UPDATE_ITSELF_LABEL = "Cannot update itself";
inline constexpr std::string_view LOOKS_FOR_NEW_VERSION = "Looks for the new version";
inline constexpr std::string_view DOWNLOADING_LABEL = "Downloading";
inline constexpr std::string_view ASKS_THE_PERSON = "Asks the person there";
inline constexpr std::string_view ASKS_THE_PERSON_WHY =
    "Somebody works there, or the system wants an administrator.";
inline constexpr std::string_view INSTALLING_LABEL = "Installing";
inline constexpr std::string_view INSTALLING_WHY =
    "It is gone for a moment, and comes back with the new version.";
inline constexpr std::string_view DID_NOT_WORK = "Did not work";
inline constexpr std::string_view RESTARTING = "Restarting";
inline constexpr std::string_view RESTARTING_WHY = "It comes back with the new version.";
inline constexpr std::string_view DOES_NOT_ANSWER = "Does not answer";
inline constexpr std::string_view TOO_OLD_TO_ANSWER =
    "Its Quorvel may be too old for this. Update it there once; after that it works from here.";
inline constexpr std::string_view OFFLINE_LABEL = "Offline";
inline constexpr std::string_view UPDATE_WHEN_BACK = "It can be updated when it is back.";
// How a device's error begins when it could not be asked at all.
inline constexpr std::string_view IT_DOES_NOT_ANSWER = "it does not answer";

inline constexpr float UPDATES_BODY_MOST_WIDTH = 820;
inline constexpr std::chrono::seconds REFRESH_WHILE_DOWNLOADING{1};
inline constexpr std::chrono::seconds REFRESH_WHILE_UPDATING{3};

// What a device's row says of it.
struct UpdateRowLook {
  std::string_view label;
  kit::Colour colour;
  std::string explanation;
  friend bool operator==(const UpdateRowLook&, const UpdateRowLook&) = default;
};

// The row's label, colour and explanation; `pending` says the device was asked to update and
// has not finished.
UpdateRowLook update_row_look(const mesh::DeviceUpdateRow& row, bool pending);

// The keys of the devices "Update all" asks: online, a newer build for them, and none of them
// already working on an update (cannot, looking, downloading, asking or installing).
std::vector<std::string> list_updatable_devices(std::span<const mesh::DeviceUpdateRow> rows);

struct BatchProgress {
  std::size_t finished = 0;
  std::size_t total = 0;
  // How many downloads arrived, a pending download counting as its share.
  double arrived = 0;
  friend bool operator==(const BatchProgress&, const BatchProgress&) = default;
};

// The batch's progress; none for a batch of one device or none.
std::optional<BatchProgress> batch_progress(std::span<const mesh::DeviceUpdateRow> rows,
                                            const std::set<std::string>& pending,
                                            const std::set<std::string>& batch);
// "2 of 3 finished · 80% of the downloads arrived".
std::string batch_progress_text(const BatchProgress& progress);

// The version clients this app made, kept from question to question so that their release
// lookups are reused.
struct UpdatesVersionClients {
  std::mutex mu;
  // Guarded by mu.
  mesh::VersionClientCache cache;
};

// What the page's questions are asked with, copied into each of them.
struct UpdatesLinks {
  RulesAskerMaker asker;
  std::shared_ptr<mesh::OwnUpdates> own;
  std::shared_ptr<UpdatesVersionClients> versions = std::make_shared<UpdatesVersionClients>();
};

// A channel question: set one, or only read the one in force.
enum class ChannelAsk : std::uint8_t { Dev = 0, Stable = 1, Read = 2 };

struct UpdatesPage {
  static constexpr Page PAGE = Page::Updates;

  UpdatesLinks links;
  // The last answer to the version question; none until one came.
  std::optional<mesh::UpdatePlan> answers;
  // The devices "Update all" chose, while the confirmation is open.
  std::optional<std::vector<std::string>> update_request;
  // Keys of the devices asked to update in this batch that have not finished, and all of them.
  std::set<std::string> pending;
  std::set<std::string> batch;
  std::optional<std::string> query_error;
  std::chrono::steady_clock::time_point query_started{};
  std::optional<StartedTypedAction<mesh::UpdatePlan>> query_all;
  std::optional<StartedTypedAction<mesh::UpdatePlan>> query_few;
  std::optional<StartedTypedAction<mesh::UpdateOutcome>> updating;
  std::optional<StartedTypedAction<proto::UpdateChannel>> channel_task;
  // The running channel question sets a new channel, so its success is announced.
  bool announce = false;
  std::optional<kit::UpdateChannel> channel;
  std::optional<std::string> channel_error;
  // The frame the page was last drawn in; none before the first.
  std::optional<std::uint64_t> last_frame;
  // Drawn since the last ask for a frame: only then does the page ask for frames of its own.
  bool drawn = false;
  // When the pending devices' rows were last asked for.
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
};

// What the page starts in this frame.
struct UpdatesAsked {
  bool query_all = false;
  // The keys of the rows to ask again.
  std::optional<std::vector<std::string>> query_few;
  std::optional<ChannelAsk> channel;
  // The confirmation's "Update" was pressed.
  bool update = false;
  friend bool operator==(const UpdatesAsked&, const UpdatesAsked&) = default;
};

// Whether the page is entered in `frame`: it was not drawn in the frame before. Records `frame`.
bool enter_updates_frame(UpdatesPage& page, std::uint64_t frame);
// The finished questions: answers and rows replaced, the pending set kept, toasts pushed.
void take_updates_outcomes(UpdatesPage& page, Toasts& toasts);
// Which questions the frame starts, by the page's state alone.
UpdatesAsked plan_updates_requests(UpdatesPage& page, bool entered,
                                   std::chrono::steady_clock::time_point now);
// How long until the pending rows are asked again; none while nothing is pending.
std::optional<std::chrono::seconds> updates_refresh_interval(const UpdatesPage& page);

// The header's actions: "Update all", "Look again" and "What's new". Fills `asked`.
void show_updates_actions(UpdatesPage& page, UpdatesAsked& asked);
// The channel card, the batch's progress and the rows, at most 820 points wide.
void show_updates_body(UpdatesPage& page, UpdatesAsked& asked);
// Header, notices and body, then the confirmation while "Update all" waits for it.
UpdatesAsked draw_updates(UpdatesPage& page);

void show_page(UpdatesPage& page, PageContext& context);
std::optional<std::chrono::steady_clock::duration> take_repaint_after(UpdatesPage& page);
void network_left(UpdatesPage& page, PageContext& context);

} // namespace quorvel::desktop
