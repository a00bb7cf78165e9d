#pragma once
// The steps that the console service's requests share: replies, activity records, the end of
// a console and the session check of the website's requests.

#include "quorvel/control/console/console_server.h"
#include "quorvel/control/devices/store/devices.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control::console_steps {

proto::ConsoleReply refused(proto::ControlErrorCode code, std::string_view text);
// The refusal that `error` carries, or the store's mapping of it.
proto::ConsoleReply refused_for(const base::Error& error);
proto::ConsoleReply closed();
proto::ConsoleReply done();

// Records `text` in `network`; a failure is only warned about.
boost::asio::awaitable<void> record(ConsoleParts parts, std::string network,
                                    std::optional<proto::Device> acting, std::string text);

// The records of a session that ended: `text`, then each wish it left waiting.
boost::asio::awaitable<void> record_ended(ConsoleParts parts, const Session& session,
                                          std::optional<proto::Device> acting, std::string text);

// Ends the device's session (only the one of `token` when given) for the reason `why`: logs,
// and records the end and the wishes left waiting.
boost::asio::awaitable<void> end_console(std::shared_ptr<ConsoleState> state,
                                         proto::EndpointId device,
                                         std::optional<proto::ConsoleKey> token,
                                         std::string_view why);

// The session that `secret` names and its device, still an admin's; else the answer to give:
// Closed when there is no such session or the device lost its admin role (which ends the
// console), Refused when the check failed.
struct SessionAdmin {
  std::optional<DeviceRow> admin;
  proto::ConsoleReply otherwise;
};
boost::asio::awaitable<SessionAdmin> session_admin(std::shared_ptr<ConsoleState> state,
                                                   proto::ConsoleKey secret, bool counts_as_use);

} // namespace quorvel::control::console_steps
