#pragma once
// The Activity page: the network's audit records, newest first and grouped by day, with a
// filter bar, the check of the whole log, the export and how long activity is kept. The reads
// and the state are in activity_model.h; this draws, and carries out what a frame asked.
//
//     frame:  take outcomes -> advance the reads -> draw_activity(page, view) -> ActivityAsked
//             -> apply_activity_asked(page, asked, context)
//
// Records' texts come from the control plane and the machines and are drawn as plain text.
// Window thread only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/activity/activity_filter.h"
#include "quorvel/desktop/activity/activity_model.h"
#include "quorvel/desktop/activity/activity_texts.h"
#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/loaders/loader.h"
#include "quorvel/desktop/page_parts/activity_log_parts.h"

#include "quorvel/mesh/audit/whole_log_check.h"
#include "quorvel/mesh/control_client/admin_requests.h"

#include "quorvel/proto/control_reply.h"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view ACTIVITY_TITLE = "Activity";
inline constexpr std::string_view ACTIVITY_SUBTITLE = "Who did what, where and when";
inline constexpr std::string_view VERIFY_LOG = "Verify log";
inline constexpr std::string_view EXPORT = "Export";
inline constexpr std::string_view CLEAR = "Clear";

// What the page's actions ask the control plane with; the App sets it, tests their own.
struct ActivityLinks {
  RulesAskerMaker asker;
  // Where records become items and files are written.
  std::shared_ptr<boost::asio::thread_pool> blocking =
      std::make_shared<boost::asio::thread_pool>(1);
};

struct ActivityPage {
  static constexpr Page PAGE = Page::Activity;
  ActivityPage();

  std::shared_ptr<ActivityLinks> links;
  ActivityModel model;
  Loader<std::vector<proto::User>> people_loader;
  Loader<mesh::NetworkSettings> settings_loader;
  std::optional<LogCheck> log_check;
  std::optional<StartedTypedAction<mesh::WholeLogResult>> check_task;
  // The newest record of each log at the last check, for the next.
  std::map<mesh::AuditSourceId, mesh::ExpectedLink> heads;
  std::optional<StartedAction> export_task;
  std::optional<StartedTypedAction<std::uint32_t>> keep_task;
  // Days picked and not yet handled.
  std::optional<std::uint32_t> keep_request;
  // The filter bar's Person and Machine choices, made again when the records, the people or
  // the devices change: making them walks every record held.
  struct Choices {
    std::uint64_t generation = 0;
    std::uint64_t devices_version = 0;
    std::vector<kit::Choice<ActivityBy>> people;
    std::vector<kit::Choice<ActivityPlace>> machines;
  };
  std::optional<Choices> choices;
};

// What the page reads of the app this frame.
struct ActivityView {
  std::span<const proto::Device> devices;
  std::uint64_t devices_version = 0;
  bool member = false;
  bool has_own_id = false;
  std::uint64_t now_ms = 0;
  LocalTime today;
  float height = 600;
};

// What a frame asked the page to do.
struct ActivityAsked {
  bool verify = false;
  bool stop_check = false;
  bool export_records = false;
  bool clear = false;
  bool show_all_again = false;
  bool retry_reads = false;
  bool retry_people = false;
  bool load_older = false;
  std::optional<std::uint32_t> keep_days;
  bool keep_confirmed = false;
  bool keep_dropped = false;
  friend bool operator==(const ActivityAsked&, const ActivityAsked&) = default;
};

// The Person, Machine and Kind choices of the filter bar.
std::vector<kit::Choice<ActivityBy>> person_choices_of(std::span<const proto::User> people,
                                                       std::span<const ActivityItem> items,
                                                       std::span<const proto::Device> devices);
std::vector<kit::Choice<ActivityPlace>> machine_choices_of(std::span<const ActivityItem> items,
                                                           std::span<const proto::Device> devices);
// The width of each picker in a row `available` wide.
float activity_picker_width(float available);

ActivityAsked draw_activity(ActivityPage& page, const ActivityView& view);
void apply_activity_asked(ActivityPage& page, const ActivityAsked& asked, PageContext& context);

void show_page(ActivityPage& page, PageContext& context);
// After this device left its network: nothing of the old network stays.
void network_left(ActivityPage& page, PageContext& context);
// One machine's records, or those of one device; the app then shows the page.
void take_command(ActivityPage& page, command::ShowActivityFrom& command, PageContext& context);
void take_command(ActivityPage& page, command::ShowActivityWithPeer& command, PageContext& context);
void take_command(ActivityPage& page, command::ShowMachineLogs& command, PageContext& context);
void take_command(ActivityPage& page, command::ShowDeviceLogs& command, PageContext& context);

} // namespace quorvel::desktop
