/*
 * Takes Join requests from the key's text to the reply, and checks the device stored, the activity
 * record and the announcement of the changed network. Most tests call `answer_join` directly and
 * compare its outcome as one line of text. The last test sends the Join over a real connection and
 * drops it while the enrolment is held inside its transaction, to show that the work is still
 * finished, recorded and announced.
 */
#include "quorvel/control/enrolment/join_request.h"

#include "../control_server_fixture.h"
#include "../control_service_fixture.h"

#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/relays/relays.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::device_id;
using testing::HOME;
using testing::OFFICE;

// The device name made from this is "ada-laptop", while activity records of machines also quote
// the hostname unchanged.
const proto::DeviceInfo LAPTOP_INFO{"Ada-Laptop.local", "linux", "x86_64", "1.0 (build 200)"};

// Calls the request handler without a connection, so a test chooses the calling device by its id.
class JoinRequestTest : public testing::ControlServerTest {
protected:
  // Uses the fixture's clock for the time of making. On failure it reports and returns an empty
  // text, and the error is read just for that message.
  std::string key(const std::string& network, JoinKeyTerms terms) {
    auto made = create_join_key(store_, network, terms, nullptr, clock_.unix_time_ms());
    EXPECT_TRUE(made) << made.error().chain_text();
    return made ? made->key : "";
  }

  // Runs the handler's coroutine to its end before returning, so the stored rows can be checked
  // straight after the call.
  base::Result<proto::ControlReply> join(const proto::EndpointId& caller, std::string key_text,
                                         proto::DeviceInfo info = LAPTOP_INFO) {
    proto::ControlRequest request{proto::ControlRequest::Join{std::move(key_text), info}};
    return run(answer_join(parts<JoinRequestParts>(), caller, std::move(request)));
  }

  // The refusal as "Code: text", or "joined".
  static std::string outcome(const base::Result<proto::ControlReply>& answer) {
    if (answer) {
      return std::holds_alternative<proto::ControlReply::Joined>(answer->value) ? "joined"
                                                                                : "other reply";
    }
    // An error that carries no ControlError is marked as such, so an unexpected failure cannot
    // match an expected refusal.
    const auto* refusal = answer.error().reason<proto::ControlError>();
    if (refusal == nullptr) {
      return "no refusal: " + answer.error().chain_text();
    }
    return fmt::format("{}: {}", static_cast<int>(refusal->code), refusal->message);
  }
  // Builds the expected text in the format of `outcome`; the two must change together.
  static std::string refused(proto::ControlErrorCode code, std::string_view text) {
    return fmt::format("{}: {}", static_cast<int>(code), text);
  }
};

TEST_F(JoinRequestTest, AMachineJoinsAndIsAnsweredWithItsNetworkRecordAndRelays) {
  // The server's own relays. The network has none set, so the reply lists these and leaves the
  // fallback empty.
  ASSERT_TRUE(set_relay_urls(store_, std::vector<std::string>{"https://ours.example/"}));
  const std::string machine_key = key(OFFICE, {});
  // Subscribed before the join, so that its announcement is not missed.
  auto changes = server_.live()->changes.subscribe(io_.get_executor());

  // The spaces and the line break around the key are ignored.
  auto answer = join(device_id(1), "  " + machine_key + "\n");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  const auto& joined = std::get<proto::ControlReply::Joined>(answer->value);
  EXPECT_EQ(joined.network, OFFICE);
  EXPECT_EQ(joined.device.id, device_id(1));
  EXPECT_EQ(joined.device.name, "ada-laptop");
  EXPECT_EQ(joined.device.kind, proto::DeviceKind::Agent);
  EXPECT_EQ(joined.relays, std::vector<std::string>{"https://ours.example/"});
  EXPECT_TRUE(joined.fallback.empty());
  EXPECT_EQ(testing::control_records(db_),
            std::vector<std::string>{"ada-laptop joined as a machine (Ada-Laptop.local)"});
  auto announced = run(changes.next());
  ASSERT_TRUE(announced);
  // The announcement carries just the id of the network that changed.
  EXPECT_EQ(*announced, base::BroadcastItem<std::string>(std::string(OFFICE)));

  EXPECT_EQ(outcome(join(device_id(2), machine_key)),
            refused(proto::ControlErrorCode::InvalidKey, "join key is invalid, already used or "
                                                         "expired"))
      << "a single-use key works once";
}

// Compares the wording of the records for an admin's invite, a member's invite and a key that
// names nobody.
TEST_F(JoinRequestTest, ActivityNamesThePersonAndTheKindAndWhetherTheDeviceWaits) {
  add_person(1, OFFICE, "ada@example.com", "admin");
  add_person(2, OFFICE, "bob@example.com");
  exec(std::string("UPDATE networks SET approve_devices = 1 WHERE id = '") + OFFICE + "'");
  // Ada is an admin, so her key needs an expiry of at most a week.
  ASSERT_TRUE(join(device_id(1),
                   key(OFFICE, {.person = "ada@example.com", .expiry = 3600, .client = true})));
  ASSERT_TRUE(join(device_id(2), key(OFFICE, {.person = "bob@example.com", .client = true})));
  // A reusable key does not vouch for the device in a network that approves, so this record alone
  // says that it waits. The two single-use invites let theirs in.
  ASSERT_TRUE(join(device_id(3), key(OFFICE, {.client = true, .reusable = true}),
                   {"printer", "linux", "arm64", "1.0"}));
  EXPECT_EQ(testing::control_records(db_),
            (std::vector<std::string>{
                "ada@example.com enrolled ada-laptop as an admin client with an invite",
                "bob@example.com enrolled ada-laptop-2 as a client with an invite",
                "printer joined as a client (printer); it waits for approval"}));
}

// The device, the use of the key and the activity record are stored together or not at all.
TEST_F(JoinRequestTest, AJoinWhoseRecordCannotBeWrittenLeavesNoDeviceAndTheKeyUnused) {
  const std::string machine_key = key(OFFICE, {});
  // Makes the insert of the record fail after the join has begun, as a full disk might.
  exec("CREATE TRIGGER refuse_records BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'disk "
       "full'); END");
  // The device is told of a storage error in general words; the cause, "disk full", is not sent to
  // it.
  EXPECT_EQ(outcome(join(device_id(1), machine_key)),
            refused(proto::ControlErrorCode::Internal, "control plane storage error"));
  EXPECT_EQ(count_rows("devices"), 0);
  EXPECT_TRUE(testing::control_records(db_).empty());

  exec("DROP TRIGGER refuse_records");
  EXPECT_EQ(outcome(join(device_id(1), machine_key)), "joined")
      << "the single-use key is still unused";
  EXPECT_EQ(testing::control_records(db_),
            std::vector<std::string>{"ada-laptop joined as a machine (Ada-Laptop.local)"});
}

// Device 1 joins as a machine first, so the later cases meet a device that is already enrolled.
TEST_F(JoinRequestTest, StoreRefusalsAreAnsweredWithTheirTexts) {
  const std::string machine_keys = key(OFFICE, {.reusable = true});
  ASSERT_TRUE(join(device_id(1), machine_keys));
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  };
  // The last case joins with the first key again, which shows that the refusals before it left the
  // enrolment as it was.
  const Case cases[] = {
      {"no such key", "qvk-000000000000000000000000000000000000000000000000",
       refused(proto::ControlErrorCode::InvalidKey,
               "join key is invalid, already used or expired")},
      {"a key of another network", key(HOME, {}),
       refused(proto::ControlErrorCode::Forbidden,
               "this device is already enrolled in another network")},
      {"a key of the other kind", key(OFFICE, {.client = true}),
       refused(proto::ControlErrorCode::Invalid,
               "this device is already enrolled as agent; remove it first")},
      {"its own kind again", machine_keys, "joined"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(join(device_id(1), c.key)), c.want) << c.name;
  }
}

// Failed guesses use up a limit of their own, and a usable key from the same device is still
// accepted.
TEST_F(JoinRequestTest, StrangersWithWrongKeysDoNotKeepInvitedDevicesOut) {
  const std::string wrong = "qvk-000000000000000000000000000000000000000000000000";
  // Ten wrong keys are judged as keys; the eleventh, below, is turned away as busy before that.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_EQ(outcome(join(device_id(9), wrong)),
              refused(proto::ControlErrorCode::InvalidKey,
                      "join key is invalid, already used or expired"))
        << attempt;
  }
  EXPECT_EQ(outcome(join(device_id(9), wrong)),
            refused(proto::ControlErrorCode::Busy, "too many requests; try again in a minute"));
  // The guesser's own bucket is empty, but not the one of strangers with usable keys.
  EXPECT_EQ(outcome(join(device_id(9), key(OFFICE, {}))), "joined");

  // Five seconds later a wrong key from device 8 is judged as a key and not answered with Busy.
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(
      outcome(join(device_id(8), wrong)),
      refused(proto::ControlErrorCode::InvalidKey, "join key is invalid, already used or expired"));
}

// With relays of its own the network's list comes first and the server's becomes the fallback,
// where otherwise the server's would be the main list.
TEST_F(JoinRequestTest, TheNetworksOwnRelaysAndFallbackGoWithTheAnswer) {
  ASSERT_TRUE(
      set_network_relays(store_, OFFICE, std::vector<std::string>{"https://own.example/"}, true));
  ASSERT_TRUE(set_relay_urls(store_, std::vector<std::string>{"https://ours.example/"}));
  auto answer = join(device_id(1), key(OFFICE, {}));
  ASSERT_TRUE(answer) << answer.error().chain_text();
  const auto& joined = std::get<proto::ControlReply::Joined>(answer->value);
  EXPECT_EQ(joined.relays, std::vector<std::string>{"https://own.example/"});
  EXPECT_EQ(joined.fallback, std::vector<std::string>{"https://ours.example/"});
}

// Holds the first device row written on a connection inside its transaction until released, so
// that a test can drop the asking connection between the enrolment's writes and its commit.
class EnrolmentHold {
public:
  // Installs the hold on `store`'s connection; to run on the store's strand.
  static std::shared_ptr<EnrolmentHold> install(Store& store) {
    // SQLite gets a shared_ptr of its own on the heap and deletes it together with the function,
    // so the hold outlives the test's copy if the connection stays open longer.
    auto hold = std::make_shared<EnrolmentHold>();
    sqlite3* db = store.connection().database().getHandle();
    sqlite3_create_function_v2(
        db, "hold_enrolment", 0, SQLITE_UTF8, new std::shared_ptr<EnrolmentHold>(hold), &wait_here,
        nullptr, nullptr,
        [](void* held) { delete static_cast<std::shared_ptr<EnrolmentHold>*>(held); });
    // A TEMP trigger belongs to this connection and is not written to the file, so inserts made
    // through other connections do not stop. The function is registered first because the trigger
    // calls it.
    store.connection().database().exec("CREATE TEMP TRIGGER hold_enrolment AFTER INSERT ON "
                                       "devices BEGIN SELECT hold_enrolment(); END");
    return hold;
  }

  bool is_reached() const { return reached_; }
  // May be called more than once: a second set_value on the promise would throw. `released_` is a
  // plain bool, so keep the calls on one thread.
  void release() {
    if (!released_) {
      released_ = true;
      go_.set_value();
    }
  }

private:
  // Runs inside the INSERT and blocks the store's thread there, with the transaction still open.
  // After the release the future stays ready, so later inserts pass straight through.
  static void wait_here(sqlite3_context* context, int, sqlite3_value**) {
    auto& hold = *static_cast<std::shared_ptr<EnrolmentHold>*>(sqlite3_user_data(context));
    std::shared_future<void> go = hold->went_;
    // Set before the wait, so that the test can see the insert has been reached while it is held.
    hold->reached_ = true;
    go.wait();
    sqlite3_result_null(context);
  }

  // Written on the store's thread and read by the test, hence atomic.
  std::atomic<bool> reached_{false};
  bool released_ = false;
  // Must stay above `went_`, whose initialiser takes the future from it.
  std::promise<void> go_;
  std::shared_future<void> went_ = go_.get_future().share();
};

class JoinOverTheControlProtocolTest : public testing::ControlServiceFixture {};

// A device that dropped its connection once its Join was being stored lost its "joined as"
// record and the announcement of its network: the stream's cancellation threw at the first
// wait after the enrolment committed.
TEST_F(JoinOverTheControlProtocolTest, AJoinWhoseDeviceDropsTheConnectionIsRecordedAndAnnounced) {
  auto made = create_join_key(store_, OFFICE, {}, nullptr, clock_.unix_time_ms());
  ASSERT_TRUE(made) << made.error().chain_text();
  const base::Bytes join = testing::encoded(
      {proto::CONTROL_REQUEST_VERSION, {proto::ControlRequest::Join{made->key, LAPTOP_INFO}}});
  // The test runner sets up logging once, at its first run: before the filter here.
  transport::testing::init_test_logging();
  base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
  // Lets debug messages of quorvel_control through to the captured stderr, while the rest stays at
  // error.
  base::log::set_filter(*base::log::Filter::parse("error,quorvel_control=debug"));
  ::testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    auto install = [store = control_->store().store] {
      return EnrolmentHold::install(*store);
    };
    // Installed on the store's strand, where the connection is used, and before a device can join.
    std::shared_ptr<EnrolmentHold> hold =
        co_await base::run_blocking(control_->store().strand, std::move(install));
    auto changes = control_->live()->changes.subscribe(co_await asio::this_coro::executor);

    transport::Endpoint device = co_await client();
    auto connection = co_await connect(device);
    // EXPECT with an `if` instead of ASSERT, whose plain return is not allowed in a coroutine. It
    // also makes sure that the release further down is reached.
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (connection) {
      auto stream = co_await connection->open_bi();
      EXPECT_TRUE(stream);
      if (stream) {
        auto halves = std::move(*stream).split();
        EXPECT_TRUE(co_await proto::write_frame(halves.first, join));
        (void)co_await halves.first.finish();
        // The connection may be closed only once the insert is being held; closing earlier could
        // stop the request before it stored a thing.
        EXPECT_TRUE(co_await testing::eventually([&] { return hold->is_reached(); }));
      }
      connection->close(0, "gone");
      // Time for the control plane to see the connection end and stop the stream's task.
      co_await testing::settle();
    }
    // Outside the `if`, so that the store's thread is let go even when connecting failed.
    hold->release();

    // The commit happens on another thread after the release, so the record is waited for and not
    // read once.
    EXPECT_TRUE(co_await testing::eventually([&] {
      return testing::control_records(db_) ==
             std::vector<std::string>{"ada-laptop joined as a machine (Ada-Laptop.local)"};
    })) << "records: "
        << fmt::format("{}", fmt::join(testing::control_records(db_), "; "));
    EXPECT_EQ(count_rows("devices"), 1);
    // Bounds the wait for the announcement. Whichever ends first decides: index 0 is the
    // announcement, index 1 means that five seconds went by. as_tuple makes the timer return its
    // error code instead of throwing.
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(std::chrono::seconds(5));
    auto announced =
        co_await (changes.next() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(announced.index(), 0u) << "the network was not announced";
    if (announced.index() == 0) {
      EXPECT_EQ(std::get<0>(announced),
                base::Result<base::BroadcastItem<std::string>>(std::string(OFFICE)));
    }
  });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Puts the log level back to error for the tests that follow.
  base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  // The stream of a connection that went away ends as an ordinary stop, not as a bug.
  EXPECT_EQ(logged.find("bug:"), std::string::npos) << logged;
  // Shows that the stream really was stopped by its connection; the check above would also pass on
  // an empty log.
  EXPECT_NE(logged.find("control stream stopped with its connection"), std::string::npos) << logged;
}

} // namespace
} // namespace quorvel::control
