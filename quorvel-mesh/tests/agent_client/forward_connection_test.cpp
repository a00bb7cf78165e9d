// Forwarded connections on loopback: the question that reaches the machine, and how every
// answer, close and silence of the machine reads for the person who forwards the port.

#include "quorvel/mesh/agent_client/forward_connection.h"

#include "../machine_fixture.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using transport::testing::run;
using transport::testing::run_in_clock_time;
using namespace std::chrono_literals;

// The tests whose machine is meant to take the connection serve both protocols, so the device is
// the one that chooses and SeenForward can show which it took. The offline case passes an empty
// list instead.
const std::vector<std::string> BOTH_PROTOCOLS = {std::string(proto::PORT_PROTOCOL),
                                                 std::string(proto::BEHIND_PROTOCOL)};

using base::testing::hex_bytes;

// What the machine saw of a forward.
struct SeenForward {
  // Recorded as soon as the connection arrives, before the stream is accepted, so it is set even
  // if reading the question fails.
  std::string protocol;
  // The frame body as read_frame gives it, so tests compare it with an encoded message and no
  // frame length.
  base::Bytes question;
};

// What the machine does after it read the question.
struct MachineReaction {
  // Answer with this frame body; or, when absent, close the connection with `code`.
  std::optional<base::Bytes> answer;
  // Used only when `answer` is absent; with an answer the device is left to close the connection,
  // and code and reason are ignored.
  std::uint64_t code = 0;
  std::string reason;
};

// Plays the machine for one connection: reads one question, then answers or closes. The parameters
// are taken by value because the coroutine outlives the call that starts it, and it needs its own
// copies across each suspension.
asio::awaitable<void> react(transport::Connection connection, MachineReaction reaction,
                            std::shared_ptr<SeenForward> seen) {
  seen->protocol = connection.protocol();
  auto stream = co_await connection.accept_bi();
  CO_ASSERT_OK(stream);
  auto halves = std::move(*stream).split();
  // The device opens the stream, so the second half carries its question in and the first half
  // takes the answer out.
  auto question = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  CO_ASSERT_OK(question);
  seen->question = *question;
  // An absent answer differs from an empty one: an empty body would still go out as a frame. The
  // close comes after the question was read, so the device meets it while waiting for its answer.
  if (!reaction.answer) {
    connection.close(reaction.code, reaction.reason);
    co_return;
  }
  // After the answer the sending half is finished and the coroutine waits for the close instead of
  // returning. That keeps the connection held here until the device ends it, which is what the
  // tests on the closing side look at.
  auto written = co_await proto::write_frame(halves.first, *reaction.answer);
  CO_ASSERT_OK(written);
  (void)co_await halves.first.finish();
  (void)co_await connection.closed();
}

// Takes the connection but not the stream, so the question stays unanswered and the device has to
// give up by itself.
asio::awaitable<void> stay_silent(transport::Connection connection) {
  (void)co_await connection.closed();
}

// Null on success, so a single ASSERT_NE in a test both demands a failure and guards the reads of
// the error that follow. The result must stay alive while the pointer is in use.
const ForwardError* forward_error_of(const base::Result<transport::Connection>& result) {
  return result ? nullptr : result.error().reason<ForwardError>();
}

class ForwardConnectionTest : public testing::MachineFixture {
protected:
  // Call this before running a forward. The record is shared between the handler and the test, so
  // a test may drop the returned pointer and the handler still has somewhere to write.
  std::shared_ptr<SeenForward> serve(MachineReaction reaction) {
    auto seen = std::make_shared<SeenForward>();
    // The lambda is a plain function that copies its captures into react, not a coroutine itself;
    // as a coroutine it would refer back to captures in a lambda that may be gone when it resumes.
    start_machine(BOTH_PROTOCOLS, [seen, reaction](transport::Connection connection) {
      return react(std::move(connection), reaction, seen);
    });
    return seen;
  }

  // Nothing is sent until the awaitable is run. Without a host the port is one of the machine
  // itself; with a host it is a port of that host behind the machine.
  asio::awaitable<base::Result<transport::Connection>> forward(std::optional<std::string> host,
                                                               std::uint16_t port) {
    return open_forward_connection(node_, device_key_, machine_key_.id(), std::move(host), port);
  }
};

struct TargetCase {
  const char* name;
  std::optional<std::string> host;
  // A view, so a case must name text that outlives it, as the protocol constants do.
  std::string_view protocol;
  base::Bytes question;
  // The machine's "open" on that protocol.
  base::Bytes open;
};

class ForwardTargetTest : public ForwardConnectionTest,
                          public ::testing::WithParamInterface<TargetCase> {};

TEST_P(ForwardTargetTest, TheQuestionGoesOnTheProtocolOfItsTarget) {
  const TargetCase& c = GetParam();
  auto seen = serve(MachineReaction{c.open});
  auto connection = run(io_, forward(c.host, 8080));
  ASSERT_TRUE(connection && *connection) << connection->error().chain_text();
  // A successful forward hands over a connection that is still open, unlike a lookup, which closes
  // its own.
  EXPECT_FALSE((*connection)->close_reason());
  // Reading the record here is sound because react fills it before it writes the answer, and the
  // forward succeeds only once that answer came.
  EXPECT_EQ(seen->protocol, c.protocol);
  EXPECT_EQ(base::to_hex(seen->question), base::to_hex(c.question));
  // The machine side is still waiting for the close, so the test has to end the connection that it
  // was given.
  close_connection_done(**connection);
}

// "Open" has a different index on each protocol: 00 on the machine's own port, but 01 for a host
// behind it, where 00 begins a list of addresses. Mixing them up would turn an accepted forward
// into an error.
INSTANTIATE_TEST_SUITE_P(
    Targets, ForwardTargetTest,
    ::testing::Values(TargetCase{"machine", std::nullopt, proto::PORT_PROTOCOL,
                                 *proto::encode(proto::PortQuestion{8080}), hex_bytes("00")},
                      TargetCase{"host_behind", "printer.lan", proto::BEHIND_PROTOCOL,
                                 *proto::encode(proto::BehindRequest{
                                     proto::BehindRequest::Connect{"printer.lan", 8080}}),
                                 hex_bytes("01")}),
    [](const auto& info) { return std::string(info.param.name); });

struct ForwardAnswerCase {
  const char* name;
  // Also selects the protocol, and with it how the bytes of the answer are read.
  std::optional<std::string> host;
  MachineReaction reaction;
  // Refused means the machine or its key check said no; Unreachable covers unusable answers, other
  // closes and silence.
  ForwardError::Kind kind;
  std::string text;
  // Whether the device closed the connection with 0 "done" (rather than the machine).
  bool closed_done = true;
  // Whether `text` is only how the text starts (the codec's own words follow).
  bool prefix = false;
};

class ForwardAnswerTest : public ForwardConnectionTest,
                          public ::testing::WithParamInterface<ForwardAnswerCase> {};

TEST_P(ForwardAnswerTest, EveryAnswerAndCloseHasItsMeaning) {
  const ForwardAnswerCase& c = GetParam();
  serve(c.reaction);
  // The port matters to the expected text: the unauthorized case names 2222.
  auto connection = run(io_, forward(c.host, 2222));
  // There are two layers: the outer value tells whether the run finished, the inner result whether
  // the forward worked. Here the outer one must hold and the inner one must fail.
  ASSERT_TRUE(connection);
  const ForwardError* error = forward_error_of(*connection);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, c.kind);
  if (c.prefix) {
    EXPECT_TRUE(error->text.starts_with(c.text)) << error->text;
  } else {
    EXPECT_EQ(error->text, c.text);
  }
  // The error's message is the person's text alone, with no context added around it, so it can be
  // shown as it is.
  EXPECT_EQ(connection->error().message(), error->text);
  // Skipped where the machine closed first, since then the device's own close is not what ended
  // the connection.
  if (c.closed_done) {
    auto closed = run(io_, machine_side_closed());
    ASSERT_TRUE(closed && *closed);
    // Seen from the machine's side, so the peer here is the device.
    EXPECT_EQ((*closed)->kind, transport::CloseReason::Kind::ByPeer);
    EXPECT_EQ((*closed)->code, proto::CLOSE_DONE.code);
    EXPECT_EQ((*closed)->reason, proto::CLOSE_DONE.reason);
  }
}

// Starts the texts for answers that arrived but could not be used; a connection closed for another
// reason reads "lost the machine: " instead.
const std::string CANNOT_REACH = "cannot reach the machine: ";

INSTANTIATE_TEST_SUITE_P(
    Answers, ForwardAnswerTest,
    ::testing::Values(
        ForwardAnswerCase{"port_refused", std::nullopt,
                          MachineReaction{hex_bytes("01 0b6e6f7420666f7220796f75")},
                          ForwardError::Kind::Refused, "not for you"},
        ForwardAnswerCase{"behind_refused", "nas",
                          MachineReaction{hex_bytes("02 0b6e6f7420666f7220796f75")},
                          ForwardError::Kind::Refused, "not for you"},
        // Index 2 is no answer on a forwarded port.
        ForwardAnswerCase{"port_index_2", std::nullopt,
                          MachineReaction{hex_bytes("02 0b6e6f7420666f7220796f75")},
                          ForwardError::Kind::Unreachable, CANNOT_REACH + "decode: ", true, true},
        ForwardAnswerCase{
            "behind_addresses", "nas", MachineReaction{hex_bytes("00 01 00 0a000007")},
            ForwardError::Kind::Unreachable, CANNOT_REACH + "the machine answered something else"},
        ForwardAnswerCase{"behind_answer_too_large", "nas",
                          MachineReaction{base::Bytes(proto::BEHIND_ANSWER_LIMIT + 1, 0x02)},
                          ForwardError::Kind::Unreachable,
                          CANNOT_REACH + "a frame of 4097 bytes exceeds the limit", true, true},
        ForwardAnswerCase{
            "closed_unauthorized", std::nullopt,
            MachineReaction{std::nullopt, proto::CLOSE_UNAUTHORIZED.code,
                            std::string(proto::CLOSE_UNAUTHORIZED.reason)},
            ForwardError::Kind::Refused,
            "you may not use port 2222 of this machine; an admin can allow it with a rule", false},
        ForwardAnswerCase{"closed_too_many", "nas",
                          MachineReaction{std::nullopt, proto::CLOSE_TOO_MANY_CONNECTIONS.code,
                                          std::string(proto::CLOSE_TOO_MANY_CONNECTIONS.reason)},
                          ForwardError::Kind::Unreachable,
                          std::string(TOO_MANY_MACHINE_CONNECTIONS_TEXT), false},
        ForwardAnswerCase{
            "closed_otherwise", std::nullopt, MachineReaction{std::nullopt, 7, "moving house"},
            ForwardError::Kind::Unreachable,
            "lost the machine: closed by the other endpoint: moving house (code 7)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the machine serves the protocols but never answers, or ignores every handshake.
class ForwardSilenceTest : public ForwardConnectionTest,
                           public ::testing::WithParamInterface<bool> {};

// Both kinds of silence must end in the same error, so the person gets one text whether the
// handshake or the answer is missing.
TEST_P(ForwardSilenceTest, AMachineThatDoesNotAnswerInTimeIsUnreachable) {
  if (GetParam()) {
    start_machine(BOTH_PROTOCOLS, stay_silent);
  } else {
    start_machine({}, {});
  }
  // Time is read from the fixture's clock, the same one handed to run_in_clock_time, so the
  // elapsed time below does not depend on the speed of the test machine.
  const auto started = clock_.now();
  auto connection = run_in_clock_time(io_, clock_, forward(std::nullopt, 22), 100ms, 25s);
  ASSERT_TRUE(connection);
  const ForwardError* error = forward_error_of(*connection);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ForwardError::Kind::Unreachable);
  EXPECT_EQ(error->text, MACHINE_DOES_NOT_ANSWER_TEXT);
  // Guards against giving up too early: an error that came at once for another reason would fail
  // here.
  EXPECT_GE(clock_.now() - started, FORWARD_TIME_LIMIT);
}

// The values run as false, then true, so "offline" comes before "silent".
INSTANTIATE_TEST_SUITE_P(Machines, ForwardSilenceTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "silent" : "offline");
                         });

// The handler never answers, so a device that went on despite the wrong key would end with the
// time limit and Unreachable. Refused therefore shows that the key check itself stopped the
// forward.
TEST_F(ForwardConnectionTest, AMachineThatCannotProveItsKeyIsRefused) {
  start_machine(BOTH_PROTOCOLS, stay_silent);
  // The device's rules record another key for the machine.
  record_machine_key(proto::Bytes32{});
  auto connection = run(io_, forward(std::nullopt, 22));
  ASSERT_TRUE(connection);
  const ForwardError* error = forward_error_of(*connection);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ForwardError::Kind::Refused);
  EXPECT_EQ(error->text, PQ_KEY_NOT_RECORDED);
  auto closed = run(io_, machine_side_closed());
  ASSERT_TRUE(closed && *closed);
  // The machine is told of the failed proof by a code of its own, where the other failures found
  // by the device close as done.
  EXPECT_EQ((*closed)->code, PQ_PROOF_CLOSE_CODE);
}

// An empty `error` marks a case that must succeed; only then is `addresses` compared.
struct LookupCase {
  const char* name;
  base::Bytes answer;
  std::vector<std::string> addresses;
  std::string error;
};

class BehindLookupTest : public ForwardConnectionTest,
                         public ::testing::WithParamInterface<LookupCase> {};

// A lookup of a host behind the machine: the one question on the protocol of hosts behind
// machines, and what each answer gives; the device closes the connection as done in every case.
TEST_P(BehindLookupTest, ALookupGivesTheUsableAddressesOrWhyNot) {
  const LookupCase& c = GetParam();
  auto seen = serve(MachineReaction{c.answer});
  auto found =
      run(io_, lookup_host_behind_machine(node_, device_key_, machine_key_.id(), "printer.lan"));
  ASSERT_TRUE(found);
  EXPECT_EQ(seen->protocol, proto::BEHIND_PROTOCOL);
  // A lookup carries just the name, with no port, and must not go out as a Connect.
  EXPECT_EQ(base::to_hex(seen->question), base::to_hex(*proto::encode(proto::BehindRequest{
                                              proto::BehindRequest::Lookup{"printer.lan"}})));
  if (c.error.empty()) {
    ASSERT_TRUE(*found) << found->error().chain_text();
    std::vector<std::string> texts;
    for (const base::IpAddress& address : **found) {
      texts.push_back(address.to_string());
    }
    EXPECT_EQ(texts, c.addresses);
  } else {
    ASSERT_FALSE(*found);
    EXPECT_EQ(found->error().message(), c.error);
  }
  // Holds after success too: a lookup returns addresses and leaves no connection for the caller to
  // close.
  auto closed = run(io_, machine_side_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->code, proto::CLOSE_DONE.code);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BehindLookupTest,
    ::testing::Values(
        // 10.0.0.7, then the cloud's metadata address, which is never one behind a machine.
        LookupCase{"addresses", hex_bytes("00 02 00 0a000007 00 a9fea9fe"), {"10.0.0.7"}, ""},
        LookupCase{"only_reserved",
                   hex_bytes("00 01 00 a9fea9fe"),
                   {},
                   std::string(NOTHING_REACHABLE_BEHIND_TEXT)},
        LookupCase{"refused", hex_bytes("02 0b6e6f7420666f7220796f75"), {}, "not for you"},
        LookupCase{"open", hex_bytes("01"), {}, std::string(proto::MACHINE_ANSWERED_ELSE_TEXT)}),
    [](const auto& info) { return std::string(info.param.name); });

struct WholeAnswerCase {
  const char* name;
  base::Bytes answer;
  // Either the addresses joined by single spaces or the error's message, so one comparison serves
  // both outcomes.
  std::string found;
};

class WholeAnswerTest : public ForwardConnectionTest,
                        public ::testing::WithParamInterface<WholeAnswerCase> {};

// The question itself gives the machine's addresses as it answered them, reserved ones too:
// which of them may be used is for the one who asks to judge; an empty answer still fails.
TEST_P(WholeAnswerTest, TheQuestionGivesTheMachinesWholeAnswer) {
  const WholeAnswerCase& c = GetParam();
  serve(MachineReaction{c.answer});
  auto found =
      run(io_, ask_machine_for_name_behind(node_, device_key_, machine_key_.id(), "printer.lan"));
  ASSERT_TRUE(found);
  std::string got;
  if (*found) {
    for (const base::IpAddress& address : **found) {
      // The space goes before every address but the first, so the text has none at its end.
      got += (got.empty() ? "" : " ") + address.to_string();
    }
  } else {
    got = found->error().message();
  }
  EXPECT_EQ(got, c.found);
}

// "with_reserved" sends the same bytes as the lookup's "addresses" case, but here both addresses
// come back in the order sent. "empty" is the index 00 with a count of 00.
INSTANTIATE_TEST_SUITE_P(
    Answers, WholeAnswerTest,
    ::testing::Values(WholeAnswerCase{"with_reserved", hex_bytes("00 02 00 0a000007 00 a9fea9fe"),
                                      "10.0.0.7 169.254.169.254"},
                      WholeAnswerCase{"empty", hex_bytes("00 00"),
                                      std::string(NOTHING_REACHABLE_BEHIND_TEXT)}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the wording directly from close reasons, with no machine or connection, which also
// reaches kinds that the machine's handler does not produce, such as a local close or an idle
// timeout.
TEST(ForwardError, MachineClosesReadAsPeopleSeeThem) {
  using Kind = transport::CloseReason::Kind;
  struct Case {
    transport::CloseReason reason;
    ForwardError expected;
  };
  // Port 80 is passed for every case but shows only in the text for 403 from the peer. The same
  // code and reason with Kind::Local gives the general "lost the machine" text, so who closed is
  // decided before the code counts.
  const Case cases[] = {
      {{Kind::ByPeer, 403, "unauthorized"},
       {ForwardError::Kind::Refused,
        "you may not use port 80 of this machine; an admin can allow it with a rule"}},
      {{Kind::ByPeer, 429, "too many connections"},
       {ForwardError::Kind::Unreachable, "too many connections to this machine are open"}},
      // Only the machine's own close refuses; ours with the same code is a lost machine.
      {{Kind::Local, 403, "unauthorized"},
       {ForwardError::Kind::Unreachable, "lost the machine: closed: unauthorized (code 403)"}},
      {{Kind::IdleTimeout, 0, ""},
       {ForwardError::Kind::Unreachable, "lost the machine: timed out"}},
  };
  for (const Case& c : cases) {
    // Compares kind and text together; the close reason is printed on failure because the loop
    // would not otherwise tell which case failed.
    EXPECT_EQ(format_forward_error(80, c.reason), c.expected) << c.reason.to_string();
  }
}

} // namespace
} // namespace quorvel::mesh
