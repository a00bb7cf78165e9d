/*
 * Asks a control plane on loopback about certificates and checks how each outcome reads for the
 * caller. An answer comes back unchanged, and a refusal becomes an error made of its message
 * alone, with its code still attached. Silence and a failed connection share one outer text about
 * certificates, with the particular reason kept beneath it as the cause. The fixture's single
 * question is a List request with a limit of 20 s, and the silent case moves the clock by hand to
 * reach that limit.
 */
#include "quorvel/mesh/control_client/https_service.h"

#include "quorvel/mesh/control_client/control_refused.h"

#include "quorvel/proto/protocol_ids.h"

#include "control_plane_double.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;
using proto::HttpsReply;
using testing::answering;
using testing::Behaviour;
using testing::Reaction;

std::string https() {
  return std::string(proto::HTTPS_PROTOCOL);
}

class HttpsServiceTest : public testing::ControlPlaneDoubleTest {
protected:
  boost::asio::awaitable<base::Result<HttpsReply>> ask() {
    return ask_https_service(node_, address_, proto::HttpsRequest{proto::HttpsRequest::List{}},
                             20s);
  }
};

TEST_F(HttpsServiceTest, AnAnswerComesBackAsItIsAndTheConnectionClosesDone) {
  start_control({https()}, answering(HttpsReply{HttpsReply::Done{}}));
  auto reply = transport::testing::run(io_, ask());
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().chain_text() : "hung");
  EXPECT_EQ(**reply, HttpsReply{HttpsReply::Done{}});
  // The recorded body must decode to the very request that was asked; at() throws instead of
  // reading out of bounds if nothing arrived.
  EXPECT_EQ(*proto::decode<proto::HttpsRequest>(seen_->bodies.at(0)),
            proto::HttpsRequest{proto::HttpsRequest::List{}});
  expect_closed_done();
}

TEST_F(HttpsServiceTest, ARefusalIsItsMessageAlone) {
  start_control({https()},
                answering(HttpsReply{HttpsReply::Refused{
                    {proto::ControlErrorCode::Forbidden, "only admin devices can do this"}}}));
  auto reply = transport::testing::run(io_, ask());
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().chain_text(), "only admin devices can do this");
  EXPECT_EQ(control_refusal_code(reply->error()), proto::ControlErrorCode::Forbidden);
}

TEST_F(HttpsServiceTest, SilenceAfterConnectingIsAControlPlaneThatDoesNotAnswerAboutCertificates) {
  start_control({https()}, Behaviour{Reaction::Silent, {}});
  auto outcome = transport::testing::run(io_, let_time_pass(ask(), true, {20s - 1ms, 1ms}));
  ASSERT_TRUE(outcome);
  // The question is still open at the start and after 19.999 s, so it is the last millisecond that
  // ends it.
  EXPECT_EQ(outcome->first, (std::vector<bool>{false, false}));
  ASSERT_TRUE(outcome->second && !*outcome->second);
  // The chain joins the outer text and its cause with a colon. The cause is the same sentence the
  // other questions give for silence after connecting.
  EXPECT_EQ(outcome->second->error().chain_text(),
            "the control plane does not answer about certificates; it may need a newer Quorvel: "
            "the control plane does not answer");
  expect_closed_done();
}

TEST_F(HttpsServiceTest, AFailedConnectionIsTheCauseOfTheSameText) {
  // The control plane serves another protocol only, so the handshake fails.
  start_control({std::string(proto::CONTROL_PROTOCOL)});
  auto reply = transport::testing::run(io_, ask());
  ASSERT_TRUE(reply && !*reply);
  const std::string text = reply->error().chain_text();
  // message() is the outermost text alone, so it can be compared exactly, while the chain below is
  // checked only up to the cause, whose wording is left open.
  EXPECT_EQ(reply->error().message(),
            "the control plane does not answer about certificates; it may need a newer Quorvel");
  EXPECT_TRUE(text.starts_with(fmt::format(
      "the control plane does not answer about certificates; it may need a newer Quorvel: "
      "connecting to the control plane {}: ",
      control_key_.id().to_string())))
      << text;
}

} // namespace
} // namespace quorvel::mesh
