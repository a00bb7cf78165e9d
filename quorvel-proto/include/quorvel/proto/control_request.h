#pragma once
// The request side of the control protocol (`quorvel/control/4`).
//
// Each exchange opens a stream of the control connection and writes one request frame:
//
//     ControlRequestEnvelope  version (u16 varint, 4 from this system's programs),
//                             request (ControlRequest: kind index, then its payload)
//
// The kind index is the position in `ControlRequest::value`, from 0 `Join` to 34
// `ReportNow`; `CONTROL_REQUEST_KINDS` names them the way the control plane logs and refuses
// them. The control plane answers an ordinary request with one `ControlReply` frame. The
// own-stream kinds (`Watch`, `Login`, `EmailStart`, `LoginBrowser`) keep the stream: a watch
// goes on with watch events, the sign-ins answer with a prompt first and later, on the same
// stream, with the outcome.
//
// Small records that only requests carry, in wire order:
//
//     AuditQuery      source?, peer?, user?, since_ms?, after?, oldest_first, limit u32
//     SettingsChange  approve_devices?, max_device_age_secs?, keep_activity_days?, reports?,
//                     reports_log?, map_size?, update_channel? (absent: unchanged)
//     SsoSettings     issuer, client_id, client_secret?, has_secret, domains, accept_username,
//                     redirect_port u16, domain_hint?
//     ActivityNote    0 OpenedConsole + looking_only | 1 AskedUpdate + 32 raw bytes

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"
#include "quorvel/proto/run_as_report.h"

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The request revision that this system's programs write into the envelope.
inline constexpr std::uint16_t CONTROL_REQUEST_VERSION = 4;

// The protocol's name in refusals of unreadable requests.
inline constexpr std::string_view CONTROL_PROTOCOL_WORD = "control";

// The channel from which a network's devices update.
enum class UpdateChannel { Dev, Stable };
constexpr std::uint32_t variant_count(UpdateChannel) {
  return 2;
}

// Which activity records `QueryAudit` asks for.
struct AuditQuery {
  // Only records from the device of this name; "control" selects the control plane's own.
  std::optional<std::string> source;
  // Only records whose peer has this name.
  std::optional<std::string> peer;
  // Only records whose peer belongs to this person (e-mail).
  std::optional<std::string> user;
  // Only records at or after this time, milliseconds since 1970; absent = 0.
  std::optional<std::uint64_t> since_ms;
  // Only records whose number is greater; absent = 0.
  std::optional<std::uint64_t> after;
  // True: ascending by record number (to follow the log). False: newest first, by time and
  // then number, both descending.
  bool oldest_first = false;
  // The most records to return.
  std::uint32_t limit = 0;

  friend bool operator==(const AuditQuery&, const AuditQuery&) = default;
};

// A change of the network's settings; every absent field leaves its setting unchanged.
struct SettingsChange {
  // New devices wait for an admin's approval.
  std::optional<bool> approve_devices;
  // How long a person's device stays enrolled without renewal; 0 = no limit.
  std::optional<std::uint64_t> max_device_age_secs;
  // How many days activity is kept; 0 = forever.
  std::optional<std::uint32_t> keep_activity_days;
  // Devices report their connection halves for the connection map.
  std::optional<bool> reports;
  // The log of connection changes is kept.
  std::optional<bool> reports_log;
  std::optional<std::uint32_t> map_size;
  std::optional<UpdateChannel> update_channel;

  friend bool operator==(const SettingsChange&, const SettingsChange&) = default;
};

// A network's sign-in with OpenID Connect.
struct SsoSettings {
  std::string issuer;
  std::string client_id;
  // Absent in what the control plane hands out, and when an admin leaves the secret
  // unchanged.
  std::optional<std::string> client_secret;
  bool has_secret = false;
  // E-mail domains whose people may join by signing in.
  std::vector<std::string> domains;
  bool accept_username = false;
  std::uint16_t redirect_port = 0;
  std::optional<std::string> domain_hint;

  friend bool operator==(const SsoSettings&, const SsoSettings&) = default;
};

// What an admin's app asks the control plane to write into the network's activity.
struct ActivityNote {
  // Without a default member initializer: the first alternative of a nested variant must be
  // default-constructible before the enclosing struct is complete. `{}` gives false.
  struct OpenedConsole {
    bool looking_only;
    friend bool operator==(const OpenedConsole&, const OpenedConsole&) = default;
  };
  // The admin asked a device to update.
  struct AskedUpdate {
    EndpointId device;
    friend bool operator==(const AskedUpdate&, const AskedUpdate&) = default;
  };

  std::variant<OpenedConsole, AskedUpdate> value;

  friend bool operator==(const ActivityNote&, const ActivityNote&) = default;
};

// The activity text that the control plane writes for `note`; `device_name` is the name of
// the device that `AskedUpdate` names (the caller refuses an id that is not a device of the
// network with `NotFound` and `NO_SUCH_DEVICE`).
std::string activity_note_text(const ActivityNote& note, std::string_view device_name);

struct ControlRequest {
  // Enrols this device with a join key.
  struct Join {
    // The join key text as the person typed it.
    std::string key;
    DeviceInfo info;
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct Whoami {
    friend bool operator==(const Whoami&, const Whoami&) = default;
  };
  struct ListDevices {
    friend bool operator==(const ListDevices&, const ListDevices&) = default;
  };
  struct CreateJoinKey {
    // What the key enrols.
    DeviceKind kind = DeviceKind::Agent;
    MemberRole role = MemberRole::Member;
    bool reusable = false;
    // How long the key lasts.
    std::uint64_t valid_secs = 0;
    // The e-mail of the person whom the enrolled devices belong to.
    std::optional<std::string> user;
    friend bool operator==(const CreateJoinKey&, const CreateJoinKey&) = default;
  };
  struct RemoveDevice {
    // The device's name, compared without regard to ASCII case.
    std::string device;
    friend bool operator==(const RemoveDevice&, const RemoveDevice&) = default;
  };
  // Opens the watch stream; the request carries the watching device's current description.
  struct Watch {
    DeviceInfo info;
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  struct ListRules {
    friend bool operator==(const ListRules&, const ListRules&) = default;
  };
  struct AddRule {
    RuleSpec spec;
    friend bool operator==(const AddRule&, const AddRule&) = default;
  };
  struct RemoveRule {
    // The rule's number.
    std::uint64_t id = 0;
    friend bool operator==(const RemoveRule&, const RemoveRule&) = default;
  };
  struct SetTags {
    // The device's name.
    std::string device;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    friend bool operator==(const SetTags&, const SetTags&) = default;
  };
  struct QueryAudit {
    AuditQuery query;
    friend bool operator==(const QueryAudit&, const QueryAudit&) = default;
  };
  struct ListUsers {
    friend bool operator==(const ListUsers&, const ListUsers&) = default;
  };
  struct AddUser {
    std::string email;
    std::string name;
    MemberRole role = MemberRole::Member;
    // How long the invitation lasts.
    std::uint64_t valid_secs = 0;
    friend bool operator==(const AddUser&, const AddUser&) = default;
  };
  struct RemoveUser {
    std::string email;
    friend bool operator==(const RemoveUser&, const RemoveUser&) = default;
  };
  struct SetUserRole {
    std::string email;
    MemberRole role = MemberRole::Member;
    friend bool operator==(const SetUserRole&, const SetUserRole&) = default;
  };
  // Signs in to a network on this stream: answered `LoginPrompt`, later `Joined` or `Error`.
  struct Login {
    // The network's name.
    std::string network;
    DeviceInfo info;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct ListKeys {
    friend bool operator==(const ListKeys&, const ListKeys&) = default;
  };
  struct RevokeKey {
    // The join key's public id.
    std::string key;
    friend bool operator==(const RevokeKey&, const RevokeKey&) = default;
  };
  struct ApproveDevice {
    // The device's name.
    std::string device;
    friend bool operator==(const ApproveDevice&, const ApproveDevice&) = default;
  };
  struct ChangeSettings {
    SettingsChange change;
    friend bool operator==(const ChangeSettings&, const ChangeSettings&) = default;
  };
  // Sends the e-mail with a sign-in code on this stream: answered `EmailSent`.
  struct EmailStart {
    std::string email;
    DeviceInfo info;
    friend bool operator==(const EmailStart&, const EmailStart&) = default;
  };
  struct EmailFinish {
    // The sign-in code that the person typed from the e-mail.
    std::string code;
    DeviceInfo info;
    friend bool operator==(const EmailFinish&, const EmailFinish&) = default;
  };
  struct SignedRules {
    friend bool operator==(const SignedRules&, const SignedRules&) = default;
  };
  struct Note {
    ActivityNote note;
    friend bool operator==(const Note&, const Note&) = default;
  };
  struct Relays {
    friend bool operator==(const Relays&, const Relays&) = default;
  };
  struct SetRelays {
    // Relay URLs; empty: use the control plane's relays.
    std::vector<std::string> relays;
    // Devices may fall back to other relays when these do not answer.
    bool fallback = false;
    // Set them even though some devices are too old to reach the control plane through them.
    bool force = false;
    friend bool operator==(const SetRelays&, const SetRelays&) = default;
  };
  struct RunAs {
    friend bool operator==(const RunAs&, const RunAs&) = default;
  };
  struct EditRunAs {
    RunAsEdit edit;
    friend bool operator==(const EditRunAs&, const EditRunAs&) = default;
  };
  struct RunAsReport {
    // A machine's report on its accounts for commands.
    Report report;
    friend bool operator==(const RunAsReport&, const RunAsReport&) = default;
  };
  struct RunAsSealed {
    std::vector<Sealed> sealed;
    friend bool operator==(const RunAsSealed&, const RunAsSealed&) = default;
  };
  // Signs in through the browser on this stream: answered `LoginOpen`, later `Joined` or `Error`.
  struct LoginBrowser {
    std::string network;
    DeviceInfo info;
    friend bool operator==(const LoginBrowser&, const LoginBrowser&) = default;
  };
  struct Sso {
    friend bool operator==(const Sso&, const Sso&) = default;
  };
  struct SetSso {
    // Absent: sign-in with OpenID Connect is switched off.
    std::optional<SsoSettings> settings;
    friend bool operator==(const SetSso&, const SetSso&) = default;
  };
  struct ConnectionMap {
    friend bool operator==(const ConnectionMap&, const ConnectionMap&) = default;
  };
  struct ReportNow {
    // One end of a connection.
    EndpointId device;
    // The other end; absent asks about every connection of `device`.
    std::optional<MapDeviceKind> other;
    friend bool operator==(const ReportNow&, const ReportNow&) = default;
  };

  std::variant<Join, Whoami, ListDevices, CreateJoinKey, RemoveDevice, Watch, ListRules, AddRule,
               RemoveRule, SetTags, QueryAudit, ListUsers, AddUser, RemoveUser, SetUserRole, Login,
               ListKeys, RevokeKey, ApproveDevice, ChangeSettings, EmailStart, EmailFinish,
               SignedRules, Note, Relays, SetRelays, RunAs, EditRunAs, RunAsReport, RunAsSealed,
               LoginBrowser, Sso, SetSso, ConnectionMap, ReportNow>
      value;

  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

// The kinds' names by index, as the control plane logs and refuses them.
inline constexpr std::array<std::string_view, 35> CONTROL_REQUEST_KINDS = {
    "Join",         "Whoami",      "ListDevices", "CreateJoinKey", "RemoveDevice",
    "Watch",        "ListRules",   "AddRule",     "RemoveRule",    "SetTags",
    "QueryAudit",   "ListUsers",   "AddUser",     "RemoveUser",    "SetUserRole",
    "Login",        "ListKeys",    "RevokeKey",   "ApproveDevice", "ChangeSettings",
    "EmailStart",   "EmailFinish", "SignedRules", "Note",          "Relays",
    "SetRelays",    "RunAs",       "EditRunAs",   "RunAsReport",   "RunAsSealed",
    "LoginBrowser", "Sso",         "SetSso",      "ConnectionMap", "ReportNow"};
static_assert(CONTROL_REQUEST_KINDS.size() == std::variant_size_v<decltype(ControlRequest::value)>);

// The name of `request`'s kind.
std::string_view control_request_kind(const ControlRequest& request);

// Names the request of a control request frame that does not decode, for the refusal.
std::string name_unreadable_control_request(base::ByteView body);

// One control request frame.
struct ControlRequestEnvelope {
  std::uint16_t version = CONTROL_REQUEST_VERSION;
  ControlRequest request;

  friend bool operator==(const ControlRequestEnvelope&, const ControlRequestEnvelope&) = default;
};

// Encoded and decoded by code compiled once, in control_request.cpp, rather than in every
// file that sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const ControlRequest&);
extern template base::Result<void> decode_value(Reader&, ControlRequest&);
extern template base::Result<void> encode_value(Writer&, const ControlRequestEnvelope&);
extern template base::Result<void> decode_value(Reader&, ControlRequestEnvelope&);

} // namespace quorvel::proto
