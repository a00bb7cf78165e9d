/*
 * Drives the signed-rules service through real loopback connections and checks its answers, its
 * limits and the closing of its connections. Tests prepare rows and usually a stored chain of
 * rules, then send one encoded request per connection and inspect the decoded reply. Waits run on
 * the test's clock, which is moved by hand once the server is known to be waiting. Database rows
 * are often changed after the chain is stored, so the order of set-up matters. The last test calls
 * the rules-admin decision directly, without a server.
 */
#include "quorvel/control/trust/trust_service.h"

#include "trust_service_fixture.h"

#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/trust/rules_state.h"
#include "quorvel/control/trust/trust_access.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using proto::ControlError;
using proto::ControlErrorCode;
using proto::TrustReply;
using proto::TrustRequest;
using testing::admin_keys;
using testing::closed_with;
using testing::eventually;
using testing::EXPIRED;
using testing::NOT_ENROLLED;
using testing::numbers_from;
using testing::numbers_of;
using testing::OFFICE;
using testing::refusal_of;
using testing::seeded_key;
using testing::settle;
using testing::SignedTrustServiceTest;
using testing::state_of;
using testing::T0;
using testing::TrustServiceTest;

// An Offer whose request frame is a little over `size` bytes.
TrustRequest offer_of_size(std::size_t size) {
  TrustRequest::Offer offer;
  // The document alone takes `size` bytes and the encoding adds more. So a size of
  // SMALL_TRUST_REQUEST ends just over that limit, while SMALL_TRUST_REQUEST - 64 leaves 64 bytes
  // for the rest of the frame.
  offer.versions.document.assign(size, 0x5a);
  return TrustRequest{std::move(offer)};
}

// Getting this refusal also proves that the offer was read and decoded. The size tests rely on
// that to tell an accepted frame from one that gets no answer.
const ControlError OFFER_REFUSED{ControlErrorCode::Invalid,
                                 std::string(proto::ONLY_DEVICES_OFFER_RULES)};

TEST_F(TrustServiceTest, AStrangerIsNotEnrolledWhateverItAsks) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    // Three requests, each sent on a connection of its own that the fixture keeps open, which is
    // why three slots are counted at the end.
    const TrustRequest requests[] = {TrustRequest{TrustRequest::Versions{}}, offer_of_size(10),
                                     TrustRequest{TrustRequest::Ticket{}}};
    for (const TrustRequest& request : requests) {
      // The names are looked up by the variant's index, so that table has to keep the order of the
      // request alternatives.
      SCOPED_TRACE(proto::TRUST_REQUEST_KINDS[request.value.index()]);
      std::optional<TrustReply> reply = co_await answer(stranger, request);
      EXPECT_EQ(refusal_of(reply), NOT_ENROLLED);
    }
    // Each connection took a stranger's slot.
    EXPECT_EQ(control_->limits().connections.count_of(stranger.id()), 3u);
  });
}

TEST_F(TrustServiceTest, AConnectionWithoutARequestIsClosedAfterThirtySeconds) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    // Only the connection is opened and no request is sent, so the server is left waiting for one.
    std::optional<transport::Connection> connection = co_await open(device);
    CO_ASSERT_TRUE(connection);
    // The server must have begun its wait before the clock moves. A wait started after the advance
    // would count from the later time and the checks below would fail.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    // Stops one second short, at 29 of the 30 seconds, and settles so that a connection closed too
    // early would show. The next second reaches the limit exactly.
    clock_.advance(TRUST_REQUEST_WAIT - std::chrono::seconds(1));
    co_await settle();
    EXPECT_FALSE(connection->close_reason());
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await connection->closed());
    EXPECT_TRUE(closed_with(*connection, IDLE_CODE, IDLE_REASON))
        << connection->close_reason()->to_string();
    // The slot is released on the server's side some time after the peer sees the close, so the
    // count is polled rather than read once.
    EXPECT_TRUE(co_await eventually(
        [&] { return control_->limits().connections.count_of(device.id()) == 0; }));
  });
}

TEST_F(TrustServiceTest, AConnectionAnswersOneRequestAndReadsNoSecondStream) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint device = co_await client();
    enrol(device, "box");
    std::optional<transport::Connection> connection = co_await open(device);
    CO_ASSERT_TRUE(connection);
    TrustRequest request{TrustRequest::Versions{}};
    // Encoded once and passed by copy both times. The second exchange sends the very bytes that
    // were answered before, so its failure comes from the connection and not from the request.
    base::Bytes body = proto::encode(request).value();
    base::Result<base::Bytes> first = co_await exchange(*connection, body);
    EXPECT_TRUE(first);
    // The answer given, the connection waits for the peer to take it and then ends.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    clock_.advance(TRUST_FINISH_WAIT);
    base::Result<base::Bytes> second = co_await exchange(*connection, body);
    EXPECT_FALSE(second);
    EXPECT_TRUE(co_await eventually(
        [&] { return control_->limits().connections.count_of(device.id()) == 0; }));
  });
}

TEST_F(TrustServiceTest, AnOfferIsRefusedSinceOnlyDevicesOfferRules) {
  enrol_admin();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    // Ten bytes of document keep the size limit out of play, and the device is an enrolled admin,
    // so the refusal is about offering rules at all.
    std::optional<TrustReply> reply = co_await answer(admin, offer_of_size(10));
    EXPECT_EQ(refusal_of(reply), OFFER_REFUSED);
  });
}

TEST_F(TrustServiceTest, RequestsBeyondTheLimitOfTheirSenderGetNoAnswer) {
  enrol_admin();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    transport::Endpoint member = co_await client();
    enrol(member, "box");
    transport::Endpoint admin = co_await client(admin_key());
    // `refusal` is what an answered request must be refused with. None means that no answer at all
    // may come back, not that the offer is accepted.
    struct Case {
      const char* name;
      transport::Endpoint* device;
      std::size_t size;
      std::optional<ControlError> refusal;
    };
    // Pairs on either side of the small limit show where it lies: 64 bytes less is answered, the
    // limit itself as document size is not. The admin's document is four times the limit and still
    // gets a reply.
    const Case cases[] = {
        {"a stranger within the small limit", &stranger, SMALL_TRUST_REQUEST - 64, NOT_ENROLLED},
        {"a stranger beyond it", &stranger, SMALL_TRUST_REQUEST, std::nullopt},
        {"a member of an unsigned network within it", &member, SMALL_TRUST_REQUEST - 64,
         OFFER_REFUSED},
        {"a member of an unsigned network beyond it", &member, SMALL_TRUST_REQUEST, std::nullopt},
        {"an admin device far beyond it", &admin, 4 * SMALL_TRUST_REQUEST, OFFER_REFUSED},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TrustRequest request = offer_of_size(c.size);
      std::optional<TrustReply> reply = co_await answer(*c.device, std::move(request));
      // refusal_of gives none both for a missing reply and for a reply that is no refusal, so the
      // presence of a reply is checked separately.
      EXPECT_EQ(reply.has_value(), c.refusal.has_value());
      EXPECT_EQ(refusal_of(reply), c.refusal);
    }
  });
}

TEST_F(TrustServiceTest, ADeviceThatProvedTheRecoveryCodeSendsLargeRequestsUntilItsEntryGoes) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint member = co_await client();
    enrol(member, "box");
    const ControlServer& control = *control_;
    // Any key counts, even in a network whose rules are not signed.
    auto note = [&] {
      // The noted key is unrelated to the network's devices; what counts is that the member has an
      // entry.
      control.store_jobs()->recovering.note(member.id(), testing::device_id(9));
    };
    // The list of recovering devices is changed on the store's strand, and awaiting the job makes
    // sure the entry is there before the large request is sent. The removal below follows the same
    // pattern.
    co_await base::run_blocking(control.store().strand, std::move(note));
    TrustRequest large = offer_of_size(4 * SMALL_TRUST_REQUEST);
    std::optional<TrustReply> reply = co_await answer(member, large);
    EXPECT_EQ(refusal_of(reply), OFFER_REFUSED);
    auto remove = [&] {
      control.store_jobs()->recovering.remove(member.id());
    };
    co_await base::run_blocking(control.store().strand, std::move(remove));
    // The same request from the same endpoint now gets no answer, so the larger allowance is
    // looked up for each request and does not outlast the entry.
    reply = co_await answer(member, large);
    EXPECT_FALSE(reply);
  });
}

TEST_F(TrustServiceTest, EveryDeviceOfAnUnsignedNetworkIsAnsweredUnsigned) {
  // An age limit is set so that age could matter, yet a network without signed rules must answer
  // Unsigned before access comes into it.
  exec(fmt::format("UPDATE networks SET max_device_age_secs = 60 WHERE id = '{}'", OFFICE));
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint machine = co_await client();
    enrol(machine, "box");
    transport::Endpoint waiting = co_await client();
    add_device(waiting.id(), OFFICE, "new-laptop", "client");
    transport::Endpoint expired = co_await client();
    enrol(expired, "old-laptop", "client");
    transport::Endpoint* const devices[] = {&machine, &waiting, &expired};
    // Each device asks once holding nothing and once claiming version 3. With no signed rules to
    // compare against, the claim must not turn the answer into Behind.
    const std::optional<std::uint64_t> afters[] = {std::nullopt, 3};
    for (transport::Endpoint* device : devices) {
      for (std::optional<std::uint64_t> after : afters) {
        std::optional<TrustReply> reply = co_await versions_after(*device, after);
        CO_ASSERT_TRUE(reply);
        EXPECT_TRUE(std::holds_alternative<TrustReply::Unsigned>(reply->value));
      }
    }
  });
}

TEST_F(SignedTrustServiceTest, AChainTooLongForOnePageComesInPagesOfAtMost5000Headers) {
  // A device holding version 1 lacks 6000 headers, from 2 to 6001. That fills one page of 5000,
  // numbers 2 to 5001, and leaves 1000 for the second.
  constexpr std::uint64_t NEWEST = 6001;
  must_store_chain(office_with_box(), NEWEST, T0);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    transport::Endpoint box = co_await client(box_key());

    // Holding nothing: the newest version with its document; the directory for its signer.
    std::optional<TrustReply> reply = co_await versions_after(admin, std::nullopt);
    // `state` points into `reply`, so it must be fetched again after each new answer is assigned.
    // The old pointer must not be used past that.
    const proto::TrustState* state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(numbers_of(*state), std::vector<std::uint64_t>{NEWEST});
    EXPECT_FALSE(state->more);
    EXPECT_EQ(state->document, current_->document_bytes);
    EXPECT_EQ(state->directory, current_->directory_bytes);
    EXPECT_TRUE(state->sealing);
    // The box gets the same document, but the directory stays empty because it is not the signer.
    reply = co_await versions_after(box, std::nullopt);
    state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(state->document, current_->document_bytes);
    EXPECT_TRUE(state->directory.empty());

    // Far behind: a first page of 5000 without the document, then the rest with it.
    reply = co_await versions_after(box, 1);
    state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(numbers_of(*state), numbers_from(2, 5001));
    EXPECT_TRUE(state->more);
    EXPECT_TRUE(state->document.empty());
    EXPECT_FALSE(state->sealing);
    // The last number of the first page is the next `after`, which is how a device walks through a
    // long chain.
    reply = co_await versions_after(box, 5001);
    state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(numbers_of(*state), numbers_from(5002, NEWEST));
    EXPECT_FALSE(state->more);
    EXPECT_EQ(state->document, current_->document_bytes);
    EXPECT_TRUE(state->sealing);

    // Holding the newest: its header alone, without document or seals.
    reply = co_await versions_after(box, NEWEST);
    state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(numbers_of(*state), std::vector<std::uint64_t>{NEWEST});
    EXPECT_TRUE(state->document.empty());
    EXPECT_TRUE(state->seals.empty());
    EXPECT_TRUE(state->sealing);

    // Holding more than the control plane: Behind.
    reply = co_await versions_after(box, NEWEST + 2);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, TrustReply(TrustReply::Behind{NEWEST}).value);
  });
}

TEST_F(SignedTrustServiceTest, ADeviceBelowTheOldestStoredVersionIsRefused) {
  must_store_chain(office_with_box(), 20, T0);
  // Leaves versions 11 to 20 in the store, a chain whose beginning is gone.
  exec("DELETE FROM trust_headers WHERE number <= 10");
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    // A device at 3 needs 4 next, which is no longer stored. Serving from 11 would leave a gap in
    // its chain, so it is refused.
    std::optional<TrustReply> reply = co_await versions_after(box, 3);
    EXPECT_EQ(refusal_of(reply),
              ControlError(ControlErrorCode::Internal, std::string(NO_VERSIONS_THAT_OLD)));
    // The exact boundary: a device at 10 needs 11 next, the oldest one left, so it is served in
    // full.
    reply = co_await versions_after(box, 10);
    const proto::TrustState* state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(numbers_of(*state), numbers_from(11, 20));
  });
}

TEST_F(SignedTrustServiceTest, SealsCountAgainstThePageBudget) {
  // Well below 5000, so the limit on headers cannot split this chain. A second page can only come
  // from the budget in bytes.
  constexpr std::uint64_t NEWEST = 900;
  must_store_chain(office_with_box(true), NEWEST, T0);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    // An explicit 0 asks for the chain from version 1 on, whereas holding nothing would bring just
    // the newest version.
    std::uint64_t after = 0;
    std::size_t pages = 0;
    for (bool more = true; more; ++pages) {
      std::optional<TrustReply> reply = co_await versions_after(box, after);
      const proto::TrustState* state = state_of(reply);
      CO_ASSERT_TRUE(state != nullptr);
      // An empty page must end the test here: front() and back() below need a header, and `after`
      // could not move on.
      CO_ASSERT_TRUE(!state->headers.empty());
      std::size_t bytes = 0;
      std::vector<std::uint64_t> sealed;
      for (const proto::SignedHeader& header : state->headers) {
        bytes += proto::encode(header).value().size();
      }
      for (const proto::Seal& seal : state->seals) {
        // Headers and seals are measured by their own encoded sizes and added up, the sum that
        // must stay within MAX_PAGE_BYTES.
        bytes += proto::encode(seal).value().size();
        sealed.push_back(seal.number);
      }
      EXPECT_LE(bytes, MAX_PAGE_BYTES);
      // Every version of the page with its seal, and no seal of another.
      EXPECT_EQ(sealed, numbers_of(*state));
      // Each page starts right after the last one ended, so no version is skipped or sent twice.
      EXPECT_EQ(state->headers.front().header.number, after + 1);
      after = state->headers.back().header.number;
      more = state->more;
      // The document comes with the last page alone: it is empty exactly while more pages follow.
      EXPECT_EQ(state->document.empty(), more);
    }
    EXPECT_EQ(after, NEWEST);
    // Without at least two pages the budget would never have been reached and the checks above
    // would prove little.
    EXPECT_GE(pages, 2u);
  });
}

TEST_F(SignedTrustServiceTest, AnExpiredSignerPassesOnlyWhileItAsksForRenewal) {
  must_store_chain(office_with_box(), 3, T0);
  exec(fmt::format("UPDATE networks SET max_device_age_secs = 60 WHERE id = '{}'", OFFICE));
  // Ada's laptop signed the rules but is past the age limit.
  set(admin_keys().id(), "created_ms = 1, renewed_ms = NULL");
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    std::optional<TrustReply> reply = co_await versions_after(admin, std::nullopt);
    EXPECT_EQ(refusal_of(reply), EXPIRED);
    set(admin_keys().id(), "again_ms = 5");
    // The creation and renewal times are still the old ones, so the request for renewal is the
    // only thing that changed between refusal and answer.
    reply = co_await versions_after(admin, std::nullopt);
    const proto::TrustState* state = state_of(reply);
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(state->directory, current_->directory_bytes);
  });
}

TEST_F(SignedTrustServiceTest, AWaitingDeviceHasNoAccessUntilAnAdminSaysYes) {
  must_store_chain(office_with_box(), 1, T0);
  // Builds the key anew from a fixed seed on each call, so the id stays the same although the key
  // given to client() is moved away.
  auto waiting_key = [] {
    return transport::SecretKey::from_bytes(mesh::testing::device_key_seed(42)).value();
  };
  add_device(waiting_key().public_id(), OFFICE, "new-laptop", "client");
  set(waiting_key().public_id(), "approved = 0");
  run([&]() -> asio::awaitable<void> {
    transport::SecretKey key = waiting_key();
    transport::Endpoint device = co_await client(std::move(key));
    std::optional<TrustReply> reply = co_await versions_after(device, std::nullopt);
    // The message names the device as the store does, so this text has to match the name given to
    // add_device.
    const ControlError expected{
        ControlErrorCode::PendingApproval,
        std::string("this device (new-laptop) has no access until an admin says yes to it")};
    EXPECT_EQ(refusal_of(reply), expected);
  });
}

TEST_F(SignedTrustServiceTest, TheLastPageListsWhatEachDeviceMaySee) {
  must_store_chain(office_with_box(), 2, T0);
  // Waiting: Ada's tablet, Ben's laptop and a machine.
  add_person(99, OFFICE, "ben@example.com");
  add_device(testing::device_id(1), OFFICE, "ada-tablet", "client");
  set(testing::device_id(1),
      "approved = 0, user_id = (SELECT id FROM users WHERE email = 'ada@example.com')");
  // This laptop is tied to user 99, the person added above, so that it belongs to someone other
  // than the phone's owner.
  add_device(testing::device_id(2), OFFICE, "ben-laptop", "client");
  set(testing::device_id(2), "approved = 0, user_id = 99");
  add_device(testing::device_id(3), OFFICE, "new-box");
  set(testing::device_id(3), "approved = 0");
  set(box_id_, "checked = 2");
  // Bindings of a member and of a device the rules do not list.
  for (const proto::EndpointId& device : {box_id_, testing::device_id(4)}) {
    proto::Binding binding;
    binding.device = device;
    // Both bindings are accepted by the store. Leaving out the one for the unlisted device is
    // therefore up to the answer, checked below.
    ASSERT_TRUE(insert_trust_binding(store_, OFFICE, binding).value());
  }

  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    transport::Endpoint phone = co_await client(phone_key());
    transport::Endpoint box = co_await client(box_key());
    // Keeps the order in which the answer lists the devices, so the comparisons below check order
    // as well as content.
    auto names = [](const proto::TrustState& state) {
      std::vector<std::string> waiting;
      for (const proto::Waiting& device : state.waiting) {
        waiting.push_back(device.name);
      }
      return waiting;
    };

    // Version 2 is the newest, so this is a last page, the kind that carries the lists.
    std::optional<TrustReply> reply = co_await versions_after(admin, 2);
    const proto::TrustState* state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(names(*state), (std::vector<std::string>{"ada-tablet", "ben-laptop", "new-box"}));
    EXPECT_EQ(state->checked, (std::vector<proto::Checked>{{box_id_, 2}}));
    // Two bindings were stored, but device 4 is not in the rules, so one is left. The size is
    // asserted first because the next line indexes the list.
    CO_ASSERT_TRUE(state->bindings.size() == 1);
    EXPECT_EQ(state->bindings[0].device, box_id_);

    reply = co_await versions_after(phone, 2);
    state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    // The phone is Ada's, so it sees her waiting tablet but neither Ben's laptop nor the machine
    // without a person.
    EXPECT_EQ(names(*state), std::vector<std::string>{"ada-tablet"});
    EXPECT_TRUE(state->checked.empty());
    EXPECT_TRUE(state->bindings.empty());
    EXPECT_TRUE(state->directory.empty());

    reply = co_await versions_after(box, 2);
    state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    // A machine is shown no waiting devices at all.
    EXPECT_TRUE(state->waiting.empty());
  });
}

TEST_F(SignedTrustServiceTest, DamagedStoredRulesAreRefusedNotServed) {
  must_store_chain(office_with_box(), 2, T0);
  // One byte of the stored document changed.
  base::Bytes damaged = current_->document_bytes;
  // Flips the lowest bit of the last byte, so the length stays right and only the content differs
  // from what was signed.
  damaged.back() ^= 1;
  SQLite::Statement update(db_, "UPDATE trust SET document = ?1");
  update.bind(1, damaged.data(), static_cast<int>(damaged.size()));
  update.exec();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    std::optional<TrustReply> reply = co_await versions_after(box, std::nullopt);
    std::optional<ControlError> refusal = refusal_of(reply);
    CO_ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, ControlErrorCode::Invalid);
    // Only the beginning is compared, since details may follow the fixed text; the whole message
    // is printed on failure.
    EXPECT_TRUE(refusal->message.starts_with(SIGNED_RULES_DAMAGED)) << refusal->message;
  });
}

TEST_F(SignedTrustServiceTest, AWaitingDeviceWithoutAPersonMaySendLargeRequestsAsARulesAdmin) {
  const proto::EndpointId kiosk = seeded_key(0x44).public_id();
  const proto::EndpointId tablet = seeded_key(0x45).public_id();
  mesh::Document document = office_with_box();
  mesh::Member admin_entry = testing::member(kiosk, "kiosk", proto::Place::Service);
  // The admin role is set in the signed document, not in the store's row. The tablet's entry below
  // differs from this one by keeping the role it was built with.
  admin_entry.role = proto::MemberRole::Admin;
  document.devices.push_back(admin_entry);
  document.devices.push_back(testing::member(tablet, "tablet", proto::Place::Service));
  for (const proto::EndpointId& id : {kiosk, tablet}) {
    add_device(id, OFFICE, id == kiosk ? "kiosk" : "tablet", "client");
    set(id, "approved = 1");
  }
  // The rules are stored while both devices are approved, and approval is taken away afterwards.
  must_store_chain(document, 1, T0);
  // Neither is active any more, and neither signs: only the role of its entry tells them apart.
  set(kiosk, "approved = 0");
  set(tablet, "approved = 0");
  run([&]() -> asio::awaitable<void> {
    // The seeds are those used for the ids above, so these endpoints connect as the kiosk and the
    // tablet of the rules.
    transport::Endpoint kiosk_device = co_await client(seeded_key(0x44));
    transport::Endpoint tablet_device = co_await client(seeded_key(0x45));
    TrustRequest large = offer_of_size(4 * SMALL_TRUST_REQUEST);
    // A refusal means the kiosk's large frame was read. The tablet sends the same bytes and gets
    // nothing, so the role of the entry decides the limit.
    std::optional<TrustReply> reply = co_await answer(kiosk_device, large);
    EXPECT_EQ(refusal_of(reply), OFFER_REFUSED);
    reply = co_await answer(tablet_device, large);
    EXPECT_FALSE(reply);
  });
}

// Who counts as a rules admin: a person's device through its person's role, a device without a
// person through its own entry in the rules.
TEST(RulesAdminTest, APersonsRoleOrTheDevicesOwnEntryMakesARulesAdmin) {
  mesh::Known known;
  known.document.people = {{1, proto::MemberRole::Admin}, {2, proto::MemberRole::Member}};
  mesh::Member own_admin = testing::member(testing::device_id(1), "kiosk", proto::Place::Service);
  own_admin.role = proto::MemberRole::Admin;
  known.document.devices = {own_admin,
                            testing::member(testing::device_id(2), "tablet", proto::Place::App)};
  known.directory =
      mesh::Directory{{}, {{1, "ada@example.com", "Ada", 5}, {2, "ben@example.com", "Ben", 5}}};
  // Two variations of the same rules: one in which no person is an admin, and one without the
  // directory that turns addresses into persons.
  mesh::Known members_only = known;
  members_only.document.people = {{2, proto::MemberRole::Member}};
  mesh::Known without_directory = known;
  without_directory.directory.reset();

  // A store row with just what the decision needs: the id picks the entry in the rules, and the
  // owner, if there is one, picks the person.
  auto row = [](std::uint8_t id, proto::DeviceKind kind, std::optional<std::string> owner) {
    DeviceRow r;
    r.device.id = testing::device_id(id);
    r.device.kind = kind;
    r.device.user = std::move(owner);
    r.network = OFFICE;
    return r;
  };
  constexpr auto CLIENT = proto::DeviceKind::Client;
  struct Case {
    const char* name;
    const mesh::Known* known;
    DeviceRow row;
    bool admin;
  };
  // Persons and entries are crossed on purpose. Ada's device has id 2, whose own entry is a
  // member, and Ben's has id 1, whose entry is an admin, so the person's role must win over the
  // entry.
  const Case cases[] = {
      {"a machine whose entry is an admin", &known, row(1, proto::DeviceKind::Agent, {}), false},
      {"no person, its entry an admin", &known, row(1, CLIENT, {}), true},
      {"no person, its entry a member", &known, row(2, CLIENT, {}), false},
      // Nobody is an admin person: a device without a person still is no admin by that alone.
      {"no person, no admin person, its entry a member", &members_only, row(2, CLIENT, {}), false},
      {"no person and no entry", &known, row(3, CLIENT, {}), false},
      {"an admin person's device, address typed loosely", &known,
       row(2, CLIENT, " Ada@Example.com"), true},
      {"a member person's device", &known, row(1, CLIENT, "ben@example.com"), false},
      {"a person missing from the directory", &known, row(1, CLIENT, "cleo@example.com"), false},
      {"rules without a directory", &without_directory, row(2, CLIENT, "ada@example.com"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_is_rules_admin(*c.known, c.row), c.admin);
  }
}

} // namespace
} // namespace quorvel::control
