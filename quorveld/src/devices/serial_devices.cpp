#include "quorvel/agent/devices/serial_devices.h"

#include "quorvel/agent/admission/connection_slots.h"
#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/serial_port/serial_device_pump.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using proto::DeviceAnswer;
using proto::DeviceRequest;
using proto::SerialMessage;

constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

base::log::Logger devices_logger(const crypto::EndpointId& peer) {
  return base::log::Logger(std::string(DEVICES_TARGET)).with("peer", peer.to_string());
}

bool may_use_devices(const Agent& agent, const crypto::EndpointId& peer) {
  return agent.trust->peer_permissions(peer).contains(proto::Permission::Device);
}

void audit_device_open(const Agent& agent, const crypto::EndpointId& peer, std::string port,
                       proto::Outcome outcome) {
  append_audit_record(
      *agent.audit, peer,
      proto::AuditEvent{proto::AuditEvent::DeviceOpen{std::move(port), std::move(outcome)}});
}

proto::Outcome refused(std::string text) {
  return proto::Outcome{proto::Outcome::Refused{std::move(text)}};
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < count && at < text.size(); ++chars) {
    (void)base::next_code_point(text, at);
  }
  return std::string(text.substr(0, at));
}

// Writes the one answer, finishes and waits until the peer has it.
asio::awaitable<base::Result<void>> send_device_answer(transport::SendStream& send,
                                                       DeviceAnswer answer) {
  if (auto sent = co_await proto::send_typed_message(send, answer); !sent) {
    co_return std::move(sent.error());
  }
  if (auto finished = co_await send.finish(); !finished) {
    co_return std::move(finished.error());
  }
  (void)co_await send.acknowledged();
  co_return base::ok();
}

asio::awaitable<base::Result<void>> send_device_error(transport::SendStream& send,
                                                      std::string text) {
  // Named, not a temporary of the awaited call: g++ 12 destroys such temporaries twice.
  DeviceAnswer answer{DeviceAnswer::Declined{std::move(text)}};
  co_return co_await send_device_answer(send, std::move(answer));
}

std::string lost(const base::Error& error) {
  return fmt::format(fmt::runtime(SERIAL_END_LOST), error.chain_text());
}

// What the session counts, shared with both of its directions.
struct SessionCounters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

// The peer's messages to the port, until the peer ends; gives the reason.
asio::awaitable<std::string> carry_peer_to_port(transport::RecvStream& recv,
                                                mesh::SerialCommandChannel& commands,
                                                SessionCounters& counters) {
  for (;;) {
    base::Result<SerialMessage> message =
        co_await proto::receive_typed_message<SerialMessage>(recv, proto::MAX_FRAME_LEN);
    if (!message) {
      if (message.error().is(base::ErrorKind::UnexpectedEof)) {
        co_return std::string(SERIAL_END_CLOSED);
      }
      co_return lost(message.error());
    }
    std::optional<mesh::SerialCommand> command;
    if (auto* data = std::get_if<SerialMessage::Data>(&message->value)) {
      counters.received += data->bytes.size();
      command = mesh::SerialCommand{mesh::SerialCommand::Data{std::move(data->bytes)}};
    } else if (auto* settings = std::get_if<SerialMessage::Settings>(&message->value)) {
      // Settings the port cannot take are dropped; the session keeps its old ones.
      if (mesh::check_serial_settings(settings->settings)) {
        command = mesh::SerialCommand{mesh::SerialCommand::Settings{settings->settings}};
      }
    } else if (auto* lines = std::get_if<SerialMessage::Lines>(&message->value)) {
      command = mesh::SerialCommand{
          mesh::SerialCommand::Lines{lines->levels[0] != 0, lines->levels[1] != 0}};
    } else if (auto* line_break = std::get_if<SerialMessage::Raw>(&message->value)) {
      command = mesh::SerialCommand{mesh::SerialCommand::Break{line_break->byte != 0}};
    } else if (auto* end = std::get_if<SerialMessage::End>(&message->value)) {
      co_return end->reason.empty() ? std::string(SERIAL_END_CLOSED) : end->reason;
    }
    // The peer's own input lines mean nothing to the port.
    if (command) {
      // Waits for room: a slow port slows the peer down.
      (void)co_await commands.async_send(error_code{}, std::move(*command), AS_TUPLE);
    }
  }
}

asio::awaitable<base::Result<void>> send_serial_message(transport::SendStream& send,
                                                        SerialMessage message) {
  co_return co_await proto::send_typed_message(send, message);
}

// The port's events to the peer, until the port stops or fails; gives the reason.
asio::awaitable<std::string> carry_port_to_peer(mesh::SerialEventChannel& events,
                                                transport::SendStream& send,
                                                SessionCounters& counters) {
  for (;;) {
    auto [failed, event] = co_await events.async_receive(AS_TUPLE);
    if (failed || std::holds_alternative<mesh::SerialEvent::Stopped>(event.value)) {
      co_return std::string(SERIAL_END_STOPPED);
    }
    if (auto* data = std::get_if<mesh::SerialEvent::Data>(&event.value)) {
      const std::size_t size = data->bytes.size();
      SerialMessage message{SerialMessage::Data{std::move(data->bytes)}};
      if (auto sent = co_await send_serial_message(send, std::move(message)); !sent) {
        co_return lost(sent.error());
      }
      counters.sent += size;
    } else if (auto* signals = std::get_if<mesh::SerialEvent::Signals>(&event.value)) {
      const mesh::SerialSignals& lines = signals->signals;
      auto level = [](bool on) {
        return static_cast<std::uint8_t>(on ? 1 : 0);
      };
      SerialMessage message{SerialMessage::Status{
          {level(lines.cts), level(lines.dsr), level(lines.cd), level(lines.ri)}}};
      if (auto sent = co_await send_serial_message(send, std::move(message)); !sent) {
        co_return lost(sent.error());
      }
    } else {
      std::string text = std::get<mesh::SerialEvent::Failed>(event.value).text;
      SerialMessage message{SerialMessage::End{text}};
      if (auto sent = co_await send_serial_message(send, std::move(message)); !sent) {
        co_return lost(sent.error());
      }
      co_return text;
    }
  }
}

asio::awaitable<std::string> wait_for_revocation(std::weak_ptr<const Trust> trust,
                                                 crypto::EndpointId peer,
                                                 transport::SendStream& send) {
  base::Result<void> gone =
      co_await wait_until_permission_revoked(std::move(trust), peer, proto::Permission::Device);
  if (!gone) {
    // Cancelled: the session ended for another reason, which is the one that counts.
    co_return std::string(SERIAL_END_REVOKED);
  }
  SerialMessage message{SerialMessage::End{std::string(SERIAL_END_REVOKED)}};
  (void)co_await send_serial_message(send, std::move(message));
  co_return std::string(SERIAL_END_REVOKED);
}

} // namespace

bool OpenSerialPorts::contains(const std::string& name) const {
  const std::lock_guard lock(mu_);
  return names_.contains(name);
}

std::unique_ptr<SerialPortClaim> SerialPortClaim::claim(std::shared_ptr<OpenSerialPorts> table,
                                                        std::string name) {
  {
    const std::lock_guard lock(table->mu_);
    if (!table->names_.insert(name).second) {
      return nullptr;
    }
  }
  return std::unique_ptr<SerialPortClaim>(new SerialPortClaim(std::move(table), std::move(name)));
}

SerialPortClaim::~SerialPortClaim() {
  const std::lock_guard lock(table_->mu_);
  table_->names_.erase(name_);
}

std::vector<proto::SerialPortInfo>
arrange_serial_ports(std::vector<proto::SerialPortInfo> system,
                     const std::vector<proto::SerialPortInfo>& extra) {
  std::ranges::stable_sort(system, {}, &proto::SerialPortInfo::name);
  auto repeats = std::ranges::unique(system, {}, &proto::SerialPortInfo::name);
  system.erase(repeats.begin(), repeats.end());
  system.insert(system.end(), extra.begin(), extra.end());
  if (system.size() > SERIAL_PORTS_LISTED) {
    system.resize(SERIAL_PORTS_LISTED);
  }
  return system;
}

std::optional<proto::SerialPortInfo>
find_serial_port(const std::vector<proto::SerialPortInfo>& ports, std::string_view name) {
  if (auto exact = std::ranges::find(ports, name, &proto::SerialPortInfo::name);
      exact != ports.end()) {
    return *exact;
  }
  auto loose = std::ranges::find_if(ports, [name](const proto::SerialPortInfo& port) {
    return base::ascii_equal_ignoring_case(port.name, name);
  });
  if (loose != ports.end()) {
    return *loose;
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<mesh::SerialPortHandle>>
open_serial_port(const std::string& name, const proto::SerialSettings& settings) {
  return mesh::open_system_serial_port(name, settings);
}

asio::awaitable<std::vector<proto::SerialPortInfo>> Devices::list_serial_ports() const {
  auto listing = [] {
    return mesh::list_system_serial_ports();
  };
  std::vector<proto::SerialPortInfo> system =
      co_await base::run_blocking(setup_.blocking, std::move(listing));
  co_return arrange_serial_ports(std::move(system), setup_.extra);
}

asio::awaitable<base::Result<void>> Devices::serve_serial_open(transport::Connection connection,
                                                               crypto::EndpointId peer,
                                                               DeviceRequest::Open open,
                                                               transport::SendStream send,
                                                               transport::RecvStream recv) {
  const Agent& agent = setup_.agent;
  std::string name = first_characters(open.port, SERIAL_PORT_NAME_CHARS);
  if (!may_use_devices(agent, peer)) {
    audit_device_open(agent, peer, name, refused(std::string(SERIAL_AUDIT_NOT_PERMITTED)));
    co_return co_await send_device_error(send, std::string(DEVICE_NOT_PERMITTED));
  }
  std::vector<proto::SerialPortInfo> ports = co_await list_serial_ports();
  // A stop that came while the ports were listed or the port opened on the blocking thread
  // reaches no wait begun after it: the session would carry the port on past the stop.
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  std::optional<proto::SerialPortInfo> listed = find_serial_port(ports, name);
  if (!listed) {
    audit_device_open(agent, peer, name, refused(std::string(SERIAL_AUDIT_NOT_A_PORT)));
    co_return co_await send_device_error(send, fmt::format(fmt::runtime(SERIAL_NOT_A_PORT), name));
  }
  name = listed->name;
  const proto::SerialSettings settings = open.settings;
  if (auto good = mesh::check_serial_settings(settings); !good) {
    audit_device_open(agent, peer, name, refused(good.error().message()));
    co_return co_await send_device_error(send, good.error().message());
  }
  std::unique_ptr<SerialPortClaim> claim = SerialPortClaim::claim(open_, name);
  if (!claim) {
    audit_device_open(agent, peer, name, refused(std::string(SERIAL_AUDIT_IN_USE)));
    co_return co_await send_device_error(send, fmt::format(fmt::runtime(SERIAL_IN_USE), name));
  }
  auto opening = [opener = setup_.opener, name, settings] {
    return opener(name, settings);
  };
  base::Result<std::shared_ptr<mesh::SerialPortHandle>> port =
      co_await base::run_blocking(setup_.blocking, std::move(opening));
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  if (!port) {
    std::string text =
        fmt::format(fmt::runtime(SERIAL_NOT_OPENED), name, port.error().chain_text());
    audit_device_open(agent, peer, name, proto::Outcome{proto::Outcome::Failed{text}});
    co_return co_await send_device_error(send, std::move(text));
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<mesh::SerialDeviceChannels> pumped;
  pumped.emplace(
      mesh::pump_serial_device_stream(std::move(*port), {.line_reports = true}, executor));
  const std::string settings_text = mesh::serial_settings_text(settings);
  audit_device_open(agent, peer, name, proto::Outcome{proto::Outcome::Ok{settings_text}});
  const base::log::Logger logger = devices_logger(peer).with("port", name);
  logger.with("settings", settings_text).info("{}", SERIAL_PORT_OPENED);
  const DeviceAnswer opened{DeviceAnswer::Opened{}};
  if (auto sent = co_await proto::send_typed_message(send, opened); !sent) {
    co_return std::move(sent.error());
  }

  SessionCounters counters;
  auto from_peer = carry_peer_to_port(recv, pumped->commands(), counters);
  auto from_port = carry_port_to_peer(pumped->events(), send, counters);
  auto revoked = wait_for_revocation(agent.trust, peer, send);
  auto ended = co_await (std::move(from_peer) || std::move(from_port) || std::move(revoked));
  std::string reason = std::visit([](std::string& text) { return std::move(text); }, ended);
  // Letting the channels go ends both of the port's threads.
  pumped.reset();
  (void)co_await send.finish();
  (void)co_await (send.acknowledged() || agent.clock->wait_for(DEVICE_CLOSE_WAIT));
  logger.with("reason", reason).info("{}", SERIAL_PORT_CLOSED);
  append_audit_record(*agent.audit, peer,
                      proto::AuditEvent{proto::AuditEvent::DeviceClose{
                          name, counters.received.load(), counters.sent.load(), reason}});
  claim.reset();
  (void)connection;
  co_return base::ok();
}

asio::awaitable<base::Result<void>> Devices::accept(transport::Connection connection) {
  // A stop of the agent ends a session like any other end: closed and audited.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Agent& agent = setup_.agent;
  const crypto::EndpointId peer = connection.remote_id();
  auto admitting = admit_peer_with_any_right(agent, connection);
  const std::optional<AgentConnectionSlot> slot = co_await std::move(admitting);
  if (!slot) {
    co_return base::ok();
  }
  auto reading = [](transport::Connection connection)
      -> asio::awaitable<base::Result<std::pair<transport::BiStream, DeviceRequest>>> {
    base::Result<transport::BiStream> stream = co_await connection.accept_bi();
    if (!stream) {
      co_return std::move(stream.error());
    }
    // Exactly the frame is read: what the peer sent behind it belongs to the port.
    auto request =
        co_await proto::receive_typed_message<DeviceRequest>(stream->recv(), DEVICE_REQUEST_LIMIT);
    if (!request) {
      co_return std::move(request.error());
    }
    co_return std::pair{std::move(*stream), std::move(*request)};
  };
  auto asked = co_await (reading(connection) || agent.clock->wait_for(DEVICE_REQUEST_WAIT));
  if (asked.index() == 1) {
    mesh::close_with(connection, proto::CLOSE_IDLE);
    co_return base::ok();
  }
  auto& request = std::get<0>(asked);
  if (!request) {
    devices_logger(peer).info(fmt::runtime(SERIAL_REQUEST_FAILED), request.error().chain_text());
    co_return base::ok();
  }
  auto [send, recv] = std::move(request->first).split();
  base::Result<void> answered = base::ok();
  if (std::holds_alternative<DeviceRequest::ListPorts>(request->second.value)) {
    if (!may_use_devices(agent, peer)) {
      append_audit_record(*agent.audit, peer,
                          proto::AuditEvent{proto::AuditEvent::Denied{
                              proto::Permission::Device, std::string(SERIAL_LIST_REQUEST)}});
      answered = co_await send_device_error(send, std::string(DEVICE_NOT_PERMITTED));
    } else {
      std::vector<proto::SerialPortInfo> ports = co_await list_serial_ports();
      if (co_await base::stop_was_requested()) {
        answered = base::stop_requested_error();
      } else {
        DeviceAnswer answer{DeviceAnswer::Ports{std::move(ports)}};
        answered = co_await send_device_answer(send, std::move(answer));
      }
    }
  } else {
    auto& open = std::get<DeviceRequest::Open>(request->second.value);
    answered = co_await serve_serial_open(connection, peer, std::move(open), std::move(send),
                                          std::move(recv));
  }
  if (!answered && !answered.error().is(base::ErrorKind::Cancelled)) {
    devices_logger(peer).info(fmt::runtime(SERIAL_ANSWER_FAILED), answered.error().chain_text());
  }
  mesh::close_with(connection, proto::CLOSE_DONE);
  co_return base::ok();
}

} // namespace quorvel::agent
