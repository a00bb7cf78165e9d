/*
 * Sends HTTPS protocol messages to a running control service and checks the replies. Each test
 * runs a coroutine that creates endpoints, gives them their place in the network and then sends
 * encoded requests, with a fresh connection for each. What one request stores is seen by later
 * ones, so the order of requests inside a test is part of what it checks. One test follows an ask
 * to an admin and the certificates back, one walks a table of refusals, and one sends bytes that
 * are no request.
 */
#include "quorvel/control/https/https_server.h"

#include "../control_service_fixture.h"

#include "quorvel/control/server/device_checks.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/https_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control::testing {
namespace {

using proto::HttpsReply;
using proto::HttpsRequest;

// The signature is 64 fixed bytes, not computed from the ask. The tests treat it as data that has
// to come back unchanged. Asks for the same machine and wants differ only in time_ms, which is
// what a later Give names.
proto::SignedAsk ask_of(const crypto::EndpointId& machine, std::vector<proto::Want> wants,
                        std::uint64_t time_ms = 1000) {
  proto::Ask ask;
  ask.network[0] = 7;
  ask.machine = machine;
  ask.wants = std::move(wants);
  ask.time_ms = time_ms;
  return {std::move(ask), std::vector<std::uint8_t>(64, 1)};
}

// The key is three arbitrary bytes, enough to not be empty; the "no key" case clears them.
proto::Want want(std::vector<std::string> names) {
  return {std::move(names), {1, 2, 3}};
}

// Adds the request and reply helpers to the service fixture. A connection, exchange or decoding
// that fails is recorded as a test failure and comes back as nullopt, so a test need only check
// the optional.
class HttpsServerTest : public ControlServiceFixture {
protected:
  // The answer to one request on a fresh connection of the HTTPS protocol.
  boost::asio::awaitable<std::optional<HttpsReply>> request(transport::Endpoint& from,
                                                            HttpsRequest request) {
    auto connection = co_await connect(from, proto::HTTPS_PROTOCOL);
    // The streamed part runs only when the expectation fails, so error() is read only when there
    // is an error.
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return std::nullopt;
    }
    // The fixture keeps its own handle, so one remains after this coroutine has ended.
    connections_.push_back(*connection);
    base::Bytes body = proto::encode(request).value();
    auto answer = co_await exchange(*connection, std::move(body));
    EXPECT_TRUE(answer) << answer.error().chain_text();
    if (!answer) {
      co_return std::nullopt;
    }
    auto reply = proto::decode<HttpsReply>(*answer);
    EXPECT_TRUE(reply);
    co_return reply ? std::optional<HttpsReply>(std::move(*reply)) : std::nullopt;
  }

  // Any other reply, or none, gives a fixed text. A comparison with an expected refusal then fails
  // with a readable message, where std::get on the wrong alternative would throw.
  static std::string refusal_text(const std::optional<HttpsReply>& reply) {
    if (!reply || !std::holds_alternative<HttpsReply::Refused>(reply->value)) {
      return "(no refusal)";
    }
    return std::get<HttpsReply::Refused>(reply->value).error.message;
  }

  // The role is changed on the device that enrol has just added, so the enrolment has to come
  // first.
  void enrol_admin(const transport::Endpoint& client, const std::string& name) {
    enrol(client, name, "client");
    set(client.id(), "role = 'admin'");
  }
};

// Follows one machine's ask through listing, a late answer and collection, then does the same for
// a report of what the machine serves.
TEST_F(HttpsServerTest, AMachinesAskReachesAdminsAndWhatTheyGiveReachesTheMachine) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint machine = co_await client();
    transport::Endpoint admin = co_await client();
    enrol(machine, "nas");
    enrol_admin(admin, "laptop");
    const proto::SignedAsk ask = ask_of(machine.id(), {want({"nas.office.quorvel"})}, 1000);

    HttpsRequest request1{HttpsRequest::Ask{ask}};
    auto asked = co_await request(machine, std::move(request1));
    EXPECT_TRUE(asked && std::holds_alternative<HttpsReply::Done>(asked->value))
        << refusal_text(asked);
    HttpsRequest request2{HttpsRequest::Mine{}};
    auto none = co_await request(machine, std::move(request2));
    // The ASSERT macros leave with a plain return, which a coroutine may not contain. Checks that
    // must stop the test are therefore written out with ADD_FAILURE and co_return.
    if (!(none)) {
      ADD_FAILURE() << "none";
      co_return;
    }
    // An ask that is still open is no error for the machine: it gets an empty Mine, not a refusal.
    EXPECT_EQ(*none, (HttpsReply{HttpsReply::Mine{}}));

    HttpsRequest request3{HttpsRequest::List{}};
    auto listed = co_await request(admin, std::move(request3));
    if (!(listed && std::holds_alternative<HttpsReply::List>(listed->value))) {
      ADD_FAILURE() << "listed && std::holds_alternative<HttpsReply::List>(listed->value)";
      co_return;
    }
    const auto& entries = std::get<HttpsReply::List>(listed->value).entries;
    EXPECT_EQ(entries.size(), 1u);
    // EXPECT_EQ does not stop the test, so this guard keeps entries[0] from being read in an empty
    // list.
    if (entries.size() != 1u) {
      co_return;
    }
    EXPECT_EQ(entries[0].machine, machine.id());
    // Compares the whole signed ask, signature included, so the admin sees just what the machine
    // sent.
    EXPECT_EQ(entries[0].ask, ask);

    // A newer ask that came meanwhile stays when the older one is answered.
    const proto::SignedAsk newer = ask_of(machine.id(), {want({"nas.office.quorvel"})}, 2000);
    // This reply is dropped; the admin's last List shows whether the ask was taken.
    HttpsRequest request4{HttpsRequest::Ask{newer}};
    (void)co_await request(machine, std::move(request4));
    const std::vector<std::vector<std::uint8_t>> certs{{9, 9, 9}};
    // Names the ask of time 1000 while the open one has time 2000. The certificates are still
    // accepted, but they must not close the newer ask.
    HttpsRequest request5{HttpsRequest::Give{machine.id(), 1000, certs}};
    auto given = co_await request(admin, std::move(request5));
    EXPECT_TRUE(given && std::holds_alternative<HttpsReply::Done>(given->value))
        << refusal_text(given);
    HttpsRequest request6{HttpsRequest::Mine{}};
    auto mine = co_await request(machine, std::move(request6));
    if (!(mine)) {
      ADD_FAILURE() << "mine";
      co_return;
    }
    EXPECT_EQ(*mine, (HttpsReply{HttpsReply::Mine{certs}}));
    HttpsRequest request7{HttpsRequest::List{}};
    auto after = co_await request(admin, std::move(request7));
    if (!(after && std::holds_alternative<HttpsReply::List>(after->value))) {
      ADD_FAILURE() << "after && std::holds_alternative<HttpsReply::List>(after->value)";
      co_return;
    }
    // Had the late certificates closed the ask of time 2000, it would be missing here. at() throws
    // on an empty list instead of reading past its end.
    EXPECT_EQ(std::get<HttpsReply::List>(after->value).entries.at(0).ask, newer);

    proto::Serving serving;
    serving.admins = true;
    serving.fronts.push_back({{std::nullopt, "3100", std::nullopt}, false, std::nullopt});
    HttpsRequest request8{HttpsRequest::Serving{serving}};
    auto reported = co_await request(machine, std::move(request8));
    EXPECT_TRUE(reported && std::holds_alternative<HttpsReply::Done>(reported->value))
        << refusal_text(reported);
    // The Serving request carries one machine's report, while the Serving reply to AllServing
    // holds a list of machines, each with its report.
    HttpsRequest request9{HttpsRequest::AllServing{}};
    auto all = co_await request(admin, std::move(request9));
    if (!(all && std::holds_alternative<HttpsReply::Serving>(all->value))) {
      ADD_FAILURE() << "all && std::holds_alternative<HttpsReply::Serving>(all->value)";
      co_return;
    }
    const auto& machines = std::get<HttpsReply::Serving>(all->value).machines;
    EXPECT_EQ(machines.size(), 1u);
    if (machines.size() != 1u) {
      co_return;
    }
    EXPECT_EQ(machines[0].machine, machine.id());
    EXPECT_EQ(machines[0].serving, serving);
  });
}

// Each case breaks one rule and expects its exact refusal text. No case may leave an ask behind,
// which the List at the end checks.
TEST_F(HttpsServerTest, RefusesWhoMayNotAndWhatCannotBe) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint machine = co_await client();
    transport::Endpoint other = co_await client();
    transport::Endpoint person = co_await client();
    transport::Endpoint admin = co_await client();
    transport::Endpoint stranger = co_await client();
    enrol(machine, "nas");
    enrol(person, "phone", "client");
    enrol_admin(admin, "laptop");
    // This device exists and is marked approved, but in HOME. Giving it certificates is thus
    // refused because of its network, not because the device is unknown.
    add_device(other.id(), HOME, "home-nas");
    set(other.id(), "approved = 1");

    // One name more than the 32 that the refusal text allows.
    std::vector<std::string> many_names(33, "x.office.quorvel");
    proto::Want no_key = want({"nas.office.quorvel"});
    no_key.key.clear();
    proto::Serving crowded;
    crowded.fronts.resize(33, {{std::nullopt, "3100", std::nullopt}, false, std::nullopt});
    proto::Serving wordy;
    wordy.problem = std::string(1025, 'p');
    proto::Serving bad_name;
    bad_name.fronts.push_back({{"Bad_Name", "3100", std::nullopt}, false, std::nullopt});

    struct Case {
      std::string name;
      // Points at an endpoint local to the coroutine, which outlives the table.
      transport::Endpoint* from;
      HttpsRequest request;
      std::string want;
    };
    // Sizes sit just past a limit where the texts show one: no wants falls below the minimum of 1,
    // and 17 certificates are one more than the 16 a machine may ask for.
    const std::vector<Case> cases = {
        {"a person's device asks",
         &person,
         {HttpsRequest::Ask{ask_of(person.id(), {want({"a.office.quorvel"})})}},
         "only machines get certificates"},
        {"a machine asks for another",
         &machine,
         {HttpsRequest::Ask{ask_of(other.id(), {want({"a.office.quorvel"})})}},
         "a machine asks for itself"},
        {"no wants",
         &machine,
         {HttpsRequest::Ask{ask_of(machine.id(), {})}},
         "a machine asks for between 1 and 16 certificates"},
        {"33 names",
         &machine,
         {HttpsRequest::Ask{ask_of(machine.id(), {want(many_names)})}},
         "a certificate has between 1 and 32 names"},
        {"no key",
         &machine,
         {HttpsRequest::Ask{ask_of(machine.id(), {no_key})}},
         "a key in the ask cannot be right"},
        {"a member lists", &person, {HttpsRequest::List{}}, std::string(proto::ONLY_ADMIN_DEVICES)},
        {"a machine lists",
         &machine,
         {HttpsRequest::AllServing{}},
         std::string(proto::ONLY_ADMIN_DEVICES)},
        {"17 certificates",
         &admin,
         {HttpsRequest::Give{machine.id(), 0, std::vector<std::vector<std::uint8_t>>(17, {1})}},
         "these cannot be a machine's certificates"},
        {"an empty certificate",
         &admin,
         {HttpsRequest::Give{machine.id(), 0, std::vector<std::vector<std::uint8_t>>{{}}}},
         "these cannot be a machine's certificates"},
        {"a machine of another network",
         &admin,
         {HttpsRequest::Give{other.id(), 0, {}}},
         "no such machine in this network"},
        {"a person's device as the machine",
         &admin,
         {HttpsRequest::Give{person.id(), 0, {}}},
         "no such machine in this network"},
        {"a person's device serves",
         &person,
         {HttpsRequest::Serving{{}}},
         "only machines serve over HTTPS"},
        {"33 fronts",
         &machine,
         {HttpsRequest::Serving{crowded}},
         "a machine serves too many things"},
        {"a long problem",
         &machine,
         {HttpsRequest::Serving{wordy}},
         "a problem is described at too much length"},
        {"a front's bad name",
         &machine,
         {HttpsRequest::Serving{bad_name}},
         "Bad_Name is not a name"},
        {"a stranger", &stranger, {HttpsRequest::Mine{}}, std::string(NOT_ENROLLED_TEXT)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The table is const, so the request is copied before it is moved into the call.
      HttpsRequest sent = c.request;
      auto reply = co_await request(*c.from, std::move(sent));
      // A request that was wrongly accepted shows up as "(no refusal)" against the expected text.
      EXPECT_EQ(refusal_text(reply), c.want);
    }
    HttpsRequest request10{HttpsRequest::List{}};
    auto listed = co_await request(admin, std::move(request10));
    if (!(listed && std::holds_alternative<HttpsReply::List>(listed->value))) {
      ADD_FAILURE() << "listed && std::holds_alternative<HttpsReply::List>(listed->value)";
      co_return;
    }
    EXPECT_TRUE(std::get<HttpsReply::List>(listed->value).entries.empty());
  });
}

// The machine is enrolled, so the refusal comes from the bytes and not from who sent them.
TEST_F(HttpsServerTest, ARequestThatDoesNotDecodeIsRefusedAsFromAnotherVersion) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint machine = co_await client();
    enrol(machine, "nas");
    auto connection = co_await connect(machine, proto::HTTPS_PROTOCOL);
    if (!(connection)) {
      ADD_FAILURE() << "connection";
      co_return;
    }
    connections_.push_back(*connection);
    // The request helper can only send what encodes properly, so this test connects and exchanges
    // by hand.
    base::Bytes unreadable{9};
    auto answer = co_await exchange(*connection, std::move(unreadable));
    if (!(answer)) {
      ADD_FAILURE() << "answer";
      co_return;
    }
    auto reply = proto::decode<HttpsReply>(*answer);
    if (!(reply && std::holds_alternative<HttpsReply::Refused>(reply->value))) {
      ADD_FAILURE() << "reply && std::holds_alternative<HttpsReply::Refused>(reply->value)";
      co_return;
    }
    // The refusal itself must still decode, and its code, not its wording, tells the client what
    // is wrong.
    EXPECT_EQ(std::get<HttpsReply::Refused>(reply->value).error.code,
              proto::ControlErrorCode::UnsupportedVersion);
  });
}

} // namespace
} // namespace quorvel::control::testing
