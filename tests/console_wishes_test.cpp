// Wishes from the console website answered by an admin's app against a running
// `quorvel_control run`: the website asks for a change in a network whose rules are signed, the
// app that opened the console fetches it and says no, then yes to the next one and reports it
// made; the website follows each to its end.

#include "console_entry.h"
#include "mesh_devices_fixture.h"

#include "quorvel/mesh/website/website_console.h"

#include "quorvel/proto/console_messages.h"

namespace quorvel::control::e2e {
namespace {

using proto::ConsoleReply;
using proto::ConsoleRequest;
using proto::WishAnswer;
using proto::WishState;

class ConsoleWishesTest : public MeshDevicesTest {
protected:
  // The answer to `device`'s `request`; none when the question failed.
  std::optional<ConsoleReply> ask(const MeshDevice& device, ConsoleRequest request) {
    auto reply = run(mesh::ask_console_service(*device.node, device.control, std::move(request)));
    if (!reply) {
      ADD_FAILURE() << reply.error().chain_text();
      return std::nullopt;
    }
    return std::move(*reply);
  }

  base::Result<void> answer(const MeshDevice& app, std::uint64_t wish, WishAnswer answer) {
    return run(mesh::answer_console_wish(*app.node, app.control, wish, std::move(answer)));
  }

  template <class Kind> static const Kind* as(const std::optional<ConsoleReply>& reply) {
    return reply ? std::get_if<Kind>(&reply->value) : nullptr;
  }

  // The wish that the app is shown first, if any.
  std::optional<proto::AskedWish> waiting(const MeshDevice& app) {
    std::optional<ConsoleReply> waits = ask(app, {ConsoleRequest::Wishes{}});
    const auto* shown = as<ConsoleReply::Waits>(waits);
    if (shown == nullptr || shown->wishes.empty()) {
      return std::nullopt;
    }
    return shown->wishes.front();
  }

  // Where the website's wish `number` stands.
  std::optional<WishState> state_of(const MeshDevice& site, const proto::ConsoleKey& session,
                                    std::uint64_t number) {
    std::optional<ConsoleReply> ended = ask(site, {ConsoleRequest::CheckWish{session, number}});
    const auto* state = as<ConsoleReply::Ended>(ended);
    return state != nullptr ? std::optional(*state) : std::nullopt;
  }
};

TEST_F(ConsoleWishesTest, TheAppThatOpenedTheConsoleAnswersItsWishes) {
  const std::optional<std::string> ticket =
      command({"network", "create", "wishes", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  MeshDevice* app = join_device(*ticket, device_info("laptop"));
  ASSERT_NE(app, nullptr);
  sign_rules("wishes", *app);
  // The website: a device of another network, named in the settings.
  const std::optional<std::string> other =
      command({"network", "create", "website", "--admin", "web@example.com"});
  ASSERT_TRUE(other);
  MeshDevice* site = join_device(*other, device_info("website"));
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(command({"console", "set", "https://console.example", site->id().to_string()}));

  const std::string from = "198.51.100.4";
  const std::optional<proto::ConsoleKey> entered =
      enter_console([&](ConsoleRequest request) { return ask(*app, std::move(request)); },
                    [&](ConsoleRequest request) { return ask(*site, std::move(request)); }, from);
  ASSERT_TRUE(entered);
  const proto::ConsoleKey session = *entered;
  const auto wish = [&](bool encrypt) -> std::optional<std::uint64_t> {
    std::optional<ConsoleReply> asked = ask(
        *site, {ConsoleRequest::AskWish{session, {{proto::WishChange::EncryptNames{encrypt}}}}});
    const auto* number = as<ConsoleReply::Asked>(asked);
    return number != nullptr ? std::optional(number->wish) : std::nullopt;
  };

  // No: the website sees it, and the wish cannot be answered again.
  const std::optional<std::uint64_t> first = wish(true);
  ASSERT_TRUE(first);
  std::optional<proto::AskedWish> shown = waiting(*app);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id, *first);
  EXPECT_EQ(shown->changes,
            (std::vector<proto::WishChange>{{proto::WishChange::EncryptNames{true}}}));
  ASSERT_TRUE(answer(*app, *first, {WishAnswer::No{}}));
  EXPECT_EQ(state_of(*site, session, *first), WishState{WishState::No{}});
  base::Result<void> again = answer(*app, *first, {WishAnswer::Yes{}});
  ASSERT_FALSE(again);
  // The control plane's refusal is the failure's own text.
  EXPECT_EQ(again.error().message(), proto::WISH_ANSWERED_ALREADY) << again.error().chain_text();
  EXPECT_FALSE(waiting(*app));

  // Yes, and then what the app made of it.
  const std::optional<std::uint64_t> second = wish(false);
  ASSERT_TRUE(second);
  shown = waiting(*app);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id, *second);
  ASSERT_TRUE(answer(*app, *second, {WishAnswer::Yes{}}));
  EXPECT_EQ(state_of(*site, session, *second), WishState{WishState::Making{}});
  ASSERT_TRUE(answer(*app, *second, {WishAnswer::Done{"names are shown in the clear"}}));
  EXPECT_EQ(state_of(*site, session, *second),
            WishState{WishState::Done{"names are shown in the clear"}});
}

} // namespace
} // namespace quorvel::control::e2e
