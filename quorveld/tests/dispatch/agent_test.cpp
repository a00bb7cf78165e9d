// A real agent on loopback, asked by the mesh's clients: who is admitted on which terms, and
// how one request per stream is read, checked, refused or answered.

#include "../agent_fixture.h"

#include "quorvel/agent/dispatch/request_stream.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/task_label.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AgentCommand;
using proto::AgentErrorCode;
using proto::AgentReply;
using proto::Permission;
using proto::Permissions;
using transport::testing::run;

// Turns a brace list into one permission set, so that a test can write a device's whole grant
// inline where it calls set_trust_control. An empty list gives the default set.
constexpr Permissions bits_of(std::initializer_list<Permission> permissions) {
  Permissions set;
  for (Permission permission : permissions) {
    set.insert(permission);
  }
  return set;
}

// Answers every request with Info naming the command's index, as the commands' part would.
AgentServices answering_services() {
  AgentServices services;
  services.answer_request = [](const Agent&, crypto::EndpointId, OneAnswerRequest request,
                               std::optional<std::string>) -> asio::awaitable<AgentReply> {
    // The request holds one alternative of a narrower variant, so it is unpacked and wrapped again
    // as an AgentCommand. The index below is then the command's place among the agent's commands:
    // Info gives "machine-0" and Logs gives "machine-13", which lets a test tell from the hostname
    // which command arrived.
    const AgentCommand command =
        std::visit([](auto one) { return AgentCommand{std::move(one)}; }, std::move(request));
    proto::AgentInfo info;
    info.hostname = "machine-" + std::to_string(command.value.index());
    co_return AgentReply{info};
  };
  return services;
}

// The fixture's manual clock, noting the label of each task that sets a timer on it.
class LabelNotingClock final : public base::Clock {
public:
  explicit LabelNotingClock(base::ManualClock& clock) : clock_(clock) {}

  time_point now() const override { return clock_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return clock_.wall_now(); }
  // A plain function and not a coroutine, so the label is read when the wait is called and not
  // when the returned awaitable first runs. The inner block releases mu_ before the manual clock
  // is called, so the two never hold a lock together on this path.
  asio::awaitable<base::Result<void>> wait_until(time_point deadline) override {
    {
      std::lock_guard lock(mu_);
      labels_.push_back(base::task_label());
    }
    return clock_.wait_until(deadline);
  }

  // Returns a copy made under the lock, so a test can search it while the agent's tasks go on
  // adding labels.
  std::vector<std::optional<std::string>> labels() const {
    std::lock_guard lock(mu_);
    return labels_;
  }

private:
  // Borrowed: the clock handed to the constructor has to outlive this object, since every call is
  // passed on to it.
  base::ManualClock& clock_;
  mutable std::mutex mu_;
  std::vector<std::optional<std::string>> labels_; // guarded by mu_
};

// Adds streams whose bytes the test writes itself, so a frame can carry an old version, announce
// too much or stop halfway. The coroutines do the work; exchange and closed_reason run them on io_
// and turn a coroutine that does not finish into an ordinary failure value.
class AgentAdmissionTest : public testing::AgentFixture {
protected:
  // Sends `request` on a new stream of `connection` as it stands and reads one answer.
  base::Result<AgentReply> exchange(transport::Connection connection, base::Bytes frame) {
    auto got = run(io_, exchange_on(std::move(connection), std::move(frame)));
    // An empty optional from run means the coroutine did not finish. It becomes an error like the
    // others, so a stuck agent fails the caller's check with a text that tells it from a stream
    // that was refused.
    if (!got) {
      return base::Error("the exchange hung");
    }
    return std::move(*got);
  }

  // Builds the frame as the agent reads it: the body's length, most significant byte first, then
  // the encoded body. The encoding is dereferenced unchecked, so the request must be one that
  // encodes.
  static base::Bytes request_frame(const proto::AgentRequest& request) {
    const base::Bytes body = *proto::encode(request);
    base::Bytes frame(proto::FRAME_HEADER_LEN + body.size());
    for (std::size_t i = 0; i < proto::FRAME_HEADER_LEN; ++i) {
      // The shift suits a header of four bytes, where the first byte gets bits 24 to 31 and the
      // last gets bits 0 to 7. A body of 300 bytes, 0x12c, gives the header 00 00 01 2c.
      frame[i] = static_cast<std::uint8_t>(body.size() >> (8 * (3 - i)));
    }
    std::copy(body.begin(), body.end(), frame.begin() + proto::FRAME_HEADER_LEN);
    return frame;
  }

  // Waits for the connection to close, so it is for connections that are expected to end. A wait
  // that does not finish and a closed() that fails both come back as nullopt; only a real close
  // yields a reason.
  std::optional<transport::CloseReason> closed_reason(transport::Connection connection) {
    auto reason = run(io_, wait_closed(std::move(connection)));
    if (!reason || !*reason) {
      return std::nullopt;
    }
    return **reason;
  }

  // Sends the first two bytes of a request's header and waits for an answer.
  static asio::awaitable<void> exchange_partly(transport::Connection connection,
                                               std::optional<base::Result<AgentReply>>& out) {
    // `out` stays empty for as long as the agent neither answers nor ends the stream, and that
    // emptiness is what the caller tests. It is a reference held across suspensions, so the
    // caller's variable must outlive this coroutine.
    auto stream = co_await mesh::open_packed_stream(connection);
    if (!stream) {
      out = std::move(stream.error());
      co_return;
    }
    // Half of the four-byte length, so the agent cannot yet know how long the request is. The
    // array lives in the coroutine's frame and stays valid while the write is pending.
    const std::array<std::uint8_t, 2> start{0, 0};
    auto [code, count] = co_await asio::async_write(stream->send, asio::buffer(start),
                                                    asio::as_tuple(asio::use_awaitable));
    // Unlike exchange_on, this does not call finish, so the request is left open and the agent has
    // to wait for the rest. The write's own error code is looked at only here, after end_message
    // has been awaited.
    if (auto sent = co_await stream->send.end_message(); code || !sent) {
      out = base::Error("writing the start of the request");
      co_return;
    }
    out = co_await proto::receive_typed_message<AgentReply>(stream->recv);
  }

private:
  // Takes the connection and the frame by value: both then live in the coroutine's frame, and the
  // buffer handed to the write below points into `frame` until that write is done.
  static asio::awaitable<base::Result<AgentReply>> exchange_on(transport::Connection connection,
                                                               base::Bytes frame) {
    auto stream = co_await mesh::open_packed_stream(connection);
    if (!stream) {
      co_return std::move(stream.error());
    }
    // as_tuple hands a failed write back as a code instead of throwing it, so the caller gets it
    // as a Result like the other failures.
    auto [code, count] = co_await asio::async_write(stream->send, asio::buffer(frame),
                                                    asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::Error(code.message());
    }
    // The sending side is finished before the answer is awaited. A frame that is shorter than its
    // header says is therefore seen as ended and does not leave the agent expecting more.
    if (auto ended = co_await stream->send.finish(); !ended) {
      co_return std::move(ended.error());
    }
    co_return co_await proto::receive_typed_message<AgentReply>(stream->recv);
  }

  // Keeps its own copy of the connection in the coroutine's frame while closed() is pending.
  static asio::awaitable<base::Result<transport::CloseReason>>
  wait_closed(transport::Connection connection) {
    co_return co_await connection.closed();
  }
};

TEST_F(AgentAdmissionTest, TrustedPeersAreServedOnBothProtocolIdsAndEachAnswerIsAudited) {
  start_agent({device_key_.id()}, answering_services());
  auto reply = ask(AgentCommand{AgentCommand::Info{}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(std::get<proto::AgentInfo>(reply->value).hostname, "machine-0");

  auto plain = connect(proto::AGENT_PROTOCOL);
  ASSERT_TRUE(plain) << plain.error().chain_text();
  // The same agent answers a frame built by hand, with protocol version 4. The hostname carries
  // the index 13 of Logs, so the answer belongs to this request and not to the Info asked before.
  auto over_plain = exchange(*plain, request_frame({4, AgentCommand{AgentCommand::Logs{5}}}));
  ASSERT_TRUE(over_plain) << over_plain.error().chain_text();
  EXPECT_EQ(std::get<proto::AgentInfo>(over_plain->value).hostname, "machine-13");

  const auto execs = audit_events<proto::AuditEvent::Exec>();
  // One Exec event for each of the two answers, in the order they were asked. The argv is a
  // readable form of the command: the 5 given to Logs does not appear in it.
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].argv, (std::vector<std::string>{"quorvel", "info"}));
  EXPECT_EQ(execs[0].outcome, proto::Outcome{});
  EXPECT_EQ(execs[1].argv, (std::vector<std::string>{"quorvel", "logs"}));
  EXPECT_TRUE(audit_events<proto::AuditEvent::Rejected>().empty());
}

TEST_F(AgentAdmissionTest, APeerWithoutRightsIsRefusedWithoutTakingASlot) {
  // An empty trust list, so the device that asks holds no right at all.
  start_agent({});
  auto reply = ask(AgentCommand{AgentCommand::Info{}});
  ASSERT_FALSE(reply);
  // Checks the mesh's own test for this close against literal values, 403 and "unauthorized", so a
  // change to either on one side shows up here. It does not look at the reply; the next check does
  // that.
  EXPECT_TRUE(mesh::is_unauthorized_close(
      transport::CloseReason{transport::CloseReason::Kind::ByPeer, 403, "unauthorized"}));
  EXPECT_NE(reply.error().chain_text().find("unauthorized"), std::string::npos)
      << reply.error().chain_text();
  const auto records = audit_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::AuditEvent::Rejected>(records[0].event.value));
  EXPECT_EQ(records[0].peer, device_key_.id());
  // The count is back at or still at zero once the refusal has reached the client, so refused
  // devices cannot use up the table.
  EXPECT_EQ(agent_.connections->total(), 0u);
}

TEST_F(AgentAdmissionTest, RefusalsBeyondTheFirstOfAWindowAreCountedAndReportedAtItsEnd) {
  start_agent({});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ask(AgentCommand{AgentCommand::Info{}}));
  }
  // Three refusals, one record: the first is written at once and the other two are only counted
  // until the window ends.
  EXPECT_EQ(audit_events<proto::AuditEvent::Rejected>().size(), 1U);
  EXPECT_TRUE(audit_events<proto::AuditEvent::RejectedMore>().empty());

  ASSERT_TRUE(run_until([&] { return !audit_events<proto::AuditEvent::RejectedMore>().empty(); },
                        std::chrono::seconds(60)));
  const auto more = audit_events<proto::AuditEvent::RejectedMore>();
  ASSERT_EQ(more.size(), 1U);
  // The count leaves out the refusal already recorded, 3 - 1 = 2. Both came from the same device,
  // hence one device below.
  EXPECT_EQ(more[0].connections, 2U);
  EXPECT_EQ(more[0].devices, 1U);
  // The window is over: the next refusal is recorded one by one again.
  EXPECT_FALSE(ask(AgentCommand{AgentCommand::Info{}}));
  EXPECT_EQ(audit_events<proto::AuditEvent::Rejected>().size(), 2U);
}

TEST_F(AgentAdmissionTest, ConnectionsBeyondThePeersOrTheMachinesLimitGet429) {
  start_agent({device_key_.id()}, answering_services());
  struct Case {
    std::string name;
    std::uint32_t own;
    std::uint32_t others;
  };
  // Each case fills one limit exactly, so the connection made by ask is the first one over it. In
  // the second case the device holds only 10 slots and the machine's total, 10 + (MAX_CONNECTIONS
  // - 10), is what refuses it.
  for (const Case& c : std::vector<Case>{{"one over the peer's share", MAX_CONNECTIONS_PER_PEER, 0},
                                         {"the machine's 257th", 10, MAX_CONNECTIONS - 10}}) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the slots are given back at the end of each case. The next
    // case, and the request after the loop, start from an empty table.
    std::vector<AgentConnectionSlot> held;
    for (std::uint32_t i = 0; i < c.own; ++i) {
      held.push_back(*take_agent_connection_slot(agent_.connections, device_key_.id()));
    }
    for (std::uint32_t i = 0; i < c.others; ++i) {
      crypto::EndpointId::Array other{};
      // Spreads the slots over seven other devices, first bytes 1 to 7, so that none of them meets
      // its own limit before the table is full. An empty result here would be dereferenced.
      other[0] = static_cast<std::uint8_t>(1 + i % 7);
      held.push_back(*take_agent_connection_slot(agent_.connections, crypto::EndpointId(other)));
    }
    auto reply = ask(AgentCommand{AgentCommand::Info{}});
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().chain_text().find("too many connections"), std::string::npos)
        << reply.error().chain_text();
  }
  // A full table is not a lack of rights, so these refusals leave no Rejected record.
  EXPECT_TRUE(audit_events<proto::AuditEvent::Rejected>().empty());
  // Slots given back: served again.
  EXPECT_TRUE(ask(AgentCommand{AgentCommand::Info{}}));
}

TEST_F(AgentAdmissionTest, DevicesHoldingAllTheyMayStillLeaveAnotherDeviceIn) {
  start_agent({device_key_.id()}, answering_services());
  auto other = [](std::uint8_t n) {
    crypto::EndpointId::Array bytes{};
    bytes[0] = n;
    return crypto::EndpointId(bytes);
  };
  // Three devices each take every connection they can get.
  std::vector<AgentConnectionSlot> held;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    // MAX_CONNECTIONS only bounds the loop; it normally ends at the first slot that is refused.
    for (std::uint32_t i = 0; i < MAX_CONNECTIONS; ++i) {
      auto slot = take_agent_connection_slot(agent_.connections, other(n));
      if (!slot) {
        break;
      }
      held.push_back(std::move(*slot));
    }
  }
  auto reply = ask(AgentCommand{AgentCommand::Info{}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  // Waits until the device's own connection has let go of its slot. Otherwise the next request
  // would not come from a device holding none, and the total checked below would include it.
  ASSERT_TRUE(run_until([&] { return agent_.connections->open_of(device_key_.id()) == 0; }));

  // A fourth fills the table; a device holding none still gets in, by one of theirs.
  auto given_up = std::make_shared<std::vector<std::uint8_t>>();
  for (std::uint32_t i = 0; i < MAX_CONNECTIONS; ++i) {
    // Only the fourth device's slots carry a callback for being given up. It holds the vector
    // through a shared pointer, because `held` is declared earlier and so is destroyed after the
    // local `given_up`.
    auto slot = take_agent_connection_slot(agent_.connections, other(4),
                                           [given_up] { given_up->push_back(4); });
    if (!slot) {
      break;
    }
    held.push_back(std::move(*slot));
  }
  // Confirms the table is really full; with a free place left, the next request would get in
  // without anyone giving up a slot.
  ASSERT_EQ(agent_.connections->total(), MAX_CONNECTIONS);
  reply = ask(AgentCommand{AgentCommand::Info{}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  // Exactly one slot was given up, and it was the fourth device's. Had one of the first three lost
  // a slot instead, the vector would be empty, since theirs were taken without a callback.
  EXPECT_EQ(*given_up, std::vector<std::uint8_t>{4});
}

TEST_F(AgentAdmissionTest, LosingEveryRightClosesTheConnectionLosingSomeDoesNot) {
  start_agent({}, answering_services());
  // The device's rights come from trust control alone here, as start_agent got an empty list.
  // Taking them away there later leaves it with nothing.
  agent_.trust->set_trust_control(
      {{device_key_.id(), bits_of({Permission::Read, Permission::Exec})}});
  auto connection = connect(proto::AGENT_PACKED_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  const auto info = request_frame({4, AgentCommand{AgentCommand::Info{}}});
  ASSERT_TRUE(exchange(*connection, info));

  // Exec is gone but Read remains, so the connection opened under the wider grant must go on
  // answering.
  agent_.trust->set_trust_control({{device_key_.id(), bits_of({Permission::Read})}});
  auto still = exchange(*connection, info);
  ASSERT_TRUE(still) << still.error().chain_text();

  agent_.trust->set_trust_control({});
  // The same connection, idle now, has to be closed by the change of rights itself; no further
  // request is sent to provoke it.
  auto reason = closed_reason(*connection);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, proto::CLOSE_UNAUTHORIZED.code);
  EXPECT_EQ(reason->reason, proto::CLOSE_UNAUTHORIZED.reason);
}

// What the request stream answers before any command runs.
TEST_F(AgentAdmissionTest, AStreamsTaskReadsItsRequestUnderOneLabelAndServesItUnderItsCommands) {
  LabelNotingClock noting(clock_);
  // Set before start_agent, so that the agent is started on the noting clock while the test still
  // moves the manual clock beneath it.
  agent_clock_ = &noting;
  std::vector<std::optional<std::string>> serving_labels;
  AgentServices services = answering_services();
  services.answer_request =
      [&serving_labels](const Agent&, crypto::EndpointId, OneAnswerRequest,
                        std::optional<std::string>) -> asio::awaitable<AgentReply> {
    // Read inside the coroutine's body, so it is the label in force while the request is being
    // served.
    serving_labels.push_back(base::task_label());
    co_return AgentReply{proto::AgentInfo{}};
  };
  start_agent({device_key_.id()}, std::move(services));

  using C = AgentCommand;
  ASSERT_TRUE(ask(C{C::Info{}}));
  ASSERT_TRUE(ask(C{C::AsAccount{"svc", proto::Boxed<C>(C{C::Exec{{"id"}, {}, 0, 0}})}}));
  ASSERT_TRUE(ask(C{C::KeepAwake{}}));

  // Each stream set its request's deadline while it read; the connections' own tasks carry
  // no label.
  const std::vector<std::optional<std::string>> timers = noting.labels();
  // Three requests, one stream each, so three deadlines set under the reading label. An empty
  // optional in the next check stands for a timer set by a task without a label.
  EXPECT_EQ(std::ranges::count(timers, std::optional<std::string>("reading a request")), 3);
  EXPECT_NE(std::ranges::find(timers, std::optional<std::string>()), timers.end());
  // The middle request was an AsAccount around an Exec, and its label is "exec": the command
  // inside names the task, not the wrapper.
  EXPECT_EQ(serving_labels,
            (std::vector<std::optional<std::string>>{"info", "exec", "keep awake"}));
}

TEST_F(AgentAdmissionTest, RequestsAreRefusedForVersionWrapperAndPermission) {
  start_agent({}, answering_services());
  // Exec and Shell are the rights left out, and the refusals for permission below name one of
  // these two.
  agent_.trust->set_trust_control(
      {{device_key_.id(), bits_of({Permission::Screen, Permission::Read, Permission::Write})}});
  auto connection = connect(proto::AGENT_PACKED_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();

  using C = AgentCommand;
  struct Case {
    std::string name;
    proto::AgentRequest request;
    // An `Error` answer's code and text; none when the command's answer comes.
    std::optional<proto::ErrorBody> refusal;
  };
  // The order matters: the audit checks at the end expect the Exec refusal first and the KeepAwake
  // one last. The two KeepAwake cases differ only in carrying a value, which turns a query that
  // needs no right into a setting that needs Exec.
  const std::vector<Case> cases = {
      {"old version",
       {3, C{C::Info{}}},
       proto::ErrorBody{AgentErrorCode::UnsupportedVersion, "agent speaks protocol 4, got 3"}},
      {"as account around stat",
       {4, C{C::AsAccount{"svc", proto::Boxed<C>(C{proto::StatRequest{"/"}})}}},
       proto::ErrorBody{AgentErrorCode::InvalidRequest,
                        "only commands, `qv run` and shells run as an account of the network"}},
      {"as account around exec needs exec",
       {4, C{C::AsAccount{"svc", proto::Boxed<C>(C{C::Exec{{"id"}, {}, 0, 0}})}}},
       proto::ErrorBody{AgentErrorCode::Forbidden,
                        "the network's access rules do not give this device the exec permission "
                        "on this machine"}},
      {"admin needs shell besides",
       {4, C{C::Admin{"pw", proto::AdminFileRequest{proto::ListRequest{"/"}}}}},
       proto::ErrorBody{AgentErrorCode::Forbidden,
                        "the network's access rules do not give this device the shell permission "
                        "on this machine"}},
      {"keep awake query needs nothing", {4, C{C::KeepAwake{}}}, std::nullopt},
      {"keep awake setting needs exec",
       {4, C{C::KeepAwake{true}}},
       proto::ErrorBody{AgentErrorCode::Forbidden,
                        "the network's access rules do not give this device the exec permission "
                        "on this machine"}},
      {"list with read", {4, C{proto::ListRequest{"/tmp"}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange(*connection, request_frame(c.request));
    ASSERT_TRUE(reply) << reply.error().chain_text();
    if (c.refusal) {
      // Compares the whole answer, so the wording of each refusal is fixed here as well as its
      // code. The connection is shared by the cases, so each refusal must also leave it usable for
      // the next.
      EXPECT_EQ(*reply, AgentReply{*c.refusal});
    } else {
      // answering_services replies to everything with Info, so an Info here means the request
      // passed the checks and reached the service.
      EXPECT_TRUE(std::holds_alternative<proto::AgentInfo>(reply->value));
    }
  }
  // Refusals for a permission are recorded, the first at once and the rest of its minute with
  // a count when the minute ends; none for the version or the wrapper.
  clock_.advance(REFUSAL_WINDOW);
  // Must follow the clock's advance: only once the window has passed is the held-back record due.
  audit_->append_due_refusals();
  const auto denied = audit_events<proto::AuditEvent::Denied>();
  // Three cases were refused for a permission: exec, admin and the keep awake setting. The first
  // has its own record; the second record names the latest refusal and gives a count, so the admin
  // request, which lacked Shell, gets no record by name.
  ASSERT_EQ(denied.size(), 2u);
  EXPECT_EQ(denied[0].needed, Permission::Exec);
  EXPECT_EQ(denied[0].request, "exec id");
  EXPECT_EQ(denied[1].needed, Permission::Exec);
  EXPECT_EQ(denied[1].request, "quorvel awake on (and 2 more in the minute before)");
}

TEST_F(AgentAdmissionTest, ADeniedRequestIsRecordedWithItsDescriptionCut) {
  start_agent({}, answering_services());
  // Screen alone is enough to be admitted but not to list, so the request gets a Forbidden answer
  // on its stream and the connection is not refused.
  agent_.trust->set_trust_control({{device_key_.id(), bits_of({Permission::Screen})}});
  // One slash and 600 letters make 601 bytes; with "list " in front the description is 606 bytes,
  // the number the cut text must mention.
  const std::string long_path = "/" + std::string(600, 'p');
  auto reply = ask(AgentCommand{proto::ListRequest{long_path}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(std::get<proto::ErrorBody>(reply->value).code, AgentErrorCode::Forbidden);
  const auto denied = audit_events<proto::AuditEvent::Denied>();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].needed, Permission::Read);
  EXPECT_EQ(denied[0].request, clamp_audit_text("list " + long_path, DENIED_REQUEST_TEXT_LIMIT));
  // The line above builds its expected text with the same clamping function, so this one checks
  // separately that a cut took place and that the original length is stated.
  EXPECT_NE(denied[0].request.find(" [cut; 606 bytes, blake3 "), std::string::npos);
}

TEST_F(AgentAdmissionTest, AnOversizedOrMissingRequestEndsTheStreamWithOneWarningAndNoAnswer) {
  transport::testing::CapturedLog log("error,quorveld=warn");
  const std::string failed_line = "WARN quorveld: stream failed: ";
  // Reads the log afresh at each call, so its size can be polled while the agent is still writing.
  auto failures = [&log, &failed_line] {
    return log.lines_with(failed_line);
  };
  start_agent({device_key_.id()}, answering_services());
  auto connection = connect(proto::AGENT_PACKED_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  // 5,000,000 bytes announced; nothing of the body is needed to refuse it.
  auto oversized = exchange(*connection, base::Bytes{0x00, 0x4c, 0x4b, 0x40});
  ASSERT_FALSE(oversized);
  // The warning comes from the agent's own task and may be written after the client has seen the
  // stream end, so it is waited for before it is counted.
  ASSERT_TRUE(run_until([&] { return !failures().empty(); })) << oversized.error().chain_text();
  const std::vector<std::string> first = failures();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(" peer=" + device_key_.id().to_string()), std::string::npos) << first[0];

  // A stream whose request never comes whole ends once its 30 seconds have passed.
  const std::size_t waits = clock_.pending_waits();
  std::optional<base::Result<AgentReply>> silent;
  // Spawned and not run to its end, because the test has to move the clock while the stream is
  // waiting. `silent` is written by that coroutine.
  transport::testing::spawn(io_.get_executor(), exchange_partly(*connection, silent));
  ASSERT_TRUE(run_until([&] { return clock_.pending_waits() > waits; }));
  EXPECT_FALSE(silent);
  // Stops one millisecond short of the deadline and then lets pending work run, so a stream that
  // ends too early would be caught by the check that follows.
  clock_.advance(REQUEST_DEADLINE - std::chrono::milliseconds(1));
  transport::testing::drain(io_, std::chrono::milliseconds(100));
  EXPECT_FALSE(silent);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until([&] { return silent.has_value(); }));
  // The optional is filled by now; this looks at the Result inside it, which must be an error and
  // not an answer.
  EXPECT_FALSE(*silent);
  ASSERT_TRUE(run_until([&] { return failures().size() == 2; }));
  // The connection goes on, and a stream that is served logs nothing.
  EXPECT_TRUE(exchange(*connection, request_frame({4, AgentCommand{AgentCommand::Info{}}})));
  transport::testing::drain(io_, std::chrono::milliseconds(100));
  // Counted after the drain, so that a late warning from the served stream would have had time to
  // appear. The two lines are the oversized request and the one that timed out.
  EXPECT_EQ(failures().size(), 2u);
}

// Makes the agent's rules record `digest` as the device's post-quantum key, in a network of
// the agent's own.
void record_device_key(const mesh::DeviceKey& agent_key, const crypto::EndpointId& device,
                       const proto::Bytes32& digest, boost::asio::thread_pool& pool) {
  // A random control id gives each call a network of its own, apart from rules that other tests
  // may have opened.
  crypto::EndpointId::Array control{};
  crypto::random_bytes(control);
  auto keeper = mesh::open_rules_keeper(agent_key.id(), crypto::EndpointId(control), pool);
  auto known = std::make_shared<mesh::Known>();
  // Filled in before it is handed over: change_state only swaps the pointer, so the agent does not
  // see a half-built document.
  known->document.pq = mesh::PostQuantum{{{device, digest}}, std::nullopt, false};
  keeper->change_state([&](mesh::KeeperState& state) { state.known = known; });
}

TEST_F(AgentAdmissionTest, ADeviceProvingAnotherKeyThanItsRulesRecordIsClosedWith4033) {
  start_agent({device_key_.id()}, answering_services());
  const mesh::DeviceKey stranger = *mesh::DeviceKey::generate();
  // Called with the agent already running but before the device connects. The digest belongs to a
  // key derived from the stranger, while ask goes on proving with the device's own.
  record_device_key(agent_key_, device_key_.id(),
                    mesh::pq_key_digest(mesh::derive_device_pq_key(stranger)->public_key()), pool_);
  auto reply = ask(AgentCommand{AgentCommand::Info{}});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().chain_text().find("no post-quantum proof"), std::string::npos)
      << reply.error().chain_text();
  const auto rejected = audit_events<proto::AuditEvent::Rejected>();
  // Being on the trust list is not enough: the failed proof is recorded as a rejection, no slot
  // stays taken and no command is audited.
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(agent_.connections->total(), 0u);
  EXPECT_TRUE(audit_events<proto::AuditEvent::Exec>().empty());
}

} // namespace
} // namespace quorvel::agent
