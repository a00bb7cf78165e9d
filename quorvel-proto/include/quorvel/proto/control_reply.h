#pragma once
// What the control plane answers on `quorvel/control/4`: one `ControlReply` frame, with no
// envelope, from 0 `Joined` to 28 `ReportNow` (a larger index fails), and the records of
// people, join keys and relays that other protocols reuse.
//
// Records, fields in wire order:
//
//     User           email, name, role, devices u32, created_ms u64
//     JoinKeyInfo    id, kind, role, reusable, user?, created_by, created_ms u64,
//                    expires_ms?, uses u32
//     NetworkRelays  relays, fallback, too_old
//
// Tail fields. Newer control planes appended fields to three replies; a reader takes a tail
// field that is missing because the message ends as its default, so newer readers read the
// shorter replies of older control planes. Writers always write every field.
//
//     Joined       fallback: missing = empty; elements that do not decode fail the reply
//     Settings     keep_activity_days u32: missing or malformed = 0
//                  reports (two bools, no option byte): missing, cut after the first byte,
//                    or either byte above 1 = absent; the next field follows the two bytes
//                  map_size u32: missing or malformed = 0
//                  update_channel?: read only after a presence byte of 1; anything else,
//                    or a channel that does not decode = absent
//     SignedRules  the bool: missing, or any byte other than 1 = false

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

struct User {
  std::string email;
  std::string name;
  MemberRole role = MemberRole::Member;
  // How many devices the person has.
  std::uint32_t devices = 0;
  std::uint64_t created_ms = 0;

  friend bool operator==(const User&, const User&) = default;
};

struct JoinKeyInfo {
  // The key's public id.
  std::string id;
  DeviceKind kind = DeviceKind::Agent;
  MemberRole role = MemberRole::Member;
  bool reusable = false;
  // The e-mail of the person whose devices the key enrols.
  std::optional<std::string> user;
  // Who made it.
  std::string created_by;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  // How often it was used.
  std::uint32_t uses = 0;

  friend bool operator==(const JoinKeyInfo&, const JoinKeyInfo&) = default;
};

struct NetworkRelays {
  // The network's own relay URLs; empty: the control plane's relays.
  std::vector<std::string> relays;
  // Devices may move to other relays when these do not answer.
  bool fallback = false;
  // The names of devices too old to reach the control plane through the own relays.
  std::vector<std::string> too_old;

  friend bool operator==(const NetworkRelays&, const NetworkRelays&) = default;
};

// The two settings that every `Settings` reply carries.
struct BasicSettings {
  // New devices wait for an admin's approval.
  bool approve_devices = false;
  // 0 = no limit.
  std::uint64_t max_device_age_secs = 0;

  friend bool operator==(const BasicSettings&, const BasicSettings&) = default;
};

struct ControlReply {
  // This device is enrolled. `fallback` is a tail field: a reply that ends after `relays` reads
  // with an empty list.
  struct Joined {
    static constexpr std::size_t REQUIRED_FIELDS = 3;
    // The network's name.
    std::string network;
    // This device as enrolled.
    Device device;
    // Relay URLs that the network's devices use.
    std::vector<std::string> relays;
    std::vector<std::string> fallback;
    friend bool operator==(const Joined&, const Joined&) = default;
  };
  struct Me {
    std::string network;
    Device device;
    friend bool operator==(const Me&, const Me&) = default;
  };
  struct Devices {
    std::vector<Device> devices;
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  struct JoinKey {
    // The new join key's text, shown once.
    std::string key;
    std::optional<std::uint64_t> expires_ms;
    // A join ticket that carries the key.
    std::optional<std::string> ticket;
    friend bool operator==(const JoinKey&, const JoinKey&) = default;
  };
  struct Removed {
    Device device;
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  struct Rules {
    std::vector<Rule> rules;
    friend bool operator==(const Rules&, const Rules&) = default;
  };
  struct RuleAdded {
    Rule rule;
    friend bool operator==(const RuleAdded&, const RuleAdded&) = default;
  };
  struct RuleRemoved {
    Rule rule;
    friend bool operator==(const RuleRemoved&, const RuleRemoved&) = default;
  };
  // The device with its new tags.
  struct Tagged {
    Device device;
    friend bool operator==(const Tagged&, const Tagged&) = default;
  };
  struct Audit {
    AuditPage page;
    friend bool operator==(const Audit&, const Audit&) = default;
  };
  struct Users {
    std::vector<User> users;
    friend bool operator==(const Users&, const Users&) = default;
  };
  struct UserAdded {
    User user;
    // The invitation's ticket text.
    std::optional<std::string> ticket;
    std::optional<std::uint64_t> expires_ms;
    friend bool operator==(const UserAdded&, const UserAdded&) = default;
  };
  struct UserRemoved {
    User user;
    // The person's devices that were removed with them.
    std::vector<std::string> devices;
    friend bool operator==(const UserRemoved&, const UserRemoved&) = default;
  };
  struct UserUpdated {
    User user;
    friend bool operator==(const UserUpdated&, const UserUpdated&) = default;
  };
  struct LoginPrompt {
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::string user_code;
    std::uint64_t expires_in_secs = 0;
    friend bool operator==(const LoginPrompt&, const LoginPrompt&) = default;
  };
  // The control plane's refusal; callers show its message unchanged.
  struct Error {
    ControlError error;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Keys {
    std::vector<JoinKeyInfo> keys;
    friend bool operator==(const Keys&, const Keys&) = default;
  };
  struct KeyRevoked {
    JoinKeyInfo key;
    friend bool operator==(const KeyRevoked&, const KeyRevoked&) = default;
  };
  struct Approved {
    Device device;
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  // The network's settings. Every field after `settings` is a tail field with a reading rule of its
  // own (see `Codec<ControlReply::Settings>`).
  struct Settings {
    BasicSettings settings;
    // 0 = forever.
    std::uint32_t keep_activity_days = 0;
    // Absent when the reply ends before it or its two bytes are not bools.
    std::optional<Reports> reports;
    std::uint32_t map_size = 0;
    std::optional<UpdateChannel> update_channel;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct EmailSent {
    // How long the e-mailed code stays valid.
    std::uint64_t expires_in_secs = 0;
    friend bool operator==(const EmailSent&, const EmailSent&) = default;
  };
  // See `signed_rules_status`. `keeps_signed_rules` is a tail field: missing, or any byte but 1,
  // reads false.
  struct SignedRules {
    // The number of the newest signed-rules version; absent when the rules are not signed.
    std::optional<std::uint64_t> newest;
    // Always true from control planes that know signed rules.
    bool keeps_signed_rules = false;
    friend bool operator==(const SignedRules&, const SignedRules&) = default;
  };
  struct Noted {
    friend bool operator==(const Noted&, const Noted&) = default;
  };
  struct Relays {
    NetworkRelays relays;
    friend bool operator==(const Relays&, const Relays&) = default;
  };
  struct RunAs {
    RunAsOverview overview;
    friend bool operator==(const RunAs&, const RunAs&) = default;
  };
  struct LoginOpen {
    // The page to open in the browser.
    std::string url;
    // The local port to which the browser comes back.
    std::uint16_t port = 0;
    std::uint64_t expires_in_secs = 0;
    friend bool operator==(const LoginOpen&, const LoginOpen&) = default;
  };
  struct Sso {
    // Handed out with `client_secret` absent.
    std::optional<SsoSettings> settings;
    std::optional<std::string> ticket;
    friend bool operator==(const Sso&, const Sso&) = default;
  };
  struct ConnectionMap {
    proto::ConnectionMap map;
    friend bool operator==(const ConnectionMap&, const ConnectionMap&) = default;
  };
  struct ReportNow {
    std::vector<ReportNowAnswer> answers;
    friend bool operator==(const ReportNow&, const ReportNow&) = default;
  };

  std::variant<Joined, Me, Devices, JoinKey, Removed, Rules, RuleAdded, RuleRemoved, Tagged, Audit,
               Users, UserAdded, UserRemoved, UserUpdated, LoginPrompt, Error, Keys, KeyRevoked,
               Approved, Settings, EmailSent, SignedRules, Noted, Relays, RunAs, LoginOpen, Sso,
               ConnectionMap, ReportNow>
      value;

  friend bool operator==(const ControlReply&, const ControlReply&) = default;
};

// The kinds' names by index, for failures that name an unexpected reply.
inline constexpr std::array<std::string_view, 29> CONTROL_REPLY_KINDS = {
    "Joined",      "Me",          "Devices",     "JoinKey",       "Removed",  "Rules",
    "RuleAdded",   "RuleRemoved", "Tagged",      "Audit",         "Users",    "UserAdded",
    "UserRemoved", "UserUpdated", "LoginPrompt", "Error",         "Keys",     "KeyRevoked",
    "Approved",    "Settings",    "EmailSent",   "SignedRules",   "Noted",    "Relays",
    "RunAs",       "LoginOpen",   "Sso",         "ConnectionMap", "ReportNow"};
static_assert(CONTROL_REPLY_KINDS.size() == std::variant_size_v<decltype(ControlReply::value)>);

std::string_view control_reply_kind(const ControlReply& reply);

// An absent `reports` has no form of its own on the wire; it is written as two bytes that
// every reader takes as absent, so a relayed reply reads back the same.
inline constexpr std::array<std::uint8_t, 2> ABSENT_REPORTS_BYTES = {0, 2};

template <> struct Codec<ControlReply::Settings> {
  static constexpr std::size_t MIN_WIRE_SIZE = 2;
  static base::Result<void> encode(Writer& writer, const ControlReply::Settings& value);
  static base::Result<void> decode(Reader& reader, ControlReply::Settings& out);
};

template <> struct Codec<ControlReply::SignedRules> {
  static constexpr std::size_t MIN_WIRE_SIZE = 1;
  static base::Result<void> encode(Writer& writer, const ControlReply::SignedRules& value);
  static base::Result<void> decode(Reader& reader, ControlReply::SignedRules& out);
};

// What the answer to the `SignedRules` request tells the asking device.
struct SignedRulesStatus {
  // The network's rules are signed; `newest` is the newest version.
  struct Signed {
    // Without a default member initializer, as the variant's first alternative.
    std::uint64_t newest;
    friend bool operator==(const Signed&, const Signed&) = default;
  };
  // The control plane keeps signed rules, but this network's are not signed.
  struct Unsigned {
    friend bool operator==(const Unsigned&, const Unsigned&) = default;
  };
  // An older control plane that does not know signed rules.
  struct NotKnown {
    friend bool operator==(const NotKnown&, const NotKnown&) = default;
  };

  std::variant<Signed, Unsigned, NotKnown> value;

  friend bool operator==(const SignedRulesStatus&, const SignedRulesStatus&) = default;
};

// Reads the answer to `SignedRules`; a reply of any other kind counts as `NotKnown`.
SignedRulesStatus signed_rules_status(const ControlReply& reply);

// Encoded and decoded by code compiled once, in control_reply.cpp, rather than in every file
// that sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const ControlReply&);
extern template base::Result<void> decode_value(Reader&, ControlReply&);
extern template base::Result<void> encode_value(Writer&, const JoinKeyInfo&);
extern template base::Result<void> decode_value(Reader&, JoinKeyInfo&);

} // namespace quorvel::proto
