#include "quorvel/desktop/activity/activity_page.h"

namespace quorvel::desktop {
namespace {

// Whether this device is in its network and not expired, for the activity views.
bool member_in_good_standing(const SessionState& session) {
  return session.this_device && session.this_device->status != proto::DeviceStatus::Expired;
}

// Whether this device's own record is known and is an admin's, for the logs of others.
bool admin_device(const SessionState& session) {
  return session.this_device && session.this_device->role == proto::MemberRole::Admin;
}

void show_activity(ActivityPage& page, ActivityFilter filter, PageContext& context) {
  page.filter = std::move(filter);
  page.loaded.reset();
  context.shown.current = ActivityPage::PAGE;
}

} // namespace

ActivityAsked draw_activity(const ActivityView&) {
  draw_page_not_in_build(ActivityPage::PAGE);
  return {};
}

void apply_activity_asked(ActivityPage&, const ActivityAsked&, PageContext&) {}

void show_page(ActivityPage& page, PageContext& context) {
  apply_activity_asked(page, draw_activity(ActivityView{page}), context);
}

void take_command(ActivityPage& page, command::ShowActivityFrom& command, PageContext& context) {
  if (member_in_good_standing(context.state.session)) {
    show_activity(page, ActivityFilter{.source = std::move(command.device)}, context);
  }
}

void take_command(ActivityPage& page, command::ShowActivityWithPeer& command,
                  PageContext& context) {
  if (member_in_good_standing(context.state.session)) {
    show_activity(page, ActivityFilter{.peer = std::move(command.device)}, context);
  }
}

void take_command(ActivityPage& page, command::ShowMachineLogs& command, PageContext& context) {
  if (admin_device(context.state.session)) {
    show_activity(page, ActivityFilter{.source = std::move(command.device)}, context);
  }
}

void take_command(ActivityPage& page, command::ShowDeviceLogs& command, PageContext& context) {
  if (admin_device(context.state.session)) {
    show_activity(page, ActivityFilter{.peer = std::move(command.device)}, context);
  }
}

} // namespace quorvel::desktop
