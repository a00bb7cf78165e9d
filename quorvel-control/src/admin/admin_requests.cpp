/*
 * Answers the requests a device makes about its network: who it is, devices, rules, activity,
 * users, join keys, the newest signed rules number, and a note to be recorded. Each coroutine
 * first checks the caller's standing, then does its work on the store and wraps the outcome in a
 * ControlReply; the first failure ends it and becomes the answer. The check returns the caller's
 * row, and the network is taken from that row, not from the request. A caller therefore reaches
 * its own network's data only.
 */
#include "quorvel/control/admin/admin_requests.h"

#include "server/admin_support.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/server/device_checks.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

// The type of `value` picks the reply's alternative. It is taken by value and moved on, so callers
// pass temporaries or move their lists in to avoid a copy.
proto::ControlReply reply(auto value) {
  return proto::ControlReply{std::move(value)};
}

} // namespace

// Being enrolled is enough here, where the lists of devices and rules need approval. No further
// read follows: both parts of the reply are moved out of the row that the check returned.
asio::awaitable<Answer> answer_whoami(AdminRequestParts parts, crypto::EndpointId peer,
                                      proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_enrolled_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  co_return reply(
      proto::ControlReply::Me{std::move(caller->network_name), std::move(caller->device)});
}

asio::awaitable<Answer> answer_list_devices(AdminRequestParts parts, crypto::EndpointId peer,
                                            proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // Comes after the approval check, so an agent that is not approved gets that check's failure and
  // an approved one gets Forbidden.
  if (caller->device.kind == proto::DeviceKind::Agent) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Forbidden, std::string(AGENTS_CANNOT_LIST_NETWORK)));
  }
  // The caller's row is moved away here and must not be used below.
  base::Result<std::vector<proto::Device>> view =
      co_await build_device_view(parts.store, parts.clock, parts.live, std::move(*caller));
  if (!view) {
    co_return std::unexpected(std::move(view.error()));
  }
  co_return reply(proto::ControlReply::Devices{std::move(*view)});
}

asio::awaitable<Answer> answer_list_rules(AdminRequestParts parts, crypto::EndpointId peer,
                                          proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // Approval alone does not open the rules: a device of kind Agent is turned away before the store
  // is read.
  if (caller->device.kind == proto::DeviceKind::Agent) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Forbidden, std::string(MACHINES_CANNOT_READ_RULES)));
  }
  // The closure holds its own copy of the network, so it does not depend on `caller` when on_store
  // runs it. The other reads in these handlers are built the same way.
  auto read = [network = caller->network](Store& store) {
    return list_rules(store, network);
  };
  base::Result<std::vector<proto::Rule>> rules = co_await on_store(parts.store, std::move(read));
  if (!rules) {
    co_return std::unexpected(std::move(rules.error()));
  }
  co_return reply(proto::ControlReply::Rules{std::move(*rules)});
}

// `request` must hold a QueryAudit, as std::get throws for any other alternative. The query is
// converted while the closure is built, so the store work carries a finished query and no
// reference to the request.
asio::awaitable<Answer> answer_query_audit(AdminRequestParts parts, crypto::EndpointId peer,
                                           proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto read =
      [network = caller->network,
       query = activity_query_of(std::get<proto::ControlRequest::QueryAudit>(request.value).query)](
          Store& store) {
        return query_activity(store, network, query);
      };
  base::Result<proto::AuditPage> page = co_await on_store(parts.store, std::move(read));
  if (!page) {
    co_return std::unexpected(std::move(page.error()));
  }
  co_return reply(proto::ControlReply::Audit{std::move(*page)});
}

asio::awaitable<Answer> answer_list_users(AdminRequestParts parts, crypto::EndpointId peer,
                                          proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto read = [network = caller->network](Store& store) {
    return list_users(store, network);
  };
  base::Result<std::vector<UserRow>> rows = co_await on_store(parts.store, std::move(read));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  // Only the `user` part of each row goes into the reply; whatever else a UserRow carries stays
  // here. The order of the rows is kept, and no rows give an empty list rather than a failure.
  proto::ControlReply::Users users;
  for (UserRow& row : *rows) {
    users.users.push_back(std::move(row.user));
  }
  co_return reply(std::move(users));
}

asio::awaitable<Answer> answer_list_keys(AdminRequestParts parts, crypto::EndpointId peer,
                                         proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // The time is read when the closure is built, not when the store gets round to running it, so
  // waiting in between does not shift the moment the keys are judged by.
  auto read = [network = caller->network, now = now_ms(parts.clock)](Store& store) {
    return list_join_keys(store, network, now);
  };
  base::Result<std::vector<proto::JoinKeyInfo>> keys =
      co_await on_store(parts.store, std::move(read));
  if (!keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  co_return reply(proto::ControlReply::Keys{std::move(*keys)});
}

// Needs an enrolled device only, like answer_whoami.
asio::awaitable<Answer> answer_signed_rules(AdminRequestParts parts, crypto::EndpointId peer,
                                            proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_enrolled_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto read = [network =
                   caller->network](Store& store) -> base::Result<std::optional<std::uint64_t>> {
    base::Result<std::shared_ptr<const mesh::Known>> known = load_known_rules(store, network);
    if (!known) {
      return std::unexpected(std::move(known.error()));
    }
    // A null pointer means that the network has no known rules, which is an answer and not a
    // failure: the reply then goes out without a number.
    if (*known == nullptr) {
      return std::nullopt;
    }
    return (*known)->newest_number();
  };
  base::Result<std::optional<std::uint64_t>> newest =
      co_await on_store(parts.store, std::move(read));
  if (!newest) {
    co_return std::unexpected(std::move(newest.error()));
  }
  // `newest` is a result around an optional. The check above dealt with the failure, so `*newest`
  // may still be empty here.
  co_return reply(proto::ControlReply::SignedRules{*newest, true});
}

// `request` must hold a Note. A refusal on the way leaves nothing logged or recorded, as both
// happen only after the checks have passed.
asio::awaitable<Answer> answer_note(AdminRequestParts parts, crypto::EndpointId peer,
                                    proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  const proto::ActivityNote note = std::get<proto::ControlRequest::Note>(request.value).note;
  std::string device_name;
  // This kind of note names a device by id, and the name for its text is looked up here. The
  // search covers the caller's own network, so a device of another network is answered with
  // NotFound. For other kinds `device_name` stays empty.
  if (const auto* asked = std::get_if<proto::ActivityNote::AskedUpdate>(&note.value)) {
    auto read = [network = caller->network, now = now_ms(parts.clock)](Store& store) {
      return list_devices(store, network, now);
    };
    base::Result<std::vector<proto::Device>> devices =
        co_await on_store(parts.store, std::move(read));
    if (!devices) {
      co_return std::unexpected(std::move(devices.error()));
    }
    const auto found = std::ranges::find(*devices, asked->device, &proto::Device::id);
    if (found == devices->end()) {
      co_return std::unexpected(
          refusal(proto::ControlErrorCode::NotFound, std::string(proto::NO_SUCH_DEVICE)));
    }
    device_name = found->name;
  }
  std::string text = proto::activity_note_text(note, device_name);
  // Logged first, because the next statement moves `text` away.
  log_change(NOTED_LOG, *caller, text);
  // No result is taken from the recording, so the reply is Noted whether or not the record could
  // be stored.
  co_await record_control_activity_or_warn(parts.store, parts.clock, parts.identity,
                                           caller->network, caller->device, std::move(text));
  co_return reply(proto::ControlReply::Noted{});
}

} // namespace quorvel::control
