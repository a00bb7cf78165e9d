/*
 * Exercises the console bookkeeping end to end: one-time links, the sessions they open, and the
 * wishes asked and answered inside a session. The code under test is handed the time, the random
 * bytes and the device's standing as arguments, so expiry limits are tested to the second without
 * waiting. A wish goes through paired steps, reserve_wish then add_wish for the question and
 * begin_answer then finish_answer for the reply, and abandon_wish and abandon_answer back out of a
 * started pair. The fixture holds one registry with one device's entry, and the tests often set
 * that entry's fields directly to reach a state.
 */
#include "quorvel/control/console/console.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvel::control {
namespace {

using namespace std::chrono_literals;
using proto::ControlErrorCode;

// Gives an empty optional when the error carries no ControlError. Comparing that with an expected
// ControlError is simply unequal, so an error of another kind fails the expectation instead of
// crashing the test.
std::optional<proto::ControlError> console_refusal(const base::Error& error) {
  return base::testing::reason_of<proto::ControlError>(error);
}

const ConsoleTime START = ConsoleTime(std::chrono::hours(1000));

proto::EndpointId admin(std::uint8_t fill) {
  proto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return proto::EndpointId(bytes);
}

// The same type holds secrets and digests, so key(1) can also stand in for a link digest where a
// test needs just a recognisable value.
proto::ConsoleKey key(std::uint8_t fill) {
  proto::ConsoleKey out;
  out.fill(fill);
  return out;
}

const proto::EndpointId ANNA = admin(1);
const proto::ConsoleKey LINK = key(0x11);
const proto::ConsoleKey SESSION = key(0x22);

// Writes exactly two bytes, so the caller must pass a span of at least two.
RandomSource fixed_random(std::uint8_t high, std::uint8_t low) {
  return [high, low](std::span<std::uint8_t> out) -> base::Result<void> {
    out[0] = high;
    out[1] = low;
    return {};
  };
}

// The session stores the digest of SESSION, not SESSION itself; find_session is given the plain
// secret and has to match it against this. Both begun and used start at `now`, so a test of one
// limit has to move the other out of the way.
Session session_at(ConsoleTime now) {
  Session session;
  session.token = proto::console_link_digest(SESSION);
  session.network_id = "0a1b2c3d4e5f6071";
  session.name = "anna-laptop";
  session.begun = now;
  session.used = now;
  return session;
}

std::vector<proto::WishChange> one_change() {
  return {proto::WishChange{proto::WishChange::RemoveRule{7}}};
}

// The device name in this text must stay the same as the one session_at sets, since endings are
// compared as whole strings.
std::string ended(std::string_view reason) {
  return fmt::format("anna-laptop's console on the website ended: {}", reason);
}

class ConsoleTest : public ::testing::Test {
protected:
  // Must be declared before console_, which is bound to an entry inside it during construction.
  // The bytes 0 and 5 make the last number (1000 << 10) + 5, so the first wish gets (1000 << 10) +
  // 6.
  Consoles consoles_ = make_consoles(1000, fixed_random(0, 5));
  Console& console_ = consoles_.all[ANNA];

  // A session open since START, with one wish asked at `asked`.
  Session& open_with_wish(ConsoleTime asked) {
    // Replaces whatever session the console had, so a loop over cases starts each round with a
    // single wish. The returned reference points into the optional and is dead once the session
    // ends.
    console_.session = session_at(START);
    Session& session = *console_.session;
    EXPECT_TRUE(reserve_wish(consoles_, session, asked).has_value());
    add_wish(session, one_change(), asked, 77);
    return session;
  }

  // Uses EXPECT because ASSERT macros need a function returning void. A refused reservation
  // therefore marks the test failed and carries on with wish number 0.
  std::uint64_t ask(Session& session, ConsoleTime now) {
    base::Result<std::uint64_t> number = reserve_wish(consoles_, session, now);
    EXPECT_TRUE(number.has_value());
    add_wish(session, one_change(), now, 0);
    return number.value_or(0);
  }

  // A failed ASSERT leaves just this helper, skipping finish_answer, while the calling test runs
  // on. The ending that finish_answer may return is dropped here, so a test that cares about it
  // calls the two steps itself.
  void answer(std::uint64_t wish, WishReply reply, ConsoleTime now) {
    ASSERT_TRUE(begin_answer(*console_.session, wish, now).has_value());
    finish_answer(console_, wish, reply, now);
  }
};

TEST_F(ConsoleTest, WishNumbersStartFromTheClockAndOnlyGrow) {
  // Random bytes of 0xffff add no more than 0x3ff: ten bits are kept, so the random part cannot
  // spill into the shifted clock part.
  EXPECT_EQ(make_consoles(1000, fixed_random(0xff, 0xff)).last, (1000u << 10) + 0x3ff);
  const RandomSource failing = [](std::span<std::uint8_t>) -> base::Result<void> {
    return std::unexpected(base::Error("the source is gone"));
  };
  // A failing random source is not fatal; the numbers then start from the clock part with nothing
  // added.
  EXPECT_EQ(make_consoles(1000, failing).last, 1000u << 10);

  Session& session = open_with_wish(START);
  EXPECT_EQ(session.wishes.front().id, (1000u << 10) + 6);
  EXPECT_EQ(session.wishes.front().asked_ms, 77u);
  // add_wish has used up the reservation. One left behind would hold back the next ask.
  EXPECT_FALSE(session.asking.has_value());
}

TEST_F(ConsoleTest, ALinkOpensOnceWithinItsLifetimeAndIsThenOnlyTriedAgain) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    std::vector<LinkUse> uses;
  };
  // The uses in a row run one after another on the same link. Both TriedAgain and TooOld are
  // reported a single time, and the use after that finds nothing.
  const Case cases[] = {
      {"used after 119 s", 119s, {LinkUse::Opens, LinkUse::TriedAgain, LinkUse::NoMatch}},
      {"used after 121 s", 121s, {LinkUse::TooOld, LinkUse::NoMatch}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_ = Console{};
    console_.link = ConsoleLink{proto::console_link_digest(LINK), START};
    for (LinkUse want : c.uses) {
      const LinkMatch match = use_console_link(consoles_, LINK, START + c.age);
      EXPECT_EQ(match.use, want);
      if (match.use == LinkUse::Opens) {
        EXPECT_EQ(match.device, ANNA);
        // No ending text comes back because the console was just reset and had no earlier session
        // to close. Passing the link's digest here lets the next use be recognised as TriedAgain.
        EXPECT_FALSE(
            open_session(console_, proto::console_link_digest(LINK), session_at(START + c.age))
                .has_value());
      }
    }
  }
  EXPECT_EQ(use_console_link(consoles_, key(0x33), START).use, LinkUse::NoMatch);
}

TEST_F(ConsoleTest, AnOpenedAgainConsoleEndsItsEarlierSession) {
  console_.session = session_at(START);
  EXPECT_EQ(open_session(console_, key(1), session_at(START + 1h)), ended(OPENED_AGAIN));
  EXPECT_EQ(console_.session->begun, START + 1h);
  EXPECT_EQ(console_.used_link, key(1));
}

TEST_F(ConsoleTest, SessionsAreFoundByTheirSecretUntilTheyAreTooOldOrUnused) {
  console_.session = session_at(START);
  struct Case {
    const char* name;
    ConsoleTime used;
    ConsoleTime now;
    bool found;
  };
  // The 30 minute limit is reached at exactly 30 minutes. The last row was used one minute
  // earlier, so its age alone is what refuses it.
  const Case cases[] = {
      {"fresh", START, START + 1min, true},
      {"29 minutes unused", START, START + 29min, true},
      {"30 minutes unused", START, START + 30min, false},
      {"used, but 8 hours old", START + 8h - 1min, START + 8h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_.session->used = c.used;
    const std::optional<FoundSession> found = find_session(consoles_, SESSION, c.now);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(found->device, ANNA);
    }
  }
  // The link's secret does not work as a session secret.
  EXPECT_FALSE(find_session(consoles_, LINK, START).has_value());
}

TEST_F(ConsoleTest, TheCheckEndsSessionsInItsOrder) {
  struct Case {
    const char* name;
    ConsoleTime used;
    ConsoleTime now;
    SessionStanding standing;
    std::optional<std::string> ending;
  };
  // The standing is {still an admin, network still has a website}. Rows where several reasons
  // apply fix which one is reported: with {false, false} after one minute, the lost admin role
  // wins over the missing website.
  const Case cases[] = {
      {"still good", START + 5h, START + 5h + 1min, {true, true}, std::nullopt},
      {"8 hours before anything else",
       START + 8h,
       START + 8h,
       {false, false},
       ended(OPEN_FOR_8_HOURS)},
      {"unused before not an admin",
       START,
       START + 30min,
       {false, false},
       ended(UNUSED_FOR_30_MINUTES)},
      {"not an admin any more", START, START + 1min, {false, false}, ended(DEVICE_NOT_ADMIN)},
      {"no website any more", START, START + 1min, {true, false}, ended(NETWORK_WITHOUT_WEBSITE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_.session = session_at(START);
    console_.session->used = c.used;
    EXPECT_EQ(check_session(console_, c.now, c.standing), c.ending);
    // The session must be gone exactly when an ending text was returned.
    EXPECT_EQ(console_.session.has_value(), !c.ending.has_value());
  }
}

TEST_F(ConsoleTest, AnswersAreTakenWithinTheWindowFromAskingOrFetching) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> fetched;
    std::chrono::seconds answered;
    bool taken;
  };
  // The limit lies between 329 s and 331 s. Fetching restarts it: fetched at 100 s, an answer at
  // 400 s is 300 s old and taken, while one at 431 s is 331 s old and refused.
  const Case cases[] = {
      {"yes 329 s after asking", std::nullopt, 329s, true},
      {"yes 331 s after asking", std::nullopt, 331s, false},
      {"fetched after 100 s, yes after 400 s", 100s, 400s, true},
      {"fetched after 100 s, yes after 431 s", 100s, 431s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session& session = open_with_wish(START);
    Wish& wish = session.wishes.front();
    if (c.fetched) {
      wish.fetched = START + *c.fetched;
    }
    base::Result<void> begun = begin_answer(session, wish.id, START + c.answered);
    if (c.taken) {
      EXPECT_TRUE(begun.has_value());
    } else {
      ASSERT_FALSE(begun.has_value());
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(
          console_refusal(begun.error()),
          (proto::ControlError{ControlErrorCode::Invalid, std::string(proto::WISH_TIMED_OUT)}));
    }
  }
}

TEST_F(ConsoleTest, AnswersAreRefusedByTheWishsState) {
  Session& session = open_with_wish(START);
  const std::uint64_t id = session.wishes.front().id;
  const auto refused = [&](ControlErrorCode code, std::string_view text) {
    base::Result<void> begun = begin_answer(session, id, START + 1s);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(console_refusal(begun.error()), (proto::ControlError{code, std::string(text)}));
  };

  ASSERT_TRUE(begin_answer(session, id, START + 1s).has_value());
  refused(ControlErrorCode::Busy, proto::WISH_ANSWER_ON_ITS_WAY);
  // While the answer is being written the wish holds back new ones, whatever its window.
  EXPECT_TRUE(is_pending(session.wishes.front(), START + 1h));
  // Takes back the answer begun above, so that the refusals below come from the wish's state and
  // not from an answer still on its way.
  abandon_answer(session, id);
  session.wishes.front().state.value = proto::WishState::NoAnswer{};
  refused(ControlErrorCode::Invalid, proto::WISH_TIMED_OUT);
  session.wishes.front().state.value = proto::WishState::No{};
  refused(ControlErrorCode::Invalid, proto::WISH_ANSWERED_ALREADY);

  base::Result<void> unknown = begin_answer(session, id + 1, START);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(console_refusal(unknown.error()),
            (proto::ControlError{ControlErrorCode::NotFound, std::string(proto::NO_SUCH_WISH)}));

  // Destroys the object `session` refers to, so that reference must not be used below this line.
  console_.session.reset();
  base::Result<Session*> gone = answering_session(consoles_, ANNA, START);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(console_refusal(gone.error()),
            (proto::ControlError{ControlErrorCode::NotFound, std::string(NO_CONSOLE_OPEN)}));
}

TEST_F(ConsoleTest, AWishBeingMadeHoldsBackNewOnesForFiveMinutes) {
  Session& session = open_with_wish(START);
  const std::uint64_t id = session.wishes.front().id;
  answer(id, WishReply::Yes, START + 10s);
  EXPECT_TRUE(std::holds_alternative<proto::WishState::Making>(session.wishes.front().state.value));

  // The hold counts from the yes at 10 s, not from the asking: 309 s is 299 s into it and refused,
  // 310 s is the full 300 s and allowed.
  base::Result<std::uint64_t> held = reserve_wish(consoles_, session, START + 309s);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(console_refusal(held.error()),
            (proto::ControlError{ControlErrorCode::Busy, std::string(WAIT_FOR_THE_ANSWER)}));
  EXPECT_TRUE(reserve_wish(consoles_, session, START + 310s).has_value());
  // A second ask while the first's record is being written is held back too.
  EXPECT_FALSE(reserve_wish(consoles_, session, START + 311s).has_value());
  // Gives up the reservation made at 310 s, which was never followed by add_wish.
  abandon_wish(session);

  // The report comes late: the wish still ends done.
  ASSERT_TRUE(report_wish(session, id, proto::WishAnswer::Done{"made it"}).has_value());
  EXPECT_EQ(session.wishes.front().state.value,
            (proto::WishState{proto::WishState::Done{"made it"}}.value));
  // The wish is no longer being made after the first report, so a second one is refused and cannot
  // turn done into failed.
  base::Result<void> again = report_wish(session, id, proto::WishAnswer::Failed{"no"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(console_refusal(again.error()),
            (proto::ControlError{ControlErrorCode::Invalid,
                                 std::string(proto::WISH_NOT_MADE_WITHOUT_YES)}));
}

TEST_F(ConsoleTest, ThreeNoAnswersInARowEndTheConsole) {
  console_.session = session_at(START);
  ConsoleTime now = START;
  // The yes sets the count back, so it runs 1, 0, 1, 2 and the session survives three noes in
  // total.
  for (WishReply reply : {WishReply::No, WishReply::Yes, WishReply::No, WishReply::No}) {
    // Six minutes outlasts the five-minute hold that follows a yes; a shorter step would get the
    // next ask refused.
    now += 6min;
    console_.session->used = now;
    answer(ask(*console_.session, now), reply, now);
  }
  ASSERT_TRUE(console_.session.has_value());
  EXPECT_EQ(console_.session->nos, 2u);

  now += 6min;
  const std::uint64_t third = ask(*console_.session, now);
  ASSERT_TRUE(begin_answer(*console_.session, third, now).has_value());
  EXPECT_EQ(finish_answer(console_, third, WishReply::No, now), ended(proto::CONSOLE_ENDED_BY_NOS));
  EXPECT_FALSE(console_.session.has_value());
}

TEST_F(ConsoleTest, ASessionKeepsItsNewestEightWishesAndExpiresUnanswered) {
  console_.session = session_at(START);
  Session& session = *console_.session;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 9; ++i) {
    // Each ask comes after the one before has gone unanswered.
    const ConsoleTime now = START + i * 331s;
    // Steps of 331 s put the previous wish just past its window. It has to be expired before the
    // next ask, and the newest wish stays waiting because no expiry runs after it.
    expire_wishes(session, now);
    ids.push_back(ask(session, now));
  }
  ASSERT_EQ(session.wishes.size(), MAX_SESSION_WISHES);
  // Nine were asked, so ids[0] has been dropped and ids[1] to ids[8] remain, oldest first.
  EXPECT_EQ(session.wishes.front().id, ids[1]);
  EXPECT_EQ(session.wishes.back().id, ids[8]);
  EXPECT_TRUE(
      std::holds_alternative<proto::WishState::NoAnswer>(session.wishes.front().state.value));
  EXPECT_TRUE(std::holds_alternative<proto::WishState::Waiting>(session.wishes.back().state.value));
}

} // namespace
} // namespace quorvel::control
