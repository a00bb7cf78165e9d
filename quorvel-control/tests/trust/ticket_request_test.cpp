/*
 * Asks the trust service for a join ticket over loopback connections and checks who receives one.
 * Stored signed rules and device rows are set up first, then each device sends a Ticket request
 * through the fixture's answer(), and the reply is either a Ticket or a refusal. Rows are changed
 * between requests on the same endpoint, so the tests also show that access is judged anew for
 * each request.
 */
#include "quorvel/control/trust/ticket_request.h"

#include "trust_service_fixture.h"

#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/relays/relays.h"

#include "quorvel/proto/control_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
using testing::OFFICE;
using testing::refusal_of;
using testing::SignedTrustServiceTest;
using testing::T0;
using testing::TrustServiceTest;

const TrustRequest ASK_TICKET{TrustRequest::Ticket{}};
const ControlError NOT_ADMIN{ControlErrorCode::Forbidden, std::string(proto::ONLY_ADMIN_DEVICES)};

TEST_F(SignedTrustServiceTest, TheSignerGetsTheTicketOfTheNetworksRelaysWithoutAKey) {
  must_store_chain(office_with_box(), 1, T0);
  const std::vector<std::string> own = {"https://own.example/"};
  // The network gets relays of its own so that the ticket's list can be recognised as the
  // network's.
  ASSERT_TRUE(set_network_relays(store_, OFFICE, own, false));
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    std::optional<TrustReply> reply = co_await answer(admin, ASK_TICKET);
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    const auto* ticket = reply ? std::get_if<TrustReply::Ticket>(&reply->value) : nullptr;
    CO_ASSERT_TRUE(ticket != nullptr);
    EXPECT_EQ(ticket->ticket.relays, own);
    EXPECT_EQ(ticket->ticket.key, "");
    std::string no_key;
    // Comparing with a ticket built directly from the store and the control plane's identity
    // covers the whole ticket, not just the fields checked above.
    base::Result<proto::JoinTicket> expected = co_await relays_for_network(
        control_->store(), control_->identity(), OFFICE, std::move(no_key));
    CO_ASSERT_TRUE(expected);
    EXPECT_EQ(ticket->ticket, *expected);
  });
}

TEST_F(SignedTrustServiceTest, OnlyASignerWithAccessGetsTheTicket) {
  must_store_chain(office_with_box(), 1, T0);
  // With a 60 second limit the phone is renewed at the test clock's present time, so its refusal
  // comes from not being the signer rather than from age.
  exec(fmt::format("UPDATE networks SET max_device_age_secs = 60 WHERE id = '{}'", OFFICE));
  set(phone_id_, fmt::format("renewed_ms = {}", clock_.unix_time_ms()));
  // The signer's access has run out.
  set(testing::admin_keys().id(), "created_ms = 1, renewed_ms = NULL");
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    transport::Endpoint phone = co_await client(phone_key());
    transport::Endpoint box = co_await client(box_key());
    // The signer with lapsed access gets the same NOT_ADMIN as devices that never signed, not an
    // expiry refusal.
    for (transport::Endpoint* device : {&phone, &box, &admin}) {
      std::optional<TrustReply> reply = co_await answer(*device, ASK_TICKET);
      EXPECT_EQ(refusal_of(reply), NOT_ADMIN);
    }
    // Asking for renewal gives it its access back, and with it the ticket.
    set(testing::admin_keys().id(), "again_ms = 5");
    std::optional<TrustReply> reply = co_await answer(admin, ASK_TICKET);
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    CO_ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<TrustReply::Ticket>(reply->value));
  });
}

TEST_F(TrustServiceTest, WithoutSignedRulesNobodyGetsTheTicket) {
  // The store calls this device an approved admin, but no chain is stored, so that role alone must
  // not yield a ticket.
  enrol_admin();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    std::optional<TrustReply> reply = co_await answer(admin, ASK_TICKET);
    EXPECT_EQ(refusal_of(reply), NOT_ADMIN);
  });
}

} // namespace
} // namespace quorvel::control
