#include "quorvel/ip/packets/conversation_table.h"

#include "quorvel/ip/testing/packets.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::ip {
namespace {
using namespace std::chrono_literals;
using base::Bytes;
using namespace testing;
using Decision = ConversationDecision;

const DeviceAddresses A{base::Ipv4Address{{198, 18, 16, 5}}, *address("fd01::5").v6()};
const DeviceAddresses B{base::Ipv4Address{{198, 18, 16, 9}}, *address("fd01::9").v6()};
const DeviceAddresses B_WITHOUT_V4{std::nullopt, *address("fd01::9").v6()};
const std::vector<proto::PortRange> ALL_PORTS{{1, 65535}};
const std::vector<proto::PortRange> SSH_AND_DNS{{22, 22}, {53, 53}};

PacketFlow flow_of(const Bytes& packet) {
  auto flow = classify_packet(packet);
  EXPECT_TRUE(flow);
  return flow.value_or(PacketFlow{});
}

class ConversationTableTest : public ::testing::Test {
protected:
  Decision open(const Bytes& packet, base::Clock::duration at,
                const std::vector<proto::PortRange>& allowed = ALL_PORTS,
                const DeviceAddresses& receiver = B) {
    return open_conversation(table_, flow_of(packet), A, receiver, allowed, start_ + at);
  }
  // A packet from B back to A.
  Decision answer(const Bytes& packet, base::Clock::duration at) {
    return check_answer(table_, flow_of(packet), start_ + at);
  }

  ConversationTable table_;
  base::Clock::time_point start_ = base::Clock::time_point{} + 1000h;
};

TEST_F(ConversationTableTest, AnErrorAboutASentDatagramPassesWhileItsConversationLives) {
  const Bytes sent = udp_packet("198.18.16.5", 5353, "198.18.16.9", 53);
  ASSERT_EQ(open(sent, 0s, SSH_AND_DNS), Decision::Opened);
  const Bytes unreachable = unreachable_packet("198.18.16.9", "198.18.16.5", sent);
  EXPECT_EQ(answer(unreachable, 179s), Decision::Continued);
  // The error did not refresh the conversation.
  EXPECT_EQ(answer(unreachable, 180s), Decision::NotHandled);

  const Bytes from_elsewhere = unreachable_packet("198.18.16.7", "198.18.16.5", sent);
  EXPECT_EQ(answer(from_elsewhere, 1s), Decision::NotHandled);
}

TEST_F(ConversationTableTest, TheSendersErrorAboutAnAnswerContinuesItsOwnConversation) {
  ASSERT_EQ(open(udp_packet("198.18.16.5", 5353, "198.18.16.9", 53), 0s), Decision::Opened);
  const Bytes back = udp_packet("198.18.16.9", 53, "198.18.16.5", 5353);
  EXPECT_EQ(open(unreachable_packet("198.18.16.5", "198.18.16.9", back), 10s), Decision::Continued);
  EXPECT_EQ(open(unreachable_packet("198.18.16.5", "198.18.16.9", back), 180s),
            Decision::NotHandled);
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(ConversationTableTest, EchoNeedsAnyAllowedRangeAndLivesThirtySeconds) {
  const Bytes request = echo_packet("fd01::5", "fd01::9", 7);
  EXPECT_EQ(open(request, 0s, {}), Decision::Blocked);
  EXPECT_EQ(table_.size(), 0u);
  ASSERT_EQ(open(request, 0s, {{8080, 8080}}), Decision::Opened);
  const Bytes reply = echo_packet("fd01::9", "fd01::5", 7, false);
  EXPECT_EQ(answer(reply, 29s), Decision::Continued);
  EXPECT_EQ(answer(reply, 59s), Decision::NotHandled);
  // A request never answers anything, even inside a live conversation.
  ASSERT_EQ(open(request, 100s), Decision::Opened);
  EXPECT_EQ(answer(echo_packet("fd01::9", "fd01::5", 7), 101s), Decision::NotHandled);
  // A reply opens nothing.
  EXPECT_EQ(open(echo_packet("fd01::5", "fd01::9", 8, false), 0s), Decision::NotHandled);
}

TEST_F(ConversationTableTest, TcpLivesADayOnceAnsweredAndTwoMinutesAfterItsEnd) {
  const Bytes syn = tcp_packet("198.18.16.5", 40000, "198.18.16.9", 22, 0x02);
  const Bytes ack = tcp_packet("198.18.16.9", 22, "198.18.16.5", 40000, 0x10);
  ASSERT_EQ(open(syn, 0s), Decision::Opened);
  ASSERT_EQ(answer(tcp_packet("198.18.16.9", 22, "198.18.16.5", 40000, 0x12), 1s),
            Decision::Continued);
  EXPECT_EQ(answer(ack, 1s + 86399s), Decision::Continued);
  EXPECT_EQ(open(tcp_packet("198.18.16.5", 40000, "198.18.16.9", 22, 0x11), 100000s),
            Decision::Continued);
  EXPECT_EQ(answer(ack, 100000s + 119s), Decision::Continued);
  EXPECT_EQ(answer(ack, 100000s + 119s + 120s), Decision::NotHandled);
}

TEST_F(ConversationTableTest, AnUnansweredTcpConversationLivesTwoMinutes) {
  const Bytes syn = tcp_packet("198.18.16.5", 40000, "198.18.16.9", 22, 0x02);
  ASSERT_EQ(open(syn, 0s), Decision::Opened);
  EXPECT_TRUE(conversation_is_alive(table_, flow_of(syn).flow_key, start_ + 119s));
  EXPECT_FALSE(conversation_is_alive(table_, flow_of(syn).flow_key, start_ + 120s));
  // Once its time is up the next packet opens it anew.
  EXPECT_EQ(open(syn, 120s), Decision::Opened);
}

TEST_F(ConversationTableTest, EveryPacketRefreshesItsConversation) {
  const Bytes query = udp_packet("198.18.16.5", 5353, "198.18.16.9", 53);
  const Bytes response = udp_packet("198.18.16.9", 53, "198.18.16.5", 5353);
  ASSERT_EQ(open(query, 0s), Decision::Opened);
  EXPECT_EQ(open(query, 170s), Decision::Continued);
  EXPECT_EQ(answer(response, 340s), Decision::Continued);
  EXPECT_EQ(answer(response, 519s), Decision::Continued);
  EXPECT_EQ(answer(response, 699s), Decision::NotHandled);
}

TEST_F(ConversationTableTest, APortTheReceiverRefusesBlocksAndEndsItsConversation) {
  const Bytes to_web = tcp_packet("198.18.16.5", 40000, "198.18.16.9", 443);
  ASSERT_EQ(open(to_web, 0s), Decision::Opened);
  EXPECT_EQ(open(to_web, 1s, SSH_AND_DNS), Decision::Blocked);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(answer(tcp_packet("198.18.16.9", 443, "198.18.16.5", 40000, 0x12), 2s),
            Decision::NotHandled);
}

TEST_F(ConversationTableTest, OnlyPacketsBetweenTheTwoDevicesAreHandled) {
  struct Case {
    const char* name;
    Bytes packet;
    DeviceAddresses receiver;
  } cases[] = {
      {"another source", udp_packet("198.18.16.6", 1, "198.18.16.9", 53), B},
      {"another destination", udp_packet("198.18.16.5", 1, "198.18.16.8", 53), B},
      {"ipv4 to a receiver without ipv4", udp_packet("198.18.16.5", 1, "198.18.16.9", 53),
       B_WITHOUT_V4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open(c.packet, 0s, ALL_PORTS, c.receiver), Decision::NotHandled);
  }
  EXPECT_EQ(open(udp_packet("fd01::5", 1, "fd01::9", 53), 0s, ALL_PORTS, B_WITHOUT_V4),
            Decision::Opened);
}

TEST_F(ConversationTableTest, AClockThatGoesBackKeepsConversationsAlive) {
  const Bytes query = udp_packet("198.18.16.5", 5353, "198.18.16.9", 53);
  ASSERT_EQ(open(query, 0s), Decision::Opened);
  EXPECT_EQ(answer(udp_packet("198.18.16.9", 53, "198.18.16.5", 5353), -1h), Decision::Continued);
}

TEST_F(ConversationTableTest, AFullTableMakesRoomByDroppingTheLeastRecentlyUsed) {
  const auto query = [](std::size_t n) {
    return udp_packet("198.18.16.5", static_cast<std::uint16_t>(1 + n % 60000), "198.18.16.9",
                      static_cast<std::uint16_t>(1 + n / 60000));
  };
  for (std::size_t n = 0; n < MAX_CONVERSATIONS; ++n) {
    ASSERT_EQ(open(query(n), std::chrono::milliseconds(n)), Decision::Opened);
  }
  ASSERT_EQ(table_.size(), MAX_CONVERSATIONS);
  const auto now = std::chrono::seconds(10);
  ASSERT_EQ(open(query(MAX_CONVERSATIONS), now), Decision::Opened);
  EXPECT_EQ(table_.size(), MAX_CONVERSATIONS - CONVERSATIONS_PRUNED + 1);
  EXPECT_FALSE(table_.find(flow_of(query(0)).flow_key));
  EXPECT_FALSE(table_.find(flow_of(query(CONVERSATIONS_PRUNED - 1)).flow_key));
  EXPECT_TRUE(table_.find(flow_of(query(CONVERSATIONS_PRUNED)).flow_key));
  EXPECT_TRUE(table_.find(flow_of(query(MAX_CONVERSATIONS)).flow_key));
}

TEST_F(ConversationTableTest, AFullTableFirstDropsWhatHasExpired) {
  for (std::uint16_t n = 0; n < MAX_CONVERSATIONS; ++n) {
    // Every other one an echo, which expires after 30 s.
    const Bytes packet = n % 2 == 0 ? echo_packet("198.18.16.5", "198.18.16.9", n)
                                    : udp_packet("198.18.16.5", n, "198.18.16.9", 53);
    ASSERT_EQ(open(packet, 0s), Decision::Opened);
  }
  ASSERT_EQ(open(udp_packet("198.18.16.5", 1, "198.18.16.9", 54), 60s), Decision::Opened);
  EXPECT_EQ(table_.size(), MAX_CONVERSATIONS / 2 + 1);
}

} // namespace
} // namespace quorvel::ip
