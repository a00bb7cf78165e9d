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

namespace quorvel::control {

const std::array<ControlRoute, CONTROL_REQUEST_KIND_COUNT>& control_routes() {
  // One line per kind, in the order of the kind indexes.
  static const std::array<ControlRoute, CONTROL_REQUEST_KIND_COUNT> routes = {
      ControlRoute(answer_join),            // 0 Join
      ControlRoute(answer_whoami),          // 1 Whoami
      ControlRoute(answer_list_devices),    // 2 ListDevices
      ControlRoute(answer_create_join_key), // 3 CreateJoinKey
      ControlRoute(answer_remove_device),   // 4 RemoveDevice
      ControlRoute(converse_watch),         // 5 Watch
      ControlRoute(answer_list_rules),      // 6 ListRules
      ControlRoute(answer_add_rule),        // 7 AddRule
      ControlRoute(answer_remove_rule),     // 8 RemoveRule
      ControlRoute(answer_set_tags),        // 9 SetTags
      ControlRoute(answer_query_audit),     // 10 QueryAudit
      ControlRoute(answer_list_users),      // 11 ListUsers
      ControlRoute(answer_add_user),        // 12 AddUser
      ControlRoute(answer_remove_user),     // 13 RemoveUser
      ControlRoute(answer_set_user_role),   // 14 SetUserRole
      ControlRoute(converse_login),         // 15 Login
      ControlRoute(answer_list_keys),       // 16 ListKeys
      ControlRoute(answer_revoke_key),      // 17 RevokeKey
      ControlRoute(answer_approve_device),  // 18 ApproveDevice
      ControlRoute(answer_change_settings), // 19 ChangeSettings
      ControlRoute(converse_email_start),   // 20 EmailStart
      ControlRoute(answer_email_finish),    // 21 EmailFinish
      ControlRoute(answer_signed_rules),    // 22 SignedRules
      ControlRoute(answer_note),            // 23 Note
      ControlRoute(answer_relays),          // 24 Relays
      ControlRoute(answer_set_relays),      // 25 SetRelays
      ControlRoute(answer_run_as),          // 26 RunAs
      ControlRoute(answer_edit_run_as),     // 27 EditRunAs
      ControlRoute(answer_run_as_report),   // 28 RunAsReport
      ControlRoute(answer_run_as_sealed),   // 29 RunAsSealed
      ControlRoute(converse_login_browser), // 30 LoginBrowser
      ControlRoute(answer_sso),             // 31 Sso
      ControlRoute(answer_set_sso),         // 32 SetSso
      ControlRoute(answer_connection_map),  // 33 ConnectionMap
      ControlRoute(answer_report_now),      // 34 ReportNow
  };
  return routes;
}

} // namespace quorvel::control
