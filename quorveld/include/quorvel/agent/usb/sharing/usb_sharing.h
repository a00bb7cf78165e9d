#pragma once
// The handler of `quorvel/usb/1`: a peer with the usb permission lists this machine's USB
// devices, or takes over one that the machine's owner shares (`usb-shared`) and nobody else
// holds. One request per connection:
//
//     peer                                 agent
//     connect, post-quantum proof   --->   admission: any permission here (403), a slot (429),
//                                          the proof
//     UsbRequest List | Take        --->   within 30 s (408)
//                                   <---   UsbReply DeviceList | Taken | Refused
//     after Taken: the device's traffic both ways, until the peer ends the stream, the
//     connection breaks or the usb permission goes; then the device is given back
//
// Every take-over attempt is audited (`UsbImport`), every return (`UsbRelease`) with its byte
// counts. A taken device is given back before its bus id is free again, however the
// take-over ends. After the answer (and a take-over's end) the peer closes the connection, or
// the agent does with 0 "done" once USB_CLOSE_GRACE has passed.

#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/usb/sharing/usb_host.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds USB_REQUEST_WAIT{30};
inline constexpr std::size_t USB_BUSID_CHARS = 31;
// How long the agent leaves closing to the peer after the answer.
inline constexpr std::chrono::seconds USB_CLOSE_GRACE{5};
inline constexpr std::string_view USB_TARGET = "quorveld::usb";

inline constexpr std::string_view USB_REQUEST_FAILED = "usb request failed: {}";
inline constexpr std::string_view USB_ANSWER_FAILED = "usb: {}";
inline constexpr std::string_view USB_NOT_PERMITTED =
    "this device may not use the USB devices of this machine; an admin can allow it with the "
    "usb permission";
inline constexpr std::string_view USB_LIST_REQUEST = "list USB devices";
inline constexpr std::string_view USB_NO_SUCH_DEVICE = "this machine has no USB device {}";
// "{0} ({1})" is the bus id and the device's text.
inline constexpr std::string_view USB_DEVICE_NOT_SHARED =
    "{} ({}) is not shared; the machine's owner can share it with: quorveld usb share {}";
inline constexpr std::string_view USB_DEVICE_UNSHAREABLE = "{} ({}) cannot be shared: {}";
inline constexpr std::string_view USB_DEVICE_IN_USE = "{} ({}) is in use by another device";
inline constexpr std::string_view USB_DEVICE_NOT_TAKEN = "{} ({}) could not be taken over: {}";
inline constexpr std::string_view USB_AUDIT_NOT_PERMITTED = "no rule allows it";
inline constexpr std::string_view USB_AUDIT_NO_SUCH_DEVICE = "no such USB device";
inline constexpr std::string_view USB_TAKEN_OVER = "usb device taken over";
inline constexpr std::string_view USB_GIVEN_BACK = "usb device given back";
inline constexpr std::string_view USB_RELEASE_CLOSED = "closed";
inline constexpr std::string_view USB_RELEASE_BROKE = "the connection broke";
inline constexpr std::string_view USB_RELEASE_REVOKED = "revoked";

// The bus ids of the devices taken over now, shared by every connection of the handler.
class TakenUsbDevices {
public:
  bool contains(const std::string& busid) const;
  std::set<std::string> snapshot() const;

private:
  friend class TakenUsbDevice;
  mutable std::mutex mu_;
  std::set<std::string> busids_; // guarded by mu_
};

// One bus id in the table for as long as it lives.
class TakenUsbDevice {
public:
  TakenUsbDevice(const TakenUsbDevice&) = delete;
  TakenUsbDevice& operator=(const TakenUsbDevice&) = delete;
  ~TakenUsbDevice();

  // A guard of `busid`, or none when it is in the table already.
  static std::unique_ptr<TakenUsbDevice> mark(std::shared_ptr<TakenUsbDevices> table,
                                              std::string busid);

private:
  TakenUsbDevice(std::shared_ptr<TakenUsbDevices> table, std::string busid)
      : table_(std::move(table)), busid_(std::move(busid)) {}
  std::shared_ptr<TakenUsbDevices> table_;
  std::string busid_;
};

struct UsbSetup {
  Agent agent;
  // The shared-device list, `usb-shared` of the state folder.
  std::filesystem::path shared_file;
  std::shared_ptr<const UsbHost> host;
  // Where the host's work runs.
  boost::asio::any_io_executor blocking;
};

class Usb final : public transport::ProtocolHandler {
public:
  explicit Usb(UsbSetup setup)
      : setup_(std::move(setup)), taken_(std::make_shared<TakenUsbDevices>()) {}

  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

  // The host's devices as peers see them now: taken ones in use, the owner's shared ones
  // shared.
  boost::asio::awaitable<std::vector<UsbDevice>> list_usb_devices_with_state() const;

private:
  // A `Take` of `busid` (cut to the length of a bus id) on the request's stream.
  boost::asio::awaitable<base::Result<void>> serve_take(transport::Connection connection,
                                                        crypto::EndpointId peer, std::string busid,
                                                        transport::SendStream send,
                                                        transport::RecvStream recv);

  const UsbSetup setup_;
  const std::shared_ptr<TakenUsbDevices> taken_;
};

} // namespace quorvel::agent
