#include "quorvel/control/control_protocol/control_routes.h"

#include "quorvel/control/admin/admin_requests.h"
#include "quorvel/control/control_protocol/control_service.h"
#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/devices/device_watch.h"
#include "quorvel/control/enrolment/join_request.h"
#include "quorvel/control/networks/connection_map_requests.h"
#include "quorvel/control/networks/settings_requests.h"
#include "quorvel/control/people/join_key_requests.h"
#include "quorvel/control/relays/relay_requests.h"
#include "quorvel/control/run_as/run_as_requests.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/sign_in/email_sign_in.h"
#include "quorvel/control/sign_in/network_sign_in.h"
#include "quorvel/control/sign_in/sso_requests.h"

#include "quorvel/base/overloaded.h"

namespace quorvel::control {

ControlRoute control_route(const proto::ControlRequest& request) {
  using R = proto::ControlRequest;
  return std::visit(
      base::Overloaded{
          [](const R::Join&) { return ControlRoute(&answer_join); },
          [](const R::Whoami&) { return ControlRoute(&answer_whoami); },
          [](const R::ListDevices&) { return ControlRoute(&answer_list_devices); },
          [](const R::CreateJoinKey&) { return ControlRoute(&answer_create_join_key); },
          [](const R::RemoveDevice&) { return ControlRoute(&answer_remove_device); },
          [](const R::Watch&) { return ControlRoute(&converse_watch); },
          [](const R::ListRules&) { return ControlRoute(&answer_list_rules); },
          [](const R::AddRule&) { return ControlRoute(&answer_add_rule); },
          [](const R::RemoveRule&) { return ControlRoute(&answer_remove_rule); },
          [](const R::SetTags&) { return ControlRoute(&answer_set_tags); },
          [](const R::QueryAudit&) { return ControlRoute(&answer_query_audit); },
          [](const R::ListUsers&) { return ControlRoute(&answer_list_users); },
          [](const R::AddUser&) { return ControlRoute(&answer_add_user); },
          [](const R::RemoveUser&) { return ControlRoute(&answer_remove_user); },
          [](const R::SetUserRole&) { return ControlRoute(&answer_set_user_role); },
          [](const R::Login&) { return ControlRoute(&converse_login); },
          [](const R::ListKeys&) { return ControlRoute(&answer_list_keys); },
          [](const R::RevokeKey&) { return ControlRoute(&answer_revoke_key); },
          [](const R::ApproveDevice&) { return ControlRoute(&answer_approve_device); },
          [](const R::ChangeSettings&) { return ControlRoute(&answer_change_settings); },
          [](const R::EmailStart&) { return ControlRoute(&converse_email_start); },
          [](const R::EmailFinish&) { return ControlRoute(&answer_email_finish); },
          [](const R::SignedRules&) { return ControlRoute(&answer_signed_rules); },
          [](const R::Note&) { return ControlRoute(&answer_note); },
          [](const R::Relays&) { return ControlRoute(&answer_relays); },
          [](const R::SetRelays&) { return ControlRoute(&answer_set_relays); },
          [](const R::RunAs&) { return ControlRoute(&answer_run_as); },
          [](const R::EditRunAs&) { return ControlRoute(&answer_edit_run_as); },
          [](const R::RunAsReport&) { return ControlRoute(&answer_run_as_report); },
          [](const R::RunAsSealed&) { return ControlRoute(&answer_run_as_sealed); },
          [](const R::LoginBrowser&) { return ControlRoute(&converse_login_browser); },
          [](const R::Sso&) { return ControlRoute(&answer_sso); },
          [](const R::SetSso&) { return ControlRoute(&answer_set_sso); },
          [](const R::ConnectionMap&) { return ControlRoute(&answer_connection_map); },
          [](const R::ReportNow&) { return ControlRoute(&answer_report_now); },
      },
      request.value);
}

} // namespace quorvel::control
