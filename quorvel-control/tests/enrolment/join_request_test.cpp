#include "quorvel/control/enrolment/join_request.h"

#include "../control_server_fixture.h"

#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/relays/relays.h"

#include "quorvel/proto/control_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::OFFICE;

const proto::DeviceInfo LAPTOP_INFO{"Ada-Laptop.local", "linux", "x86_64", "1.0 (build 200)"};

class JoinRequestTest : public testing::ControlServerTest {
protected:
  std::string key(const std::string& network, JoinKeyTerms terms) {
    auto made = create_join_key(store_, network, terms, nullptr, clock_.unix_time_ms());
    EXPECT_TRUE(made) << made.error().chain_text();
    return made ? made->key : "";
  }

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
    const auto* refusal = answer.error().reason<proto::ControlError>();
    if (refusal == nullptr) {
      return "no refusal: " + answer.error().chain_text();
    }
    return fmt::format("{}: {}", static_cast<int>(refusal->code), refusal->message);
  }
  static std::string refused(proto::ControlErrorCode code, std::string_view text) {
    return fmt::format("{}: {}", static_cast<int>(code), text);
  }
};

TEST_F(JoinRequestTest, AMachineJoinsAndIsAnsweredWithItsNetworkRecordAndRelays) {
  ASSERT_TRUE(set_relay_urls(store_, std::vector<std::string>{"https://ours.example/"}));
  const std::string machine_key = key(OFFICE, {});
  auto changes = server_.live()->changes.subscribe(io_.get_executor());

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
  EXPECT_EQ(*announced, base::BroadcastItem<std::string>(std::string(OFFICE)));

  EXPECT_EQ(outcome(join(device_id(2), machine_key)),
            refused(proto::ControlErrorCode::InvalidKey, "join key is invalid, already used or "
                                                         "expired"))
      << "a single-use key works once";
}

TEST_F(JoinRequestTest, ActivityNamesThePersonAndTheKindAndWhetherTheDeviceWaits) {
  add_person(1, OFFICE, "ada@example.com", "admin");
  add_person(2, OFFICE, "bob@example.com");
  exec(std::string("UPDATE networks SET approve_devices = 1 WHERE id = '") + OFFICE + "'");
  ASSERT_TRUE(join(device_id(1),
                   key(OFFICE, {.person = "ada@example.com", .expiry = 3600, .client = true})));
  ASSERT_TRUE(join(device_id(2), key(OFFICE, {.person = "bob@example.com", .client = true})));
  ASSERT_TRUE(join(device_id(3), key(OFFICE, {.client = true, .reusable = true}),
                   {"printer", "linux", "arm64", "1.0"}));
  EXPECT_EQ(testing::control_records(db_),
            (std::vector<std::string>{
                "ada@example.com enrolled ada-laptop as an admin client with an invite",
                "bob@example.com enrolled ada-laptop-2 as a client with an invite",
                "printer joined as a client (printer); it waits for approval"}));
}

TEST_F(JoinRequestTest, StoreRefusalsAreAnsweredWithTheirTexts) {
  const std::string machine_keys = key(OFFICE, {.reusable = true});
  ASSERT_TRUE(join(device_id(1), machine_keys));
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  };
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

TEST_F(JoinRequestTest, StrangersWithWrongKeysDoNotKeepInvitedDevicesOut) {
  const std::string wrong = "qvk-000000000000000000000000000000000000000000000000";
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

  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(
      outcome(join(device_id(8), wrong)),
      refused(proto::ControlErrorCode::InvalidKey, "join key is invalid, already used or expired"));
}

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

} // namespace
} // namespace quorvel::control
