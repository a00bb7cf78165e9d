#pragma once
// The messages of the website console, and the rules that show in them.
//
// The console website, the control plane and admins' apps talk on the console protocol, always
// on a connection to the control plane; each request is one request-answer exchange. An
// admin's app opens a console by registering the digest of a link secret (`Open`); the
// person's browser brings the secret to the website, which enters the console (`Enter`) and
// receives a session key; with that key the website asks questions (`Ask`) and asks for
// changes (`AskWish`), which wait until an admin's app answers them (`Wishes`, `AnswerWish`).
// Wire layouts, fields in order, 32-byte values without a length:
//
//     ConsoleRequest    0 State | 1 Open digest[32] | 2 Close
//                       3 Enter link[32], from bytes (an IP address as text)
//                       4 Ask session[32], automatic bool, question ConsoleQuestion
//                       5 Leave session[32] | 6 AskWish session[32], changes [WishChange]
//                       7 CheckWish session[32], wish u64 | 8 Wishes
//                       9 AnswerWish wish u64, answer WishAnswer
//     ConsoleQuestion   0 Network | 1 Activity AuditQuery | 2 Releases | 3 ConnectionMap
//                       4 ReportNow device[32], other MapDeviceKind?
//     WishChange        0 AddRule from, to, allow, ports (texts as typed) | 1 RemoveRule id u64
//                       2 Tags device[32], add [text], remove [text] | 3 SetRole email, role
//                       4 RemovePerson email | 5 RemoveDevice device[32]
//                       6 Names what NamesPart, add bool, value, domain | 7 EncryptNames on
//                       8 Settings approve_devices bool?, max_device_age_days u64?
//                       9 Invite email, role, valid_secs u64
//                       10 CreateKey machine bool, role, reusable bool, valid_secs u64
//                       11 RevokeKey id | 12 Approve device[32] | 13 Update [device[32]]
//                       14 UpdateChannel channel
//     NamesPart         0 Server | 1 Search | 2 Record | 3 List | 4 Allowed
//     WishAnswer        0 Yes | 1 No | 2 Done text | 3 Failed text
//     ConsoleReply      0 State site, open OpenConsole? | 1 Done | 2 Entered session[32]
//                       3 Closed | 4 Network Overview | 5 Activity AuditPage
//                       6 Releases [Newest] | 7 Refused ControlError | 8 Asked wish u64
//                       9 Ended WishState | 10 Waits [AskedWish] | 11 ConnectionMap
//                       12 ReportNow [ReportNowAnswer]
//     WishState         0 Waiting | 1 Making | 2 Done text | 3 Failed text | 4 No | 5 NoAnswer
//     OpenConsole       since_ms u64, from
//     Newest            target, version, build u64
//     AskedWish         id u64, changes [WishChange], asked_ms u64
//     Signed            number u64, signers u32, recovery bool, fragile bool
//
// Every index beyond an enum's variants fails, except the overview's update channel, which
// reads 1 as `Stable` and any other value as `Dev`.

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/dns_settings_form.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/peer_map.h"
#include "quorvel/proto/waiting_device.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// A link secret, its digest, or a session key.
using ConsoleKey = std::array<std::uint8_t, 32>;

// The BLAKE3 key-derivation context of link digests, the same in the app and the control
// plane (27 bytes).
inline constexpr std::string_view CONSOLE_LINK_CONTEXT = "quorvel console link digest";

// The digest that `Open` registers for a link secret, and that `Enter` looks a console up by.
ConsoleKey console_link_digest(const ConsoleKey& secret);

// A session ends this long after it entered its console, used or not.
inline constexpr std::chrono::milliseconds CONSOLE_SESSION_LIFETIME = std::chrono::hours(8);
// A session ends when nothing counted as its use for this long.
inline constexpr std::chrono::milliseconds CONSOLE_SESSION_IDLE = std::chrono::minutes(30);
// A wish holds 1 to this many changes.
inline constexpr std::size_t MAX_WISH_CHANGES = 20;

// Refusals of the console protocol (`Forbidden` unless said otherwise). Admin-only requests
// are refused with `ONLY_ADMIN_DEVICES`.
inline constexpr std::string_view ONLY_THE_WEBSITE =
    "only the website of this control plane can ask this";
// `NotEnrolled`.
inline constexpr std::string_view NOT_ENROLLED_DEVICE =
    "this device is not enrolled; join with a key first";
// `Invalid`.
inline constexpr std::string_view NO_CONSOLE_WEBSITE = "this network has no console on a website";
inline constexpr std::string_view NOT_AN_INTERNET_ADDRESS = "that is not an internet address";
// `Invalid`, with the largest number of changes in place of {}.
inline constexpr std::string_view WISH_CHANGE_COUNT = "a wish has from 1 to {} changes";
inline constexpr std::string_view WISH_ASKED_ALONE =
    "a new admin, a shell or commands on all machines, and removing an admin are asked alone, "
    "not with other changes";
inline constexpr std::string_view WISHES_NEED_SIGNED_RULES =
    "Changes from the website need signed rules, so that nothing changes without a yes in an "
    "admin's app. Turn them on in the Quorvel app under Network, Who decides.";
inline constexpr std::string_view WISH_NOT_MADE_WITHOUT_YES =
    "only a wish that got a yes can be made";
// `NotFound`.
inline constexpr std::string_view NO_SUCH_WISH = "the console of this device has no such wish";
inline constexpr std::string_view CONSOLE_ENDED = "the console on the website ended";
// `Invalid`.
inline constexpr std::string_view WISH_ANSWERED_ALREADY = "that wish was answered already";
inline constexpr std::string_view WISH_TIMED_OUT =
    "nobody answered that wish in time, and it is over";
// `Busy`.
inline constexpr std::string_view WISH_ANSWER_ON_ITS_WAY = "an answer to that wish is on its way";
// Why the control plane ended a console after three `No` answers in a row.
inline constexpr std::string_view CONSOLE_ENDED_BY_NOS = "the app said no 3 times in a row";

// Which part of the network's DNS settings a `Names` change touches.
enum class NamesPart {
  // An upstream server.
  Server,
  // A search domain.
  Search,
  // A name record.
  Record,
  // A block list.
  List,
  // A name that is never blocked.
  Allowed,
};
constexpr std::uint32_t variant_count(NamesPart) {
  return 5;
}

// One change that a person asks for on the website. The checks of each kind are the app's and
// the control plane's.
struct WishChange {
  // A rule as the person typed its sides, what it allows and its ports.
  struct AddRule {
    std::string from;
    std::string to;
    std::string allow;
    std::string ports;
    friend bool operator==(const AddRule&, const AddRule&) = default;
  };
  struct RemoveRule {
    std::uint64_t id = 0;
    friend bool operator==(const RemoveRule&, const RemoveRule&) = default;
  };
  struct Tags {
    EndpointId device;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  struct SetRole {
    std::string email;
    MemberRole role = MemberRole::Member;
    friend bool operator==(const SetRole&, const SetRole&) = default;
  };
  struct RemovePerson {
    std::string email;
    friend bool operator==(const RemovePerson&, const RemovePerson&) = default;
  };
  struct RemoveDevice {
    EndpointId device;
    friend bool operator==(const RemoveDevice&, const RemoveDevice&) = default;
  };
  struct Names {
    NamesPart what = NamesPart::Server;
    // True adds the entry, false removes it.
    bool add = false;
    std::string value;
    std::string domain;
    friend bool operator==(const Names&, const Names&) = default;
  };
  struct EncryptNames {
    bool on = false;
    friend bool operator==(const EncryptNames&, const EncryptNames&) = default;
  };
  struct Settings {
    std::optional<bool> approve_devices;
    std::optional<std::uint64_t> max_device_age_days;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct Invite {
    std::string email;
    MemberRole role = MemberRole::Member;
    std::uint64_t valid_secs = 0;
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  struct CreateKey {
    // The key enrols machines.
    bool machine = false;
    MemberRole role = MemberRole::Member;
    bool reusable = false;
    std::uint64_t valid_secs = 0;
    friend bool operator==(const CreateKey&, const CreateKey&) = default;
  };
  struct RevokeKey {
    // The join key's public id.
    std::string id;
    friend bool operator==(const RevokeKey&, const RevokeKey&) = default;
  };
  struct Approve {
    EndpointId device;
    friend bool operator==(const Approve&, const Approve&) = default;
  };
  // Devices asked to update themselves.
  struct Update {
    std::vector<EndpointId> devices;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct UpdateChannel {
    proto::UpdateChannel channel = proto::UpdateChannel::Dev;
    friend bool operator==(const UpdateChannel&, const UpdateChannel&) = default;
  };

  std::variant<AddRule, RemoveRule, Tags, SetRole, RemovePerson, RemoveDevice, Names, EncryptNames,
               Settings, Invite, CreateKey, RevokeKey, Approve, Update, UpdateChannel>
      value;

  friend bool operator==(const WishChange&, const WishChange&) = default;
};

// An admin's app's word on a wish.
struct WishAnswer {
  struct Yes {
    friend bool operator==(const Yes&, const Yes&) = default;
  };
  struct No {
    friend bool operator==(const No&, const No&) = default;
  };
  // The wish was made; the text describes the outcome.
  struct Done {
    std::string text;
    friend bool operator==(const Done&, const Done&) = default;
  };
  // Making the wish failed; the text says why.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Yes, No, Done, Failed> value;

  friend bool operator==(const WishAnswer&, const WishAnswer&) = default;
};

struct WishState {
  // Asked, no answer yet.
  struct Waiting {
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  // An admin's app said yes and makes the changes.
  struct Making {
    friend bool operator==(const Making&, const Making&) = default;
  };
  using Done = WishAnswer::Done;
  using Failed = WishAnswer::Failed;
  // An admin's app said no.
  struct No {
    friend bool operator==(const No&, const No&) = default;
  };
  // Nobody answered in time.
  struct NoAnswer {
    friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
  };

  std::variant<Waiting, Making, Done, Failed, No, NoAnswer> value;

  friend bool operator==(const WishState&, const WishState&) = default;
};

struct ConsoleQuestion {
  // The network's `Overview`.
  struct Network {
    friend bool operator==(const Network&, const Network&) = default;
  };
  // The page of activity records that the query selects.
  using Activity = AuditQuery;
  // The newest release of each target.
  struct Releases {
    friend bool operator==(const Releases&, const Releases&) = default;
  };
  struct ConnectionMap {
    friend bool operator==(const ConnectionMap&, const ConnectionMap&) = default;
  };
  // Ask `device` to report its connection halves now, those with `other` alone when given.
  struct ReportNow {
    EndpointId device;
    std::optional<MapDeviceKind> other;
    friend bool operator==(const ReportNow&, const ReportNow&) = default;
  };

  std::variant<Network, Activity, Releases, ConnectionMap, ReportNow> value;

  friend bool operator==(const ConsoleQuestion&, const ConsoleQuestion&) = default;
};

struct ConsoleRequest {
  struct State {
    friend bool operator==(const State&, const State&) = default;
  };
  struct Open {
    ConsoleKey digest{};
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  struct Enter {
    // The link secret that the browser brought.
    ConsoleKey link{};
    // The browser's internet address as text; the control plane checks it.
    std::vector<std::uint8_t> from;
    friend bool operator==(const Enter&, const Enter&) = default;
  };
  struct Ask {
    ConsoleKey session{};
    // The website's pages ask by themselves (refreshing); such questions are no use of the
    // console.
    bool automatic = false;
    ConsoleQuestion question;
    friend bool operator==(const Ask&, const Ask&) = default;
  };
  struct Leave {
    ConsoleKey session{};
    friend bool operator==(const Leave&, const Leave&) = default;
  };
  struct AskWish {
    ConsoleKey session{};
    std::vector<WishChange> changes;
    friend bool operator==(const AskWish&, const AskWish&) = default;
  };
  struct CheckWish {
    ConsoleKey session{};
    std::uint64_t wish = 0;
    friend bool operator==(const CheckWish&, const CheckWish&) = default;
  };
  struct Wishes {
    friend bool operator==(const Wishes&, const Wishes&) = default;
  };
  struct AnswerWish {
    std::uint64_t wish = 0;
    WishAnswer answer;
    friend bool operator==(const AnswerWish&, const AnswerWish&) = default;
  };

  std::variant<State, Open, Close, Enter, Ask, Leave, AskWish, CheckWish, Wishes, AnswerWish> value;

  friend bool operator==(const ConsoleRequest&, const ConsoleRequest&) = default;
};

// Who may send a request.
enum class ConsoleSender {
  // An admin's device; others are refused `Forbidden` with `ONLY_ADMIN_DEVICES`.
  AdminDevice,
  // Any device of the network; others are refused `NotEnrolled` with `NOT_ENROLLED_DEVICE`.
  EnrolledDevice,
  // The endpoint that the control plane's settings name as the website; others are refused
  // `Forbidden` with `ONLY_THE_WEBSITE`.
  Website,
};

ConsoleSender console_sender(const ConsoleRequest& request);

// Whether `request` sets its session's last use to now: questions that a person asked, and
// wishes. Requests without a session never do.
bool counts_as_console_use(const ConsoleRequest& request);

// Whether a session that entered its console at `entered_ms` and was last used at
// `last_use_ms` may still ask at `now_ms` (all milliseconds since 1970).
bool is_console_session_valid(std::uint64_t entered_ms, std::uint64_t last_use_ms,
                              std::uint64_t now_ms);

// The console of the asking device, as `State` reports it.
struct OpenConsole {
  // Since when it is open, milliseconds since 1970.
  std::uint64_t since_ms = 0;
  // The browser's address.
  std::string from;
  friend bool operator==(const OpenConsole&, const OpenConsole&) = default;
};

// The newest release of one target.
struct Newest {
  std::string target;
  std::string version;
  std::uint64_t build = 0;
  friend bool operator==(const Newest&, const Newest&) = default;
};

// A wish that waits for an admin's answer.
struct AskedWish {
  std::uint64_t id = 0;
  std::vector<WishChange> changes;
  // When it was asked, milliseconds since 1970.
  std::uint64_t asked_ms = 0;
  friend bool operator==(const AskedWish&, const AskedWish&) = default;
};

// What the website shows of the network's signed rules, as their keeper reports them.
struct Signed {
  std::uint64_t number = 0;
  std::uint32_t signers = 0;
  bool recovery = false;
  bool fragile = false;
  friend bool operator==(const Signed&, const Signed&) = default;
};

// The update channel as the overview carries it: 1 is `Stable`, any other index `Dev`, so a
// newer control plane's channel reads as the development channel.
struct LenientUpdateChannel {
  UpdateChannel channel = UpdateChannel::Dev;
  friend bool operator==(const LenientUpdateChannel&, const LenientUpdateChannel&) = default;
};

template <> struct Codec<LenientUpdateChannel> {
  static constexpr std::size_t MIN_WIRE_SIZE = 1;
  static base::Result<void> encode(Writer& writer, const LenientUpdateChannel& value);
  static base::Result<void> decode(Reader& reader, LenientUpdateChannel& out);
};

// Why a device waits to be let in.
enum class WaitingKind { Approval, Renewal };
constexpr std::uint32_t variant_count(WaitingKind) {
  return 2;
}

struct WaitingEntry {
  Waiting device;
  WaitingKind kind = WaitingKind::Approval;
  friend bool operator==(const WaitingEntry&, const WaitingEntry&) = default;
};

// The DNS settings' revision and the front part of their compact form.
struct OverviewDns {
  std::uint64_t revision = 0;
  std::vector<DnsServer> servers;
  std::vector<DomainServers> domains;
  std::vector<std::string> search;
  std::vector<DnsRecord> records;
  bool encrypted = false;
  std::vector<std::string> lists;
  std::vector<std::string> allowed;
  friend bool operator==(const OverviewDns&, const OverviewDns&) = default;
};

// The rest of the DNS settings' compact form, then a list whose role the console service and
// the app agree on.
struct OverviewDnsMore {
  DnsMore more;
  std::vector<std::string> extra;
  friend bool operator==(const OverviewDnsMore&, const OverviewDnsMore&) = default;
};

struct OverviewMapSettings {
  Reports reports;
  std::uint32_t map_size = 0;
  friend bool operator==(const OverviewMapSettings&, const OverviewMapSettings&) = default;
};

// What the website shows of a network.
struct Overview {
  // The network's name.
  std::string network;
  // The admin device whose console this is.
  EndpointId viewer;
  std::vector<Device> devices;
  std::vector<User> users;
  std::vector<Rule> rules;
  std::vector<PortRule> port_rules;
  std::vector<JoinKeyInfo> keys;
  BasicSettings settings;
  OverviewDns dns;
  PeerMap map;
  std::optional<Signed> signed_rules;
  // Devices that wait for approval or renewal.
  std::vector<WaitingEntry> waiting;
  OverviewDnsMore dns_more;
  OverviewMapSettings map_settings;
  LenientUpdateChannel update_channel;
  friend bool operator==(const Overview&, const Overview&) = default;
};

// The network's DNS settings in their compact form, from the overview's two parts.
DnsSettingsForm overview_dns_form(const Overview& overview);

struct ConsoleReply {
  struct State {
    // The website's address.
    std::string site;
    // The asking device's console, if one is open.
    std::optional<OpenConsole> open;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The session key for the website's later requests.
  struct Entered {
    ConsoleKey session{};
    friend bool operator==(const Entered&, const Entered&) = default;
  };
  // The console or the session does not exist (any more); no refusal, the website starts
  // again from a new link.
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Network = Overview;
  using Activity = AuditPage;
  struct Releases {
    std::vector<Newest> newest;
    friend bool operator==(const Releases&, const Releases&) = default;
  };
  using Refused = ControlError;
  // The new wish's number.
  struct Asked {
    std::uint64_t wish = 0;
    friend bool operator==(const Asked&, const Asked&) = default;
  };
  using Ended = WishState;
  struct Waits {
    std::vector<AskedWish> wishes;
    friend bool operator==(const Waits&, const Waits&) = default;
  };
  using ConnectionMap = proto::ConnectionMap;
  struct ReportNow {
    std::vector<ReportNowAnswer> answers;
    friend bool operator==(const ReportNow&, const ReportNow&) = default;
  };

  std::variant<State, Done, Entered, Closed, Network, Activity, Releases, Refused, Asked, Ended,
               Waits, ConnectionMap, ReportNow>
      value;

  friend bool operator==(const ConsoleReply&, const ConsoleReply&) = default;
};

// Encoded and decoded by code compiled once, in console_messages.cpp, rather than in every
// file that sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const ConsoleRequest&);
extern template base::Result<void> decode_value(Reader&, ConsoleRequest&);
extern template base::Result<void> encode_value(Writer&, const ConsoleReply&);
extern template base::Result<void> decode_value(Reader&, ConsoleReply&);

} // namespace quorvel::proto
