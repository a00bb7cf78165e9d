/*
 * Answers admin requests to revoke a join key, remove a user or change a user's role. Each handler
 * first requires an admin device, then runs its change through on_store, records the activity and
 * builds the reply. An error from the check or the store returns at once, so nothing is recorded
 * or announced for a change that failed. Removing a user and changing a role also announce a
 * network change; revoking a key does not.
 */
#include "quorvel/control/join_key_requests.h"

#include "service/admin_support.h"

#include "quorvel/control/device_checks.h"
#include "quorvel/control/join_keys.h"
#include "quorvel/control/people.h"

#include "quorvel/mesh/rule_text.h"

#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

std::string_view role_word(proto::MemberRole role) {
  return role == proto::MemberRole::Admin ? "admin" : "member";
}

} // namespace

// Access rules come first, then port rules, in one comma-separated list: access rule 4 and port
// rule 9 give "#4 (...), #9 (...)". The result is empty when no rules and no keys went, so callers
// can append it unconditionally. The templates pass through fmt::runtime, so a placeholder that
// doesn't match its argument throws at run time instead of failing the build.
std::string removal_note(const RemovedWith& removed) {
  std::vector<std::string> rules;
  for (const proto::Rule& rule : removed.rules) {
    rules.push_back(fmt::format("#{} ({})", rule.id, mesh::access_rule_text(rule.spec)));
  }
  for (const proto::PortRule& rule : removed.port_rules) {
    rules.push_back(fmt::format("#{} ({})", rule.id, mesh::port_rule_text(rule.spec)));
  }
  std::string note;
  if (!rules.empty()) {
    note += fmt::format(fmt::runtime(REMOVED_RULES_NOTE), fmt::join(rules, ", "));
  }
  if (removed.join_keys > 0) {
    note += fmt::format(fmt::runtime(DELETED_KEYS_NOTE), removed.join_keys);
  }
  return note;
}

// A caller without a user never matches. Only the given email is trimmed, and case is folded byte
// by byte, so " ABC " matches "abc". The lambda takes unsigned char because std::tolower is
// undefined for negative values other than EOF.
bool is_own_email(const proto::Device& caller, std::string_view email) {
  if (!caller.user) {
    return false;
  }
  return std::ranges::equal(
      proto::trim_white_space(email), *caller.user,
      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

asio::awaitable<Answer> answer_revoke_key(ControlCall call, proto::ControlRequest request) {
  base::Result<DeviceRow> caller = co_await require_admin_device(call.server, call.peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto revoke = [network = caller->network,
                 id = std::get<proto::ControlRequest::RevokeKey>(request.value).key,
                 now = now_ms(call.server)](Store& store) {
    return revoke_join_key(store, network, id, now);
  };
  base::Result<proto::JoinKeyInfo> key = co_await on_store(call.server, std::move(revoke));
  if (!key) {
    co_return std::unexpected(std::move(key.error()));
  }
  log_change(KEY_REVOKED_LOG, *caller, key->id);
  // This view may point into the key, so the activity text must be built before the key is moved
  // into the reply.
  const std::string_view maker = key->created_by.empty() ? COMMAND_LINE_MAKER : key->created_by;
  co_await record_control_activity_or_warn(call.server, caller->network, caller->device,
                                           fmt::format(fmt::runtime(KEY_REVOKED), key->id, maker));
  co_return proto::ControlReply{proto::ControlReply::KeyRevoked{std::move(*key)}};
}

asio::awaitable<Answer> answer_remove_user(ControlCall call, proto::ControlRequest request) {
  base::Result<DeviceRow> caller = co_await require_admin_device(call.server, call.peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  std::string email = std::get<proto::ControlRequest::RemoveUser>(request.value).email;
  // Checked before the store is touched, so a refused request leaves everything as it was.
  if (is_own_email(caller->device, email)) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid, std::string(CANNOT_REMOVE_YOURSELF)));
  }
  auto remove = [network = caller->network, email, now = now_ms(call.server)](Store& store) {
    return remove_user(store, network, email, now);
  };
  base::Result<RemovedUser> removed = co_await on_store(call.server, std::move(remove));
  if (!removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  // The names serve both the activity text and the reply, so they are moved only in the last
  // statement.
  std::vector<std::string> names;
  for (const proto::Device& device : removed->devices) {
    names.push_back(device.name);
  }
  const std::string devices =
      names.empty() ? "" : fmt::format(fmt::runtime(AND_THEIR_DEVICES), fmt::join(names, ", "));
  log_change(PERSON_REMOVED_LOG, *caller, removed->user.user.email);
  co_await record_control_activity_or_warn(call.server, caller->network, caller->device,
                                           fmt::format(fmt::runtime(PERSON_REMOVED),
                                                       removed->user.user.email, devices,
                                                       removal_note(removed->with)));
  // Reached only after the store call has succeeded.
  announce_network_change(call.server, caller->network);
  co_return proto::ControlReply{
      proto::ControlReply::UserRemoved{std::move(removed->user.user), std::move(names)}};
}

asio::awaitable<Answer> answer_set_user_role(ControlCall call, proto::ControlRequest request) {
  base::Result<DeviceRow> caller = co_await require_admin_device(call.server, call.peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // The request is this coroutine's own copy, so its payload can be moved out; nothing reads the
  // request afterwards.
  auto change = std::get<proto::ControlRequest::SetUserRole>(std::move(request.value));
  // Making oneself admin again takes nothing away, so only the step down is refused.
  if (change.role == proto::MemberRole::Member && is_own_email(caller->device, change.email)) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid, std::string(CANNOT_DROP_OWN_ADMIN_ROLE)));
  }
  auto set = [network = caller->network, change, now = now_ms(call.server)](Store& store) {
    return set_user_role(store, network, change.email, change.role, now);
  };
  base::Result<ChangedRole> changed = co_await on_store(call.server, std::move(set));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  // Refers into the result, so it must not be used once the reply below moves the user out.
  const proto::User& user = changed->person.user;
  // Only the key count is set here, so the note never lists rules: 2 deleted keys give just the
  // key note, 0 give an empty one.
  co_await record_control_activity_or_warn(
      call.server, caller->network, caller->device,
      fmt::format(fmt::runtime(ROLE_MADE), user.email, role_word(user.role),
                  removal_note(RemovedWith{.join_keys = changed->deleted_keys})));
  announce_network_change(call.server, caller->network);
  co_return proto::ControlReply{proto::ControlReply::UserUpdated{std::move(changed->person.user)}};
}

} // namespace quorvel::control
