#pragma once
// What the app knows of its network session, shared between the session's tasks on the runtime
// and the window thread:
//
//     session tasks --publish_*, under the lock--> SessionState <--snapshot, once a frame-- window
//
// The lock is held only to copy or to change a few fields, never across a wait; the writer asks
// for a repaint after it let go.

#include "quorvel/proto/device.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// The file whose presence the window shows while the app is in no network.
inline constexpr std::string_view SIGNED_RULES_FILE = "signed_rules";

// Where the session stands, with the texts the window shows for it. Only `Connected` counts as
// connected.
struct SessionPhase {
  struct NotInNetwork {
    friend bool operator==(const NotInNetwork&, const NotInNetwork&) = default;
  };
  // A join or sign-in task has started.
  struct Joining {
    friend bool operator==(const Joining&, const Joining&) = default;
  };
  // A sign-in waits for the person at `address`, entering `code` there (empty: none).
  struct SignInPrompt {
    std::string address;
    std::string code;
    friend bool operator==(const SignInPrompt&, const SignInPrompt&) = default;
  };
  // An e-mail sign-in waits for the code sent to `email`; `error` is the last try's failure.
  struct EmailCode {
    std::string email;
    std::optional<std::string> error;
    friend bool operator==(const EmailCode&, const EmailCode&) = default;
  };
  // A member whose watch is not connected yet.
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  // The connection to the control plane was lost; `error` with its causes.
  struct Reconnecting {
    std::string error;
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
  };
  // In no network: the last join or sign-in failed so.
  struct JoinFailed {
    std::string failure;
    friend bool operator==(const JoinFailed&, const JoinFailed&) = default;
  };
  // In no network any more: the control-plane watch ended the membership.
  struct MembershipEnded {
    friend bool operator==(const MembershipEnded&, const MembershipEnded&) = default;
  };

  std::variant<NotInNetwork, Joining, SignInPrompt, EmailCode, Connecting, Connected, Reconnecting,
               JoinFailed, MembershipEnded>
      value;

  bool is_connected() const { return std::holds_alternative<Connected>(value); }
  // Whether this device is a member of a network: connecting, connected or reconnecting to
  // its control plane.
  bool is_member() const;
  friend bool operator==(const SessionPhase&, const SessionPhase&) = default;
};

// The ports that the rules open from this device to each other device, in the order received or
// computed.
using AllowedPorts = std::vector<proto::PortGrant>;

// A list that the state and all its copies share: replaced whole, never changed in place, so
// that the window's copy of the state each frame costs a count, not a copy of every device.
template <class T> class SharedList {
public:
  SharedList() = default;
  explicit SharedList(std::vector<T> items)
      : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}

  const std::vector<T>& items() const { return items_ ? *items_ : empty_items(); }
  bool empty() const { return items().empty(); }
  std::size_t size() const { return items().size(); }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }

private:
  static const std::vector<T>& empty_items() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

struct SessionState {
  SessionPhase phase;
  // This device as the control plane last described it.
  std::optional<proto::Device> this_device;
  // The network's devices at the last connection.
  SharedList<proto::Device> devices;
  std::optional<std::string> network_name;
  // This device's name in the network.
  std::optional<std::string> device_name;
  // Absent (null) until a watch published one; shared by every copy, replaced whole.
  std::shared_ptr<const AllowedPorts> allowed_ports;
  std::shared_ptr<const proto::PeerMap> peer_map;
  // Raised by one at every stored device list, so readers notice a change without comparing.
  std::uint64_t devices_version = 0;
  std::optional<crypto::EndpointId> control_id;
  // The state folder holds a signed_rules file; meaningful while in no network.
  bool rules_file_present = false;
};

// Whether `folder` has an entry named signed_rules; any failure to look counts as no.
bool signed_rules_file_exists(const std::filesystem::path& folder);

// The one shared SessionState. Every operation takes the lock for its own fields only.
class SharedSessionState {
public:
  explicit SharedSessionState(SessionState initial) : state_(std::move(initial)) {}
  SharedSessionState(const SharedSessionState&) = delete;
  SharedSessionState& operator=(const SharedSessionState&) = delete;

  // A full copy, for the window's frame.
  SessionState snapshot() const;

  // Connected, with the network as the control plane shows it; the device list's version rises.
  void publish_connected(std::string network_name, std::vector<proto::Device> devices,
                         proto::Device this_device, crypto::EndpointId control_id);
  // Reconnecting with `error`'s chained text.
  void publish_reconnecting(const base::Error& error);
  // As publish_reconnecting, unless the membership has ended: that phase stays.
  void publish_reconnecting_unless_ended(const base::Error& error);
  // MembershipEnded: the network's devices, ports and map go; the names stay.
  void publish_membership_ended(const std::filesystem::path& state_folder);
  // The whole phase replaced; nothing else changes.
  void publish_phase(SessionPhase phase);
  // EmailCode for `email` with `failure`'s chained text.
  void publish_email_code(const base::Error& failure, std::string email);
  // JoinFailed with `failure`'s chained text, noting whether signed rules are kept.
  void publish_join_failed(const base::Error& failure, const std::filesystem::path& state_folder);
  // Connecting as a member of `network_name`, where this device is `this_device`.
  void publish_connecting(std::string network_name, proto::Device this_device,
                          crypto::EndpointId control_id);
  void publish_allowed_ports(AllowedPorts ports);
  void publish_peer_map(proto::PeerMap map);
  // After leaving: in no network, with every optional field absent and the device list's
  // version raised so that readers still see a change.
  void reset_after_leaving();

private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  SessionState state_;
};

} // namespace quorvel::desktop
