// `quorvel/usb/1` against a stand-in USB host: listing with share states, refusals in words
// with their audit records, and a take-over whose traffic runs through a socket pair until the
// peer ends it or loses the usb permission, after which the device is given back.

#include "quorvel/agent/usb/sharing/usb_sharing.h"

#include "../../agent_fixture.h"
#include "../../stop_during_blocking_work.h"

#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/proto/usb_messages.h"

#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::AuditEvent;
using proto::Permission;
using proto::UsbReply;
using proto::UsbRequest;
using local = asio::local::stream_protocol;

// Makes asio operations return their error as a value beside the result, where plain
// `use_awaitable` would throw it.
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

// Bus number, device number and speed are fixed fillers that the tests do not vary. The state is
// what the host reports; whether the owner shares the device is added later from the shared file.
UsbDevice device(std::string busid, std::uint16_t vendor, std::uint16_t product,
                 UsbShareState state = {UsbShareState::NotShared{}}) {
  UsbDevice made;
  made.busid = std::move(busid);
  made.busnum = 1;
  made.devnum = 4;
  made.speed = UsbSpeed::Full;
  made.vendor = vendor;
  made.product = product;
  made.state = std::move(state);
  return made;
}

// Lists what the test gives it and lends a device as one end of a socket pair, keeping the
// other end as the device.
class FakeUsbHost final : public UsbHost {
public:
  explicit FakeUsbHost(asio::io_context& io) : io_(io) {}
  std::string describe() const override { return "FakeUsbHost"; }
  std::vector<UsbDevice> list_devices() const override {
    // Counted before the wait, so a test can tell that a listing has reached the blocking thread
    // while it is still held there.
    ++listings;
    if (listing_held) {
      listing_held->wait();
    }
    return devices;
  }
  // Lends one end of a connected socket pair and keeps the other in `lent_`, where the test plays
  // the device. It always succeeds, whatever the bus id, so refusals in the tests come from the
  // code that calls it.
  base::Result<sys::LentUsbDevice> take_device(std::string_view busid) const override {
    local::socket ours(io_);
    auto kernels = std::make_shared<local::socket>(io_);
    asio::local::connect_pair(ours, *kernels);
    {
      const std::lock_guard lock(mu_);
      lent_.push_back(kernels);
    }
    ++takes;
    // Stands in for the writes that the hold makes to system files. Writing "-1" is counted as
    // giving the device back, and other writes succeed without effect. It captures this host,
    // which has to outlive the hold.
    auto write = [this](const std::filesystem::path&, std::string_view text) {
      if (text == "-1") {
        ++given_back;
      }
      return base::ok();
    };
    // `release()` gives up the socket's descriptor without closing it, so the `FileDescriptor`
    // becomes its single owner.
    return sys::LentUsbDevice{
        sys::FileDescriptor(ours.release()), sys::UsbStreamKind::Local,
        std::make_unique<sys::UsbDeviceHold>("/nowhere", std::string(busid), write)};
  }
  // Devices are numbered from 0 in the order they were lent, and an index not lent yet throws. The
  // lock is needed because lending may happen on a pool thread while the test looks here.
  std::shared_ptr<local::socket> device_end(std::size_t index) const {
    const std::lock_guard lock(mu_);
    return lent_.at(index);
  }

  std::vector<UsbDevice> devices;
  // While set, a listing waits for it on the blocking thread.
  std::optional<std::shared_future<void>> listing_held;
  // The counters and `lent_` are mutable because the host interface is const, and the counters are
  // atomic because the blocking thread changes them while the test reads them.
  mutable std::atomic<int> listings{0};
  mutable std::atomic<int> takes{0};
  mutable std::atomic<int> given_back{0};

private:
  asio::io_context& io_;
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<local::socket>> lent_;
};

class UsbSharingTest : public testing::AgentFixture {
protected:
  UsbSharingTest() {
    host_->devices = {device("1-1", 0x0403, 0x6001), device("1-2", 0x046d, 0xc52b),
                      device("2-1", 0x1d6b, 0x0002, {UsbShareState::Unshareable{"it is a hub"}})};
    std::ofstream(state_.path() / std::string(USB_SHARED_FILE)) << "0403:6001\n";
    AgentSetup setup;
    setup.audit = audit_;
    setup.secret = agent_key_;
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    // A fatal assertion cannot be used in a constructor, so this one reports the failure and goes
    // on.
    EXPECT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::USB_PROTOCOL)})));
    usb_ = std::make_shared<Usb>(UsbSetup{agent_, state_.path() / std::string(USB_SHARED_FILE),
                                          host_, pool_.get_executor()});
    router_.emplace(transport::Router::spawn(io_.get_executor(), *agent_endpoint_,
                                             {{std::string(proto::USB_PROTOCOL), usb_}},
                                             base::SystemClock::instance()));
  }

  // Sets the device's permissions to exactly this list. Granting Read after Usb therefore takes
  // the usb permission away, which the revocation test relies on.
  void grant(std::initializer_list<Permission> permissions) {
    proto::Permissions bits;
    for (Permission permission : permissions) {
      bits.insert(permission);
    }
    (void)agent_.trust->set_trust_control({{device_key_.id(), bits}});
  }

  // The request on a new connection, `behind` sent right after its frame, and the answer.
  struct Asked {
    // Connection and stream are handed back with the reply because a taken device goes on using
    // them; were they dropped, the take-over could not be tested any further.
    transport::Connection connection;
    transport::BiStream stream;
    UsbReply reply;
  };
  std::optional<Asked> ask(UsbRequest request, std::string behind = {}) {
    base::Result<transport::Connection> connection = connect(proto::USB_PROTOCOL);
    if (!connection) {
      ADD_FAILURE() << connection.error().chain_text();
      return std::nullopt;
    }
    auto asking = [](transport::Connection connection, UsbRequest request,
                     std::string behind) -> asio::awaitable<base::Result<Asked>> {
      auto stream = co_await connection.open_bi();
      if (!stream) {
        co_return std::move(stream.error());
      }
      if (auto sent = co_await proto::send_typed_message(stream->send(), request); !sent) {
        co_return std::move(sent.error());
      }
      // Written before the reply is read, so these bytes can reach the agent together with the
      // request. The agent must not lose what it reads past the frame.
      if (!behind.empty()) {
        (void)co_await asio::async_write(stream->send(), asio::buffer(behind), AS_TUPLE);
      }
      auto reply = co_await proto::receive_typed_message<UsbReply>(stream->recv());
      if (!reply) {
        co_return std::move(reply.error());
      }
      co_return Asked{connection, std::move(*stream), std::move(*reply)};
    };
    auto asked = transport::testing::run(io_, asking(*connection, std::move(request), behind));
    // The outer check catches a hang, the inner one an error of the exchange. Both are reported
    // here, so callers only assert that there is a value.
    if (!asked || !*asked) {
      ADD_FAILURE() << "asking: " << (asked ? asked->error().chain_text() : "hung");
      return std::nullopt;
    }
    return std::move(**asked);
  }

  // Waits until exactly `size` bytes have come out at the device's end. The pointer from
  // `device_end` is a temporary, but `lent_` keeps the socket alive during the read.
  std::string read_from_device(std::size_t index, std::size_t size) {
    std::string bytes(size, '\0');
    auto reading = asio::async_read(*host_->device_end(index), asio::buffer(bytes), AS_TUPLE);
    auto [error, read] = *transport::testing::run(io_, std::move(reading));
    EXPECT_FALSE(error) << error.message();
    return bytes.substr(0, read);
  }

  base::testing::TempFolder state_;
  std::shared_ptr<FakeUsbHost> host_ = std::make_shared<FakeUsbHost>(io_);
  std::shared_ptr<Usb> usb_;
};

TEST_F(UsbSharingTest, APeerWithoutTheUsbPermissionIsToldSoAndAudited) {
  grant({Permission::Read});
  std::optional<Asked> listed = ask(UsbRequest{UsbRequest::List{}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->reply, (UsbReply{UsbReply::Refused{
                               "this device may not use the USB devices of this machine; an admin "
                               "can allow it with the usb permission"}}));
  // A refused listing is recorded as a denied permission, while the refused take below is recorded
  // as an import with its outcome. The second field of that import is empty, as no device was
  // looked up for a peer without the permission.
  EXPECT_EQ(audit_events<AuditEvent::Denied>(),
            (std::vector<AuditEvent::Denied>{{Permission::Usb, "list USB devices"}}));
  std::optional<Asked> taken = ask(UsbRequest{UsbRequest::Take{"1-1"}});
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<UsbReply::Refused>(taken->reply.value));
  EXPECT_EQ(audit_events<AuditEvent::UsbImport>(),
            (std::vector<AuditEvent::UsbImport>{
                {"1-1", "", proto::Outcome{proto::Outcome::Refused{"no rule allows it"}}}}));
  // The refusal must come before the host is asked to lend anything.
  EXPECT_EQ(host_->takes, 0);
}

TEST_F(UsbSharingTest, TheListShowsWhatTheOwnerSharesAndRefusalsSayWhyInWords) {
  grant({Permission::Usb});
  std::optional<Asked> listed = ask(UsbRequest{UsbRequest::List{}});
  ASSERT_TRUE(listed);
  const auto& devices = std::get<UsbReply::DeviceList>(listed->reply.value).devices;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].state, (UsbShareState{UsbShareState::Shared{}}));
  EXPECT_EQ(devices[1].state, (UsbShareState{UsbShareState::NotShared{}}));

  // Longer than the 31 characters that a bus id keeps, so both the refusal and the audit record
  // must show it cut from 40 to 31.
  const std::string long_busid(40, '7');
  struct Case {
    std::string busid;
    std::string refusal;
  } cases[] = {
      {"1-2", "1-2 (046d:c52b) is not shared; the machine's owner can share it with: quorveld usb "
              "share 046d:c52b"},
      {"2-1", "2-1 (1d6b:0002) cannot be shared: it is a hub"},
      {long_busid, "this machine has no USB device " + long_busid.substr(0, 31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busid);
    // A minute apart, so that the audit log records each refusal at once.
    clock_.advance(REFUSAL_WINDOW);
    std::optional<Asked> taken = ask(UsbRequest{UsbRequest::Take{c.busid}});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->reply, (UsbReply{UsbReply::Refused{c.refusal}}));
  }
  EXPECT_EQ(audit_events<AuditEvent::UsbImport>().back().busid, long_busid.substr(0, 31));
  EXPECT_EQ(host_->takes, 0);
}

TEST_F(UsbSharingTest, ATakenDeviceCarriesItsTrafficIsRefusedToASecondTakerAndComesBack) {
  grant({Permission::Usb});
  std::optional<Asked> taken = ask(UsbRequest{UsbRequest::Take{"1-1"}}, "behind the frame");
  ASSERT_TRUE(taken);
  // The host itself still reports the device as not shared, so the expected state is set by hand
  // to what the shared file makes of it.
  UsbDevice expected = host_->devices[0];
  expected.state.value = UsbShareState::Shared{};
  EXPECT_EQ(taken->reply, (UsbReply{UsbReply::Taken{expected}}));
  // What the peer sent behind its request is the device's.
  EXPECT_EQ(read_from_device(0, 16), "behind the frame");
  // Even the peer that holds the device is refused a second take; the text speaks of another
  // device all the same.
  std::optional<Asked> second = ask(UsbRequest{UsbRequest::Take{"1-1"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reply,
            (UsbReply{UsbReply::Refused{"1-1 (0403:6001) is in use by another device"}}));

  auto answering = asio::async_write(*host_->device_end(0), asio::buffer("urb!", 4), AS_TUPLE);
  ASSERT_TRUE(transport::testing::run(io_, std::move(answering)));
  std::string answer(4, '\0');
  auto reading = asio::async_read(taken->stream.recv(), asio::buffer(answer), AS_TUPLE);
  ASSERT_TRUE(transport::testing::run(io_, std::move(reading)));
  EXPECT_EQ(answer, "urb!");

  // The peer ends its side, the device its own: the relay ends by itself.
  ASSERT_TRUE(transport::testing::run(io_, taken->stream.send().finish()));
  host_->device_end(0)->close();
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::UsbRelease>().empty(); }));
  // The counts are bytes by direction: 16 for "behind the frame", which went to the device, and 4
  // for "urb!", which came back.
  EXPECT_EQ(audit_events<AuditEvent::UsbRelease>(),
            (std::vector<AuditEvent::UsbRelease>{{"1-1", 16, 4, "closed"}}));
  EXPECT_EQ(host_->given_back, 1);
  // A new take must work after the release, so being in use has to end together with the hold.
  std::optional<Asked> again = ask(UsbRequest{UsbRequest::Take{"1-1"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<UsbReply::Taken>(again->reply.value));
}

TEST_F(UsbSharingTest, LosingTheUsbPermissionEndsTheTakeOverAsRevoked) {
  grant({Permission::Usb});
  std::optional<Asked> taken = ask(UsbRequest{UsbRequest::Take{"1-1"}}, "abc");
  ASSERT_TRUE(taken);
  EXPECT_EQ(read_from_device(0, 3), "abc");
  // Replaces the permissions while the relay is running. No traffic follows, so the take-over has
  // to end through the change of trust itself and not at the next byte.
  grant({Permission::Read});
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::UsbRelease>().empty(); }));
  // Three bytes went to the device and none came back. The reason tells this end apart from the
  // "closed" of an ordinary one.
  EXPECT_EQ(audit_events<AuditEvent::UsbRelease>(),
            (std::vector<AuditEvent::UsbRelease>{{"1-1", 3, 0, "revoked"}}));
  EXPECT_EQ(host_->given_back, 1);
  // The agent leaves the close to the peer for a while, then closes it itself.
  ASSERT_TRUE(run_until([&] { return taken->connection.close_reason().has_value(); }, 1s));
  EXPECT_EQ(taken->connection.close_reason()->code, proto::CLOSE_DONE.code);
}

struct UsbStopCase {
  // Doubles as the suffix of the generated test's name, so it has to be unique and made of
  // letters, digits and underscores.
  const char* name;
  UsbRequest request;
  // The stop comes while the request's listing of the devices runs on the blocking thread;
  // otherwise once the device is lent.
  bool during_listing;
};

// GoogleTest finds this by its name and argument types. Without it, a failure would print the case
// as raw bytes.
void PrintTo(const UsbStopCase& stop, std::ostream* out) {
  *out << stop.name;
}

// The fixture already brings GoogleTest's `Test` base, so the parameter is added through
// `WithParamInterface` and not through `TestWithParam`, which would bring a second one.
class UsbStopTest : public UsbSharingTest, public ::testing::WithParamInterface<UsbStopCase> {};

// The agent stops with a USB connection wherever it is: its listing on the blocking thread,
// which takes no stop, or a device lent. The connection ends at once and without an exception,
// no device is lent from then on, and a lent one is given back and its release audited.
TEST_P(UsbStopTest, AStopEndsTheConnectionQuietlyAndGivesTheDeviceBack) {
  // Installed before anything runs, so that error lines from the whole stop are there for the
  // checks at the end.
  transport::testing::CapturedLog log("error");
  grant({Permission::Usb});
  std::promise<void> release;
  // A shared future, because more than one listing may wait for the same release.
  host_->listing_held = release.get_future().share();
  testing::WorkRelease opened(release);
  std::optional<Asked> lent;
  std::optional<transport::Connection> asking;
  std::optional<transport::BiStream> stream;
  // `ask` cannot be used in this branch: it waits for a reply, and none can come while the listing
  // is held. The request is only sent, and connection and stream are kept outside the coroutine so
  // that they stay open during the stop.
  if (GetParam().during_listing) {
    base::Result<transport::Connection> connection = connect(proto::USB_PROTOCOL);
    ASSERT_TRUE(connection) << connection.error().chain_text();
    asking = *connection;
    auto sending = [&]() -> asio::awaitable<base::Result<void>> {
      auto opening = co_await asking->open_bi();
      if (!opening) {
        co_return std::move(opening.error());
      }
      stream = std::move(*opening);
      co_return co_await proto::send_typed_message(stream->send(), GetParam().request);
    };
    auto sent = transport::testing::run(io_, sending());
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE(run_until([&] { return host_->listings > 0; }));
  } else {
    // Lifted before asking, because a take lists the devices too and would otherwise wait for the
    // promise.
    host_->listing_held.reset();
    lent = ask(GetParam().request, "abc");
    ASSERT_TRUE(lent);
    EXPECT_EQ(read_from_device(0, 3), "abc");
  }

  std::optional<std::size_t> abandoned;
  auto stopping = [&]() -> asio::awaitable<void> {
    abandoned = co_await router_->shutdown(std::chrono::milliseconds(2000));
  };
  // Runs beside the test, since the test has to release the held listing while the shutdown is
  // already waiting.
  asio::co_spawn(io_, stopping(), asio::detached);
  // The stop reaches the connection's task before its listing returns.
  (void)transport::testing::drain(io_, std::chrono::milliseconds(200));
  opened.open();
  ASSERT_TRUE(run_until([&] { return abandoned.has_value(); }));
  // Zero means that the connection's task ended within the two seconds and did not have to be left
  // behind.
  EXPECT_EQ(*abandoned, 0u);
  // Holds in all cases: 1 and 1 for the lent device, and equal counts for the listings, where a
  // take that goes on after the stop would show up as a device not given back.
  EXPECT_EQ(host_->takes, host_->given_back);
  if (lent) {
    EXPECT_EQ(host_->given_back, 1);
    EXPECT_EQ(audit_events<AuditEvent::UsbRelease>().size(), 1u);
  }
  // An exception that escapes the stopped task would leave one of these texts in the log, even if
  // the counts above are right.
  EXPECT_EQ(log.lines_with("bug:"), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("the program failed"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Stops, UsbStopTest,
    ::testing::Values(UsbStopCase{"listing", UsbRequest{UsbRequest::List{}}, true},
                      UsbStopCase{"listing_to_take", UsbRequest{UsbRequest::Take{"1-1"}}, true},
                      UsbStopCase{"lent", UsbRequest{UsbRequest::Take{"1-1"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel::agent
