/*
 * Tests what the control plane answers when one device asks it to refuse another that waits for
 * approval, and what that leaves in the devices table, the control records and the change
 * announcements. The fixture stores one signed version and four waiting devices. Its tests connect
 * client endpoints by key, send Refuse requests through answer() and then read the database back
 * as text, where deleted rows and cleared columns both show. The last two tests do without that
 * fixture: one has no signed rules, the other calls the lookup helpers directly.
 */
#include "quorvel/control/trust/refuse_request.h"

#include "trust_service_fixture.h"

#include "quorvel/control/trust/trust_access.h"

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
using testing::T0;
using testing::TrustServiceTest;

// Built in a plain function because g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice. The coroutines below keep the result in a named variable and move it from
// there.
TrustRequest refuse(const proto::EndpointId& device) {
  return TrustRequest{TrustRequest::Refuse{device}};
}

// An empty optional counts as not done, so a call without a reply fails the expectation and is not
// dereferenced.
bool is_done_reply(const std::optional<TrustReply>& reply) {
  return reply && std::holds_alternative<TrustReply::Done>(reply->value);
}

std::string refused_text(std::string_view name, std::string_view suffix) {
  return fmt::format("refused device {}{}", name, suffix);
}

// The office's rules, and devices that wait: Ada's new tablet, Ada's old laptop that expired
// and asks to come back, Ben's laptop and a machine.
class RefuseRequestTest : public testing::SignedTrustServiceTest {
protected:
  RefuseRequestTest() {
    must_store_chain(office_with_box(), 1, T0);
    const std::string ada = "(SELECT id FROM users WHERE email = 'ada@example.com')";
    // The one-hour limit is what lets an approved device expire. The three devices that have to
    // stay active are therefore renewed at the clock's present time.
    exec(fmt::format("UPDATE networks SET max_device_age_secs = 3600 WHERE id = '{}'", OFFICE));
    const std::uint64_t now_ms = clock_.unix_time_ms();
    for (const proto::EndpointId& id : {testing::admin_keys().id(), phone_id_, box_id_}) {
      set(id, fmt::format("renewed_ms = {}", now_ms));
    }
    add_device(tablet_id_, OFFICE, "ada-tablet", "client");
    set(tablet_id_, "approved = 0, user_id = " + ada);
    // Approved and with again_ms set, it was in once and asks to come back. Refusing it must clear
    // the request and keep the row, while refusing the never approved tablet deletes its row.
    add_device(old_laptop_id_, OFFICE, "ada-old", "client");
    set(old_laptop_id_, "approved = 1, again_ms = 5, user_id = " + ada);
    add_person(99, OFFICE, "ben@example.com");
    add_device(ben_id_, OFFICE, "ben-laptop", "client");
    set(ben_id_, "approved = 0, user_id = 99");
    // No user_id is set, so only an admin's device may refuse it and its record names no person.
    add_device(new_box_id_, OFFICE, "new-box");
    set(new_box_id_, "approved = 0");
  }

  // The tablet needs a whole key, not just an id, because one test connects as the tablet itself.
  static transport::SecretKey tablet_key() { return testing::seeded_key(0x50); }

  std::string device_rows() {
    return rows("SELECT name, approved, again_ms FROM devices ORDER BY name");
  }

  // These initialisers run before the constructor's body, which already inserts rows by these ids.
  const proto::EndpointId tablet_id_ = tablet_key().public_id();
  const proto::EndpointId old_laptop_id_ = testing::device_id(0x51);
  const proto::EndpointId ben_id_ = testing::device_id(0x52);
  const proto::EndpointId new_box_id_ = testing::device_id(0x53);
};

TEST_F(RefuseRequestTest, APersonsDeviceRefusesWaitingDevicesOfItsOwnPerson) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint phone = co_await client(phone_key());
    // Subscribed before the first request, so that the announcements of both refusals are caught.
    auto changes = control_->live()->changes.subscribe(co_await asio::this_coro::executor);
    TrustRequest refuse_tablet = refuse(tablet_id_);
    std::optional<TrustReply> reply = co_await answer(phone, std::move(refuse_tablet));
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    EXPECT_TRUE(is_done_reply(reply));
    TrustRequest refuse_old = refuse(old_laptop_id_);
    reply = co_await answer(phone, std::move(refuse_old));
    EXPECT_TRUE(is_done_reply(reply));
    const std::vector<std::string> networks = co_await announced(changes);
    EXPECT_EQ(networks, (std::vector<std::string>{OFFICE, OFFICE}));

    // The tablet that was never in is gone; the old laptop stays expired without its request.
    EXPECT_EQ(rows("SELECT name, again_ms FROM devices WHERE name LIKE 'ada-%' ORDER BY name"),
              "ada-old NULL\nada-phone NULL\n");
    EXPECT_EQ(testing::control_records(db_),
              (std::vector<std::string>{refused_text("ada-tablet", " of ada@example.com"),
                                        refused_text("ada-old", " of ada@example.com")}));
    // Refused once, it waits no more.
    TrustRequest refuse_again = refuse(old_laptop_id_);
    // The row still exists and is approved, but again_ms is NULL now, so the answer is NotFound.
    reply = co_await answer(phone, std::move(refuse_again));
    EXPECT_EQ(refusal_of(reply),
              ControlError(ControlErrorCode::NotFound, std::string(NO_LONGER_WAITING)));
  });
}

TEST_F(RefuseRequestTest, ASignerOfTheNewestVersionRefusesAnyWaitingDevice) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    for (const proto::EndpointId& id : {ben_id_, new_box_id_}) {
      TrustRequest request = refuse(id);
      std::optional<TrustReply> reply = co_await answer(admin, std::move(request));
      EXPECT_EQ(refusal_of(reply), std::nullopt);
      EXPECT_TRUE(is_done_reply(reply));
    }
    // Neither device was ever approved, so both rows are deleted.
    EXPECT_EQ(rows("SELECT count(*) FROM devices WHERE name IN ('ben-laptop', 'new-box')"), "0\n");
    EXPECT_EQ(testing::control_records(db_),
              (std::vector<std::string>{refused_text("ben-laptop", " of ben@example.com"),
                                        refused_text("new-box", "")}));
  });
}

TEST_F(RefuseRequestTest, OthersAreRefusedAndNothingChanges) {
  // Taken before any request; a deleted row, a changed approval or a cleared again_ms would each
  // make the later comparison fail.
  const std::string before = device_rows();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint phone = co_await client(phone_key());
    transport::Endpoint box = co_await client(box_key());
    transport::Endpoint tablet = co_await client(tablet_key());
    const ControlError not_admin{ControlErrorCode::Forbidden,
                                 std::string(proto::ONLY_ADMIN_DEVICES)};
    const ControlError not_waiting{ControlErrorCode::NotFound, std::string(NO_LONGER_WAITING)};
    struct Case {
      const char* name;
      transport::Endpoint* caller;
      proto::EndpointId device;
      ControlError refusal;
    };
    // The rows also hold the order of the checks. The tablet is told that it waits itself before
    // its target matters, and the phone gets NotFound for the active box, where a waiting machine
    // gives it Forbidden.
    const Case cases[] = {
        {"another person's device", &phone, ben_id_, not_admin},
        {"a machine by a person's device", &phone, new_box_id_, not_admin},
        {"a machine by a machine", &box, new_box_id_, not_admin},
        {"an active member", &phone, box_id_, not_waiting},
        {"a device that is not enrolled", &phone, testing::device_id(0x54), not_waiting},
        {"by a device that waits itself",
         &tablet,
         ben_id_,
         {ControlErrorCode::PendingApproval,
          std::string("this device (ada-tablet) has no access until an admin says yes to it")}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TrustRequest request = refuse(c.device);
      std::optional<TrustReply> reply = co_await answer(*c.caller, std::move(request));
      EXPECT_EQ(refusal_of(reply), c.refusal);
    }
  });
  EXPECT_EQ(device_rows(), before);
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});
}

// Without a stored chain even the admin's request is answered Unsigned, and the row has to survive
// it.
TEST_F(TrustServiceTest, RefuseWithoutSignedRulesIsAnsweredUnsigned) {
  enrol_admin();
  add_device(testing::device_id(0x53), testing::OFFICE, "new-box");
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    TrustRequest request = refuse(testing::device_id(0x53));
    std::optional<TrustReply> reply = co_await answer(admin, std::move(request));
    // A coroutine cannot use the plain return inside gtest's ASSERT macros, hence the CO_ form; it
    // must stop here because the next line dereferences the reply.
    CO_ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<TrustReply::Unsigned>(reply->value));
  });
  EXPECT_EQ(rows("SELECT count(*) FROM devices WHERE name = 'new-box'"), "1\n");
}

TEST(WaitingDeviceTest, FindsTheEntryOfTheIdAndNamesTheOwner) {
  std::vector<proto::Waiting> waiting(2);
  waiting[0].id = testing::device_id(1);
  waiting[0].name = "box";
  waiting[1].id = testing::device_id(2);
  waiting[1].name = "tablet";
  // The match is the second entry, so a lookup that just took the first would fail.
  EXPECT_EQ(find_waiting_device(waiting, testing::device_id(2)), waiting[1]);
  EXPECT_EQ(find_waiting_device(waiting, testing::device_id(3)), std::nullopt);
  EXPECT_EQ(owner_suffix("ada@example.com"), " of ada@example.com");
}

} // namespace
} // namespace quorvel::control
