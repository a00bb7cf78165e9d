#include "quorvel/mesh/agent_client/serial/port_listing.h"

#include "quorvel/mesh/agent_client/serial/device_session.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/device_messages.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "../../machine_fixture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::DeviceAnswer;
using proto::SerialPortInfo;
using transport::testing::run;

using Listed = base::Result<std::vector<SerialPortInfo>>;

// What the machine does once it has read the request.
enum class Answer {
  TwoPorts,
  NoPorts,
  Declined,
  Opened,
  // Closes the connection as not for this device.
  Refuses,
  // The same before any stream, as soon as the device has proved itself.
  RefusesAtOnce,
  // A frame header announcing one byte more than an answer may have, and nothing after it.
  TooLong,
  // An answer whose body is exactly as long as an answer may be.
  LongestList,
  Silent,
};

std::vector<SerialPortInfo> two_ports() {
  proto::UsbSerialPort usb;
  usb.vid = 0x0403;
  usb.pid = 0x6001;
  usb.product = "FT232R";
  return {{"/dev/ttyUSB0", {usb}}, {"/dev/ttyS0", {proto::SerialPortKind::Builtin{}}}};
}

// One port whose name makes the answer's body DEVICE_ANSWER_LIMIT bytes long.
std::vector<SerialPortInfo> longest_list() {
  std::vector<SerialPortInfo> ports{{"", {proto::SerialPortKind::Other{}}}};
  for (int turn = 0; turn < 4; ++turn) {
    const std::size_t size = proto::encode(DeviceAnswer{DeviceAnswer::Ports{ports}})->size();
    if (size == proto::DEVICE_ANSWER_LIMIT) {
      break;
    }
    ports[0].name.resize(ports[0].name.size() + proto::DEVICE_ANSWER_LIMIT - size, 'p');
  }
  return ports;
}

asio::awaitable<bool> listing_eventually(const std::function<bool()>& ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 10'000 && !ready(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return ready();
}

asio::awaitable<void> listing_settle() {
  for (int i = 0; i < 50; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

class PortListingTest : public testing::MachineFixture {
public:
  using MachineFixture::clock_;
  using MachineFixture::machine_side_closed;

  void serve(Answer answer) {
    answer_ = answer;
    start_machine({std::string(proto::DEVICE_PROTOCOL)},
                  [this](transport::Connection connection) { return serve_one(connection); });
  }

  void start_listing() {
    asio::co_spawn(io_, list_serial_ports(node_, device_key_, machine_key_.id()),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](const std::exception_ptr& error, Listed listed) {
                         EXPECT_FALSE(error);
                         listed_ = std::move(listed);
                       }));
  }

  asio::awaitable<void> until_listed() {
    const std::function<bool()> done = [this] {
      return listed_.has_value();
    };
    EXPECT_TRUE(co_await listing_eventually(done));
  }

  asio::awaitable<void> until_asked() {
    const std::function<bool()> asked = [this] {
      return !requests_.empty();
    };
    EXPECT_TRUE(co_await listing_eventually(asked));
  }

  // The job's failure with its causes; "" when it succeeded.
  std::string failure() const {
    return listed_ && !*listed_ ? listed_->error().chain_text() : std::string();
  }

  Answer answer_ = Answer::TwoPorts;
  std::vector<proto::DeviceRequest> requests_;
  std::optional<Listed> listed_;
  asio::cancellation_signal stop_;

private:
  asio::awaitable<void> serve_one(transport::Connection connection) {
    if (answer_ == Answer::RefusesAtOnce) {
      connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
      co_return;
    }
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    auto request = co_await proto::receive_typed_message<proto::DeviceRequest>(
        halves.second, proto::MAX_FRAME_LEN);
    if (!request) {
      co_return;
    }
    requests_.push_back(*request);
    DeviceAnswer answer;
    switch (answer_) {
    case Answer::TwoPorts:
      answer.value = DeviceAnswer::Ports{two_ports()};
      break;
    case Answer::NoPorts:
      answer.value = DeviceAnswer::Ports{};
      break;
    case Answer::Declined:
      answer.value = DeviceAnswer::Declined{"serial ports are not offered to this device"};
      break;
    case Answer::Opened:
      answer.value = DeviceAnswer::Opened{};
      break;
    case Answer::LongestList:
      answer.value = DeviceAnswer::Ports{longest_list()};
      break;
    case Answer::Refuses:
    case Answer::RefusesAtOnce:
      connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
      co_return;
    case Answer::TooLong: {
      // 65537 as u32 big-endian, and a body that never comes.
      const std::array<std::uint8_t, 4> header{0, 1, 0, 1};
      (void)co_await asio::async_write(halves.first, asio::buffer(header),
                                       asio::as_tuple(asio::use_awaitable));
      (void)co_await connection.closed();
      co_return;
    }
    case Answer::Silent:
      (void)co_await connection.closed();
      co_return;
    }
    auto answered = co_await proto::send_typed_message(halves.first, answer);
    EXPECT_TRUE(answered);
    (void)co_await connection.closed();
  }
};

struct AnswerCase {
  const char* name;
  Answer answer;
  // The ports the job gives, or its failure with its causes.
  std::vector<SerialPortInfo> ports;
  std::string failure;
};

asio::awaitable<void> lists_and_closes(PortListingTest* t, const AnswerCase& c) {
  co_await t->until_listed();
  CO_ASSERT_TRUE(t->listed_.has_value());
  EXPECT_EQ(t->failure(), c.failure);
  if (c.failure.empty()) {
    EXPECT_EQ(**t->listed_, c.ports);
  }
  if (c.answer == Answer::RefusesAtOnce) {
    co_return;
  }
  CO_ASSERT_TRUE(t->requests_.size() == 1);
  EXPECT_EQ(t->requests_[0], proto::DeviceRequest{proto::DeviceRequest::ListPorts{}});
  if (c.answer == Answer::Refuses || c.answer == Answer::TooLong) {
    co_return;
  }
  // Whatever the answer said, the job ends the connection as done.
  auto closed = co_await t->machine_side_closed();
  CO_ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, proto::CLOSE_DONE.code);
  EXPECT_EQ(closed->reason, proto::CLOSE_DONE.reason);
}

class PortListingAnswerTest : public PortListingTest,
                              public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PortListingAnswerTest, GivesItsOutcome) {
  serve(GetParam().answer);
  start_listing();
  run(io_, lists_and_closes(this, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PortListingAnswerTest,
    ::testing::Values(
        AnswerCase{"its ports in its order", Answer::TwoPorts, two_ports(), ""},
        AnswerCase{"no ports", Answer::NoPorts, {}, ""},
        AnswerCase{"an answer of exactly the limit", Answer::LongestList, longest_list(), ""},
        AnswerCase{"a refusal in the machine's words",
                   Answer::Declined,
                   {},
                   "serial ports are not offered to this device"},
        AnswerCase{"an answer to another question",
                   Answer::Opened,
                   {},
                   "the machine answered something else"},
        AnswerCase{"closed as not for this device",
                   Answer::Refuses,
                   {},
                   "this device may not use the machine"},
        // Whichever step meets the close: opening the stream, asking or reading the answer.
        AnswerCase{"closed as not for this device before any stream",
                   Answer::RefusesAtOnce,
                   {},
                   "this device may not use the machine"},
        AnswerCase{"an answer over the limit",
                   Answer::TooLong,
                   {},
                   "reading the machine's answer: a frame of 65537 bytes exceeds the limit"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) {
      std::string name;
      for (const char c : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
          name += c;
        }
      }
      return name;
    });

asio::awaitable<void> waits_for_the_answer(PortListingTest* t) {
  co_await t->until_asked();
  co_await listing_settle();
  t->clock_.advance(DEVICE_ANSWER_TIME_LIMIT - 1ms);
  co_await listing_settle();
  EXPECT_FALSE(t->listed_.has_value()) << "gave up before the limit";
  t->clock_.advance(1ms);
  co_await t->until_listed();
  EXPECT_EQ(t->failure(), "the machine did not answer");
}

TEST_F(PortListingTest, AMachineThatNeverAnswersFailsTwentySecondsAfterTheRequest) {
  serve(Answer::Silent);
  start_listing();
  run(io_, waits_for_the_answer(this));
}

asio::awaitable<void> waits_for_the_connection(PortListingTest* t) {
  co_await listing_settle();
  t->clock_.advance(DEVICE_CONNECT_LIMIT - 1ms);
  co_await listing_settle();
  EXPECT_FALSE(t->listed_.has_value()) << "gave up before the limit";
  t->clock_.advance(1ms);
  co_await t->until_listed();
  EXPECT_EQ(t->failure(),
            "the machine does not answer; it may be offline, or too old for serial ports");
}

TEST_F(PortListingTest, AMachineThatDoesNotConnectFailsAfterTwentySeconds) {
  // A machine that serves no protocol never completes a handshake.
  start_machine({}, {});
  start_listing();
  run(io_, waits_for_the_connection(this));
}

asio::awaitable<void> proof_decides(PortListingTest* t, bool proves) {
  co_await t->until_listed();
  if (proves) {
    EXPECT_EQ(t->failure(), "");
    co_return;
  }
  EXPECT_EQ(t->failure(), PQ_KEY_NOT_RECORDED);
  EXPECT_TRUE(t->requests_.empty()) << "asked a machine that did not prove its key";
  auto closed = co_await t->machine_side_closed();
  CO_ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, PQ_PROOF_CLOSE_CODE);
  EXPECT_EQ(closed->reason, NO_PQ_PROOF_REASON);
}

TEST_F(PortListingTest, AMachineProvingTheRecordedKeyIsAsked) {
  record_machine_key(pq_key_digest(derive_device_pq_key(machine_key_)->public_key()));
  serve(Answer::TwoPorts);
  start_listing();
  run(io_, proof_decides(this, true));
}

TEST_F(PortListingTest, AMachineProvingAnotherKeyIsNotAsked) {
  record_machine_key(pq_key_digest(derive_device_pq_key(device_key_)->public_key()));
  serve(Answer::TwoPorts);
  start_listing();
  run(io_, proof_decides(this, false));
}

} // namespace
} // namespace quorvel::mesh
