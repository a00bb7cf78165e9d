#pragma once
// The records of the console on a website, and the rules of their lives.
//
// An admin's app hands out a link to its device's console and registers the link's digest; a
// visitor of the website who brings the link opens a session once, within
// `CONSOLE_LINK_LIFETIME`. The website then asks questions and asks for changes ("wishes"),
// which wait for an admin's app to say yes or no and, after a yes, to make them:
//
//     Waiting --yes--> Making --report--> Done | Failed
//        |--no--> No
//        '--answer window passed--> NoAnswer
//
// Done, Failed, No and NoAnswer are final. The control plane keeps neither link nor session
// secrets, only their BLAKE3 derived keys (`proto::console_link_digest`), and never writes
// these records to `control.db`: they live in memory, under a lock of their owner, and are gone
// when the control plane stops.
//
// Every function here decides and changes records only; its caller (the console service)
// holds the lock, writes the activity records and logs. Times are the monotonic clock's
// (`base::Clock::now()`) unless a field says milliseconds since 1970.

#include "quorvel/control/store/random_hex.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::control {

using ConsoleTime = base::Clock::time_point;

// A link opens a session only this soon after the app set it.
inline constexpr std::chrono::seconds CONSOLE_LINK_LIFETIME{120};
// How often the console service checks every session.
inline constexpr std::chrono::seconds CONSOLE_CHECK_INTERVAL{20};
// An admin's app may answer a wish this long after fetching it (after it was asked, when
// never fetched).
inline constexpr std::chrono::seconds WISH_ANSWER_WINDOW{330};
// A wish that got a yes holds back new wishes this long while it is being made.
inline constexpr std::chrono::seconds WISH_MAKING_HOLD{300};
// A session holds the newest this many wishes.
inline constexpr std::size_t MAX_SESSION_WISHES = 8;
// No answers in a row that end the console.
inline constexpr std::uint32_t MAX_NOS_IN_A_ROW = 3;

// The text of an ended console, with the admin device's name and one of the reasons below.
inline constexpr std::string_view CONSOLE_ENDED_TEXT = "{}'s console on the website ended: {}";
inline constexpr std::string_view OPENED_AGAIN = "it was opened again";
inline constexpr std::string_view OPEN_FOR_8_HOURS = "it was open for 8 hours";
inline constexpr std::string_view UNUSED_FOR_30_MINUTES = "nobody used it for 30 minutes";
inline constexpr std::string_view DEVICE_NOT_ADMIN = "the device is not an admin's any more";
inline constexpr std::string_view NETWORK_WITHOUT_WEBSITE = "the network has no website any more";
// The third reason of three no answers in a row is `proto::CONSOLE_ENDED_BY_NOS`.

// NotFound.
inline constexpr std::string_view NO_CONSOLE_OPEN =
    "this device has no console open on the website";
// Busy.
inline constexpr std::string_view WAIT_FOR_THE_ANSWER =
    "wait for the answer to the wish before this one";
inline constexpr std::string_view NO_RANDOMNESS_FOR_WISHES =
    "no randomness for the wish numbers: {}";

struct Wish {
  std::uint64_t id = 0;
  // 1 to `proto::MAX_WISH_CHANGES` changes.
  std::vector<proto::WishChange> changes;
  ConsoleTime asked;
  // Milliseconds since 1970.
  std::uint64_t asked_ms = 0;
  // When an admin's app fetched it; the answer window counts from here once set.
  std::optional<ConsoleTime> fetched;
  // When an admin's app said yes.
  std::optional<ConsoleTime> yes;
  // Set while the activity record of an answer is being written.
  bool answering = false;
  proto::WishState state{proto::WishState::Waiting{}};
};

// The open console of one admin device.
struct Session {
  // The derived key of the session secret that the website holds.
  proto::ConsoleKey token{};
  // The admin device's network (the one the console shows) and the device's name.
  std::string network_id;
  std::string name;
  ConsoleTime begun;
  // The latest use by the website.
  ConsoleTime used;
  proto::OpenConsole open;
  // In the order asked; at most `MAX_SESSION_WISHES`.
  std::deque<Wish> wishes;
  // The number reserved for the wish whose activity record is being written.
  std::optional<std::uint64_t> asking;
  // No answers in a row.
  std::uint32_t nos = 0;
};

struct ConsoleLink {
  // The derived key of the link that the admin's app handed out.
  proto::ConsoleKey key{};
  ConsoleTime set_at;
};

// The console of one admin device.
struct Console {
  std::optional<ConsoleLink> link;
  // The derived key of the link that opened the current session.
  std::optional<proto::ConsoleKey> used_link;
  std::optional<Session> session;
};

struct Consoles {
  std::map<proto::EndpointId, Console> all;
  // The last wish number given out; numbers only grow within one run.
  std::uint64_t last = 0;
};

// Empty consoles whose wish numbers begin at the wall clock `now_ms` shifted left by 10 bits
// plus 10 random bits. A failing random source gives 0 random bits and logs a warning.
Consoles make_consoles(std::uint64_t now_ms, const RandomSource& random = system_random());

// What presenting a link secret did.
enum class LinkUse {
  // A fresh link: it is used up and the caller opens the session with `open_session`.
  Opens,
  // The console's link was set `CONSOLE_LINK_LIFETIME` ago or earlier: used up, opens nothing.
  TooOld,
  // The link that opened the current session came again: it will not match again.
  TriedAgain,
  // No console has it.
  NoMatch,
};

struct LinkMatch {
  LinkUse use = LinkUse::NoMatch;
  // The admin device whose console matched; unset for `NoMatch`.
  proto::EndpointId device;
};

// Compares the derived key of `secret` with every console's link and used link.
LinkMatch use_console_link(Consoles& consoles, const proto::ConsoleKey& secret, ConsoleTime now);

// Opens `session` on the console after `LinkUse::Opens`, its link's key becoming the used
// link. Gives the ending text of the session it replaces, if one was open.
std::optional<std::string> open_session(Console& console, const proto::ConsoleKey& used_link,
                                        Session session);

// The session whose token is the derived key of `secret`, with its admin device; none when no
// session has it or it is `proto::CONSOLE_SESSION_LIFETIME` past its beginning or
// `proto::CONSOLE_SESSION_IDLE` past its last use.
struct FoundSession {
  proto::EndpointId device;
  Session* session = nullptr;
};
std::optional<FoundSession> find_session(Consoles& consoles, const proto::ConsoleKey& secret,
                                         ConsoleTime now);

// Whether the wish still holds back a new one: being answered, waiting within its answer
// window, or being made within `WISH_MAKING_HOLD` of its yes.
bool is_pending(const Wish& wish, ConsoleTime now);

// Whether the wish's answer window has passed.
bool is_answer_time_over(const Wish& wish, ConsoleTime now);

// Waiting wishes, not being answered, whose answer window has passed become NoAnswer; gives
// their numbers.
std::vector<std::uint64_t> expire_wishes(Session& session, ConsoleTime now);

// The periodic check of a console's session: ends it when it is 8 hours old or unused for 30
// minutes; else expires its wishes (their numbers in `expired`, when given), then ends it when
// its device is not an admin's any more or the network has no console website. Gives the
// ending text of a session it ended.
struct SessionStanding {
  bool device_is_admin = true;
  bool network_has_website = true;
};
std::optional<std::string> check_session(Console& console, ConsoleTime now,
                                         SessionStanding standing,
                                         std::vector<std::uint64_t>* expired = nullptr);

// The refusals below are `proto::ControlError`s, each the reason of its error
// (`ControlError::to_error`), named by text and code.

// Reserves the next wish number for a new wish; refused with `WAIT_FOR_THE_ANSWER` (code
// Busy) while a number is reserved or another wish is pending.
base::Result<std::uint64_t> reserve_wish(Consoles& consoles, Session& session, ConsoleTime now);
// Adds the wish of the reserved number as Waiting, asked now, dropping the oldest beyond
// `MAX_SESSION_WISHES`, and clears the reservation.
void add_wish(Session& session, std::vector<proto::WishChange> changes, ConsoleTime now,
              std::uint64_t now_ms);
// Clears the reservation when the wish could not be recorded.
void abandon_wish(Session& session);

// Whether the session is within its lifetime and its idle limit at `now`.
bool is_session_open(const Session& session, ConsoleTime now);

// The open session of the admin device's console for its answers and reports: refused with
// `NO_CONSOLE_OPEN` (code NotFound) when it has none.
base::Result<Session*> answering_session(Consoles& consoles, const proto::EndpointId& device,
                                         ConsoleTime now);

// Marks the wish as being answered, refused when it is not held (`proto::NO_SUCH_WISH`,
// NotFound), its window passed or it is NoAnswer (`proto::WISH_TIMED_OUT`, Invalid), it is in
// another state (`proto::WISH_ANSWERED_ALREADY`, Invalid) or another answer is on its way
// (`proto::WISH_ANSWER_ON_ITS_WAY`, Busy).
base::Result<void> begin_answer(Session& session, std::uint64_t wish, ConsoleTime now);

enum class WishReply { Yes, No };

// Records the answer begun with `begin_answer`: yes makes the wish Making and resets the no
// count, no makes it No and counts it. Gives the ending text when this no ends the console;
// then the session is gone.
std::optional<std::string> finish_answer(Console& console, std::uint64_t wish, WishReply reply,
                                         ConsoleTime now);
// Clears the mark when the answer could not be recorded.
void abandon_answer(Session& session, std::uint64_t wish);

// What the app reports of making a wish: the wish's final state.
using WishOutcome = std::variant<proto::WishAnswer::Done, proto::WishAnswer::Failed>;

// Refused unless the wish is Making (`proto::WISH_NOT_MADE_WITHOUT_YES`, Invalid), or when it
// is not held (`proto::NO_SUCH_WISH`, NotFound).
base::Result<void> report_wish(Session& session, std::uint64_t wish, const WishOutcome& outcome);

} // namespace quorvel::control
