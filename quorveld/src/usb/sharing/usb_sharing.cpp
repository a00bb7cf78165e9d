#include "quorvel/agent/usb/sharing/usb_sharing.h"

#include "quorvel/agent/admission/connection_slots.h"
#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/forwarding/stream_forwarding.h"
#include "quorvel/agent/trust/trust.h"
#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/usb_messages.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::UsbReply;
using proto::UsbRequest;
using StreamSocket = asio::generic::stream_protocol::socket;

base::log::Logger usb_logger(const crypto::EndpointId& peer) {
  return base::log::Logger(std::string(USB_TARGET)).with("peer", peer.to_string());
}

bool may_use_usb(const Agent& agent, const crypto::EndpointId& peer) {
  return agent.trust->peer_permissions(peer).contains(proto::Permission::Usb);
}

void audit_usb_import(const Agent& agent, const crypto::EndpointId& peer, std::string busid,
                      std::string device, proto::Outcome outcome) {
  append_audit_record(*agent.audit, peer,
                      proto::AuditEvent{proto::AuditEvent::UsbImport{
                          std::move(busid), std::move(device), std::move(outcome)}});
}

proto::Outcome refused(std::string text) {
  return proto::Outcome{proto::Outcome::Refused{std::move(text)}};
}

std::string_view speed_name(proto::UsbSpeed speed) {
  switch (speed) {
  case proto::UsbSpeed::Unknown:
    return "Unknown";
  case proto::UsbSpeed::Low:
    return "Low";
  case proto::UsbSpeed::Full:
    return "Full";
  case proto::UsbSpeed::High:
    return "High";
  case proto::UsbSpeed::Wireless:
    return "Wireless";
  case proto::UsbSpeed::Super:
    return "Super";
  case proto::UsbSpeed::SuperPlus:
    return "SuperPlus";
  }
  return "Unknown";
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < count && at < text.size(); ++chars) {
    (void)base::next_code_point(text, at);
  }
  return std::string(text.substr(0, at));
}

// "0403:6001", or the ids and the label when the device names itself.
std::string usb_device_text(const UsbDevice& device) {
  const std::string ids = usb_ids_text(device);
  const std::string label = usb_device_label(device);
  return label == ids ? ids : ids + " " + label;
}

// Writes the one answer, finishes and waits until the peer has it.
asio::awaitable<base::Result<void>> send_usb_reply(transport::SendStream& send, UsbReply reply) {
  if (auto sent = co_await proto::send_typed_message(send, reply); !sent) {
    co_return std::move(sent.error());
  }
  if (auto finished = co_await send.finish(); !finished) {
    co_return std::move(finished.error());
  }
  (void)co_await send.acknowledged();
  co_return base::ok();
}

asio::awaitable<base::Result<void>> send_usb_refusal(transport::SendStream& send,
                                                     std::string text) {
  // Named, not a temporary of the awaited call: g++ 12 destroys such temporaries twice.
  UsbReply reply{UsbReply::Refused{std::move(text)}};
  co_return co_await send_usb_reply(send, std::move(reply));
}

// A lent device with its place in the table: whoever drops it last gives the device back
// first and frees the bus id after.
struct Lending {
  std::unique_ptr<TakenUsbDevice> guard;
  std::unique_ptr<sys::UsbDeviceHold> hold;
};

// Gives the device back on the blocking threads; its bus id stays taken while `lending` lives.
asio::awaitable<void> give_back(std::shared_ptr<Lending> lending, asio::any_io_executor blocking,
                                crypto::EndpointId peer) {
  auto giving = [lending] {
    return lending->hold->give_back();
  };
  base::Result<void> given = co_await base::run_blocking(blocking, std::move(giving));
  if (!given) {
    usb_logger(peer).info(fmt::runtime(USB_ANSWER_FAILED), given.error().chain_text());
  }
}

// The stream a lent device's traffic runs on, on this task's executor.
base::Result<StreamSocket> adopt_stream(sys::LentUsbDevice& lent,
                                        const asio::any_io_executor& executor) {
  const asio::generic::stream_protocol protocol =
      lent.kind == sys::UsbStreamKind::Local
          ? asio::generic::stream_protocol(asio::local::stream_protocol())
          : asio::generic::stream_protocol(asio::ip::tcp::v4());
  StreamSocket socket(executor);
  boost::system::error_code failed;
  socket.assign(protocol, lent.stream.get(), failed);
  if (!failed) {
    (void)lent.stream.release();
    socket.non_blocking(true, failed);
  }
  if (failed) {
    return base::error_from_code(failed);
  }
  return socket;
}

} // namespace

asio::awaitable<base::Result<void>> Usb::serve_take(transport::Connection connection,
                                                    crypto::EndpointId peer, std::string busid,
                                                    transport::SendStream send,
                                                    transport::RecvStream recv) {
  const Agent& agent = setup_.agent;
  if (!may_use_usb(agent, peer)) {
    audit_usb_import(agent, peer, busid, "", refused(std::string(USB_AUDIT_NOT_PERMITTED)));
    std::string text(USB_NOT_PERMITTED);
    co_return co_await send_usb_refusal(send, std::move(text));
  }
  std::vector<UsbDevice> devices = co_await list_usb_devices_with_state();
  // A stop that came while the devices were listed reaches no wait begun now: no device is
  // lent once the agent stops.
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  auto found = std::ranges::find(devices, busid, &UsbDevice::busid);
  if (found == devices.end()) {
    audit_usb_import(agent, peer, busid, "", refused(std::string(USB_AUDIT_NO_SUCH_DEVICE)));
    std::string text = fmt::format(fmt::runtime(USB_NO_SUCH_DEVICE), busid);
    co_return co_await send_usb_refusal(send, std::move(text));
  }
  UsbDevice device = std::move(*found);
  const std::string text = usb_device_text(device);
  const std::string in_use = fmt::format(fmt::runtime(USB_DEVICE_IN_USE), busid, text);
  std::optional<std::string> refusal;
  if (std::holds_alternative<UsbShareState::NotShared>(device.state.value)) {
    refusal = fmt::format(fmt::runtime(USB_DEVICE_NOT_SHARED), busid, text, usb_ids_text(device));
  } else if (const auto* unshareable =
                 std::get_if<UsbShareState::Unshareable>(&device.state.value)) {
    refusal = fmt::format(fmt::runtime(USB_DEVICE_UNSHAREABLE), busid, text, unshareable->reason);
  } else if (std::holds_alternative<UsbShareState::InUse>(device.state.value)) {
    refusal = in_use;
  }
  auto lending = std::make_shared<Lending>();
  if (!refusal) {
    lending->guard = TakenUsbDevice::mark(taken_, busid);
    if (!lending->guard) {
      refusal = in_use;
    }
  }
  if (refusal) {
    audit_usb_import(agent, peer, busid, text, refused(*refusal));
    co_return co_await send_usb_refusal(send, std::move(*refusal));
  }
  auto taking = [host = setup_.host, busid] {
    return host->take_device(busid);
  };
  base::Result<sys::LentUsbDevice> lent = co_await base::run_blocking(setup_.blocking, taking);
  base::Result<StreamSocket> socket = base::Error("");
  if (lent) {
    lending->hold = std::move(lent->hold);
    // Taken while the agent stopped: the device goes back before the peer has it, since the
    // relay's waits would not learn of the stop.
    if (co_await base::stop_was_requested()) {
      co_await give_back(lending, setup_.blocking, peer);
      co_return base::stop_requested_error();
    }
    socket = adopt_stream(*lent, co_await asio::this_coro::executor);
    if (!socket) {
      co_await give_back(lending, setup_.blocking, peer);
    }
  }
  if (!lent || !socket) {
    std::string message = fmt::format(fmt::runtime(USB_DEVICE_NOT_TAKEN), busid, text,
                                      (lent ? socket.error() : lent.error()).chain_text());
    audit_usb_import(agent, peer, busid, text, proto::Outcome{proto::Outcome::Failed{message}});
    co_return co_await send_usb_refusal(send, std::move(message));
  }
  audit_usb_import(
      agent, peer, busid, text,
      proto::Outcome{proto::Outcome::Ok{fmt::format("{} speed", speed_name(device.speed))}});
  usb_logger(peer).with("busid", busid).with("device", text).info("{}", USB_TAKEN_OVER);
  device.state.value = UsbShareState::Shared{};
  const UsbReply taken{UsbReply::Taken{device}};
  if (auto sent = co_await proto::send_typed_message(send, taken); !sent) {
    co_await give_back(lending, setup_.blocking, peer);
    co_return std::move(sent.error());
  }
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
  auto relay = forward_stream_both_ways(std::move(*socket), std::move(send), std::move(recv),
                                        transport::WeakConnection(connection), received, sent);
  auto revoked = wait_until_permission_revoked(agent.trust, peer, proto::Permission::Usb);
  auto ended = co_await (std::move(relay) || std::move(revoked));
  std::string_view reason = USB_RELEASE_REVOKED;
  if (ended.index() == 0) {
    reason = std::get<0>(ended) == ForwardEnd::Clean ? USB_RELEASE_CLOSED : USB_RELEASE_BROKE;
  }
  usb_logger(peer).with("busid", busid).with("reason", reason).info("{}", USB_GIVEN_BACK);
  co_await give_back(lending, setup_.blocking, peer);
  append_audit_record(*agent.audit, peer,
                      proto::AuditEvent{proto::AuditEvent::UsbRelease{
                          busid, received.load(), sent.load(), std::string(reason)}});
  // Only now may another peer take the device.
  lending.reset();
  co_return base::ok();
}

bool TakenUsbDevices::contains(const std::string& busid) const {
  const std::lock_guard lock(mu_);
  return busids_.contains(busid);
}

std::set<std::string> TakenUsbDevices::snapshot() const {
  const std::lock_guard lock(mu_);
  return busids_;
}

std::unique_ptr<TakenUsbDevice> TakenUsbDevice::mark(std::shared_ptr<TakenUsbDevices> table,
                                                     std::string busid) {
  {
    const std::lock_guard lock(table->mu_);
    if (!table->busids_.insert(busid).second) {
      return nullptr;
    }
  }
  return std::unique_ptr<TakenUsbDevice>(new TakenUsbDevice(std::move(table), std::move(busid)));
}

TakenUsbDevice::~TakenUsbDevice() {
  const std::lock_guard lock(table_->mu_);
  table_->busids_.erase(busid_);
}

asio::awaitable<std::vector<UsbDevice>> Usb::list_usb_devices_with_state() const {
  auto listing = [host = setup_.host, file = setup_.shared_file] {
    return std::pair{host->list_devices(), read_usb_shared_file(file)};
  };
  auto [devices, shared] = co_await base::run_blocking(setup_.blocking, std::move(listing));
  const std::set<std::string> taken = taken_->snapshot();
  for (UsbDevice& device : devices) {
    if (taken.contains(device.busid)) {
      device.state.value = UsbShareState::InUse{};
    } else if (std::holds_alternative<UsbShareState::NotShared>(device.state.value) &&
               std::ranges::any_of(shared, [&device](const UsbSelector& entry) {
                 return usb_entry_matches(entry, device);
               })) {
      device.state.value = UsbShareState::Shared{};
    }
  }
  co_return devices;
}

asio::awaitable<base::Result<void>> Usb::accept(transport::Connection connection) {
  // A stop ends a connection at the wait it finds, never by an exception (taken for a bug), so
  // that a lent device is still given back and its release audited.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Agent& agent = setup_.agent;
  const crypto::EndpointId peer = connection.remote_id();
  auto admitting = admit_peer_with_any_right(agent, connection);
  const std::optional<AgentConnectionSlot> slot = co_await std::move(admitting);
  if (!slot) {
    co_return base::ok();
  }
  auto reading = [](transport::Connection connection)
      -> asio::awaitable<base::Result<std::pair<transport::BiStream, UsbRequest>>> {
    base::Result<transport::BiStream> stream = co_await connection.accept_bi();
    if (!stream) {
      co_return std::move(stream.error());
    }
    // Exactly the frame is read: what the peer sent behind it stays for the device.
    auto request =
        co_await proto::receive_typed_message<UsbRequest>(stream->recv(), proto::USB_REQUEST_LIMIT);
    if (!request) {
      co_return std::move(request.error());
    }
    co_return std::pair{std::move(*stream), std::move(*request)};
  };
  auto asked = co_await (reading(connection) || agent.clock->wait_for(USB_REQUEST_WAIT));
  if (asked.index() == 1) {
    mesh::close_with(connection, proto::CLOSE_IDLE);
    co_return base::ok();
  }
  auto& request = std::get<0>(asked);
  if (!request) {
    usb_logger(peer).info(fmt::runtime(USB_REQUEST_FAILED), request.error().chain_text());
    co_return base::ok();
  }
  auto [send, recv] = std::move(request->first).split();
  base::Result<void> answered = base::ok();
  if (std::holds_alternative<UsbRequest::List>(request->second.value)) {
    if (!may_use_usb(agent, peer)) {
      append_audit_record(*agent.audit, peer,
                          proto::AuditEvent{proto::AuditEvent::Denied{
                              proto::Permission::Usb, std::string(USB_LIST_REQUEST)}});
      std::string text(USB_NOT_PERMITTED);
      answered = co_await send_usb_refusal(send, std::move(text));
    } else {
      std::vector<UsbDevice> devices = co_await list_usb_devices_with_state();
      if (co_await base::stop_was_requested()) {
        answered = base::stop_requested_error();
      } else {
        UsbReply reply{UsbReply::DeviceList{std::move(devices)}};
        answered = co_await send_usb_reply(send, std::move(reply));
      }
    }
  } else {
    const auto& take = std::get<UsbRequest::Take>(request->second.value);
    std::string busid = first_characters(take.busid, USB_BUSID_CHARS);
    answered =
        co_await serve_take(connection, peer, std::move(busid), std::move(send), std::move(recv));
  }
  if (!answered && !answered.error().is(base::ErrorKind::Cancelled)) {
    usb_logger(peer).info(fmt::runtime(USB_ANSWER_FAILED), answered.error().chain_text());
  }
  // Stopped, nobody waits for the peer's close: the wait below would not learn of the stop.
  if (co_await base::stop_was_requested()) {
    mesh::close_with(connection, proto::CLOSE_DONE);
    co_return base::ok();
  }
  // A peer closes once it has read the answer; a close of ours could overtake the answer in
  // its buffers.
  auto peer_closed = connection.closed();
  auto waited = agent.clock->wait_for(USB_CLOSE_GRACE);
  if ((co_await (std::move(peer_closed) || std::move(waited))).index() == 1) {
    mesh::close_with(connection, proto::CLOSE_DONE);
  }
  co_return base::ok();
}

} // namespace quorvel::agent
