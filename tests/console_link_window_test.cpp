// The console on the network's website in the app's real window, against a running
// `quorvel_control run` whose website is a device of another network: "Open in the browser"
// hands a stub browser the local file, the test enters with the link in it as the website does,
// and the website's wishes are answered in the app's dialog, yes and no; a website that moved
// is asked about first.

#include "admin_window_fixture.h"
#include "console_entry.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/testing/network_state.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_first_version.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/website/website_console.h"

#include "quorvel/proto/console_messages.h"

#include "quorvel/base/hex.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

namespace quorvel::control::e2e {
namespace {

using proto::ConsoleReply;
using proto::ConsoleRequest;
using proto::WishChange;

class ConsoleLinkTest : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    if (IsSkipped()) {
      return;
    }
    ada_.name_pictures_after("updates");
    // The browser: a script that keeps what it was given.
    browser_ = folder_.path() / "browser";
    browsed_ = folder_.path() / "browsed";
    std::ofstream(browser_) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << browsed_.string() << "'\n";
    std::filesystem::permissions(browser_, std::filesystem::perms::owner_all);
  }

  // The network's first rules, signed by `admin`, put beside the running control plane.
  static void sign_rules(std::string_view name, const Member& admin) {
    const std::uint64_t now = base::unix_time_ms();
    auto draft = mesh::build_first_rules_document(
        testing::network_state_in_store(db(), name, admin.device.id, now).value(), admin.device.id,
        now);
    ASSERT_TRUE(draft) << draft.error().chain_text();
    auto keys = mesh::device_signing_keys(*admin.key);
    ASSERT_TRUE(keys);
    auto sealed = mesh::sign_rules_draft(std::move(*draft), nullptr, *keys);
    ASSERT_TRUE(sealed && *sealed) << (sealed ? "no version" : sealed.error().chain_text());
    store_chain(name, mesh::rules_versions_of(std::move(**sealed)));
  }

  // The signed rules the control plane keeps now.
  static std::shared_ptr<const mesh::Known> kept_rules(std::string_view name) {
    Store store = open_store(db()).value();
    return load_known_rules(store, network_id(name)).value();
  }

  std::optional<ConsoleReply> ask(const Member& device, ConsoleRequest request) {
    auto reply = run(mesh::ask_console_service(device.node, device.control, std::move(request)));
    if (!reply) {
      ADD_FAILURE() << reply.error().chain_text();
      return std::nullopt;
    }
    return std::move(*reply);
  }

  // The link that the browser was handed, read from the file it was given; none when no
  // browser was started within the wait.
  std::optional<std::string> link_in_browser() {
    for (int look = 0; look < 600 && !std::filesystem::exists(browsed_); ++look) {
      std::this_thread::sleep_for(100ms);
    }
    std::ifstream given(browsed_);
    std::string path((std::istreambuf_iterator<char>(given)), std::istreambuf_iterator<char>());
    struct stat seen{};
    if (::stat(path.c_str(), &seen) != 0) {
      ADD_FAILURE() << "the browser got " << path << ", which is not there";
      return std::nullopt;
    }
    // The secret in it is for this account alone.
    EXPECT_EQ(seen.st_mode & 0777, 0600u);
    std::ifstream file(path);
    const std::string page((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const std::size_t start = page.find("url=");
    const std::size_t end = page.find('"', start);
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "no link in " << page;
      return std::nullopt;
    }
    std::filesystem::remove(browsed_);
    return page.substr(start + 4, end - start - 4);
  }

  // The website enters with the link's secret from "198.51.100.4".
  std::optional<proto::ConsoleKey> enter_with(const Member& site, const std::string& link) {
    const std::size_t hash = link.find("/#");
    if (hash == std::string::npos) {
      ADD_FAILURE() << "no secret in " << link;
      return std::nullopt;
    }
    base::Result<base::Bytes> secret = base::from_hex(link.substr(hash + 2));
    if (!secret || secret->size() != 32) {
      ADD_FAILURE() << "the secret of " << link << " is not 32 bytes";
      return std::nullopt;
    }
    ConsoleRequest::Enter enter;
    std::copy(secret->begin(), secret->end(), enter.link.begin());
    const std::string from = "198.51.100.4";
    enter.from.assign(from.begin(), from.end());
    const std::optional<ConsoleReply> entered = ask(site, {enter});
    const auto* session = entered ? std::get_if<ConsoleReply::Entered>(&entered->value) : nullptr;
    if (session == nullptr) {
      ADD_FAILURE() << "the website could not enter";
      return std::nullopt;
    }
    return session->session;
  }

  std::optional<std::uint64_t> wish(const Member& site, const proto::ConsoleKey& session,
                                    std::vector<WishChange> changes) {
    const std::optional<ConsoleReply> asked =
        ask(site, {ConsoleRequest::AskWish{session, std::move(changes)}});
    const auto* number = asked ? std::get_if<ConsoleReply::Asked>(&asked->value) : nullptr;
    if (number == nullptr) {
      ADD_FAILURE() << "the website's wish was not taken";
      return std::nullopt;
    }
    return number->wish;
  }

  // Where the website's wish stands, once it is no longer waiting or being made.
  std::optional<proto::WishState> ended(const Member& site, const proto::ConsoleKey& session,
                                        std::uint64_t number) {
    for (int look = 0; look < 600; ++look) {
      const std::optional<ConsoleReply> state =
          ask(site, {ConsoleRequest::CheckWish{session, number}});
      const auto* now = state ? std::get_if<ConsoleReply::Ended>(&state->value) : nullptr;
      if (now != nullptr && !std::holds_alternative<proto::WishState::Waiting>(now->value) &&
          !std::holds_alternative<proto::WishState::Making>(now->value)) {
        return *now;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  std::filesystem::path browser_;
  std::filesystem::path browsed_;
};

TEST_F(ConsoleLinkTest, TheWebsiteOpenedFromTheAppAsksAndTheAppAnswers) {
  const std::string name = "console-link";
  const std::optional<std::string> ticket =
      command({"network", "create", name, "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  laptop_ = joined(*ticket, "laptop", /*save_key=*/true);
  ASSERT_NE(laptop_, nullptr);
  sign_rules(name, *laptop_);
  const std::optional<std::string> other =
      command({"network", "create", "website", "--admin", "web@example.com"});
  ASSERT_TRUE(other);
  Member* site = joined(*other, "website");
  ASSERT_NE(site, nullptr);
  ASSERT_TRUE(command({"console", "set", "https://console.example", site->device.id.to_string()}));
  run(mesh::close_mesh_endpoint(laptop_->node.endpoint, base::SystemClock::instance()));
  ASSERT_TRUE(ada_.start(laptop_->state, desktop::Page::Console, {{"BROWSER", browser_.string()}}));

  ASSERT_TRUE(ada_.shows("https://console.example")) << ada_.texts_text();
  ada_.save_picture("console-page");
  ASSERT_TRUE(ada_.click("Open in the browser"));
  const std::optional<std::string> link = link_in_browser();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->starts_with("https://console.example/#")) << *link;
  const std::optional<proto::ConsoleKey> session = enter_with(*site, *link);
  ASSERT_TRUE(session);
  EXPECT_TRUE(ada_.shows(", from 198.51.100.4")) << ada_.texts_text();

  // A wish of three changes; yes, and the change is in the rules' next version.
  const std::uint64_t before = kept_rules(name)->newest_number();
  const std::optional<std::uint64_t> first =
      wish(*site, *session,
           {{WishChange::Tags{laptop_->device.id, {"web"}, {}}},
            {WishChange::AddRule{"user:ada@example.com", "laptop", "read", ""}},
            {WishChange::Invite{"bo@example.com", proto::MemberRole::Member, 86400}}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(ada_.shows("The website asks for")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Without an answer nothing changes, in 5 min.")) << ada_.texts_text();
  ada_.save_picture("wish-dialog");
  // The button takes no click in the dialog's first second.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(ada_.click("Yes, make the change"));
  const std::optional<proto::WishState> made = ended(*site, *session, *first);
  ASSERT_TRUE(made);
  ASSERT_TRUE(std::holds_alternative<proto::WishState::Done>(made->value)) << ada_.texts_text();
  const std::shared_ptr<const mesh::Known> after = kept_rules(name);
  EXPECT_GT(after->newest_number(), before);
  bool tagged = false;
  for (const mesh::Member& member : after->document.devices) {
    tagged = tagged || (member.name == "laptop" && std::find(member.tags.begin(), member.tags.end(),
                                                             "web") != member.tags.end());
  }
  EXPECT_TRUE(tagged);
  ASSERT_TRUE(ada_.shows("Made on the website's wish")) << ada_.texts_text();
  ada_.save_picture("wish-tickets");
  ASSERT_TRUE(ada_.click("Done"));
  EXPECT_TRUE(ada_.stops_showing("Made on the website's wish"));

  // An update, then two more wishes: three noes in a row end the console.
  const std::optional<std::uint64_t> update =
      wish(*site, *session, {{WishChange::Update{{laptop_->device.id}}}});
  ASSERT_TRUE(update);
  ASSERT_TRUE(ada_.shows("The website asks for")) << ada_.texts_text();
  ada_.save_picture("update-wish");
  ASSERT_TRUE(ada_.click("No"));
  ASSERT_TRUE(ended(*site, *session, *update));
  ASSERT_TRUE(ada_.stops_showing("The website asks")) << ada_.texts_text();
  for (const bool on : {true, false}) {
    const std::optional<std::uint64_t> next =
        wish(*site, *session, {{WishChange::EncryptNames{on}}});
    ASSERT_TRUE(next);
    ASSERT_TRUE(ada_.shows("The website asks")) << ada_.texts_text();
    ASSERT_TRUE(ada_.click("No"));
    // The next wish's dialog has the same words: this one must be gone first.
    ASSERT_TRUE(ada_.stops_showing("The website asks")) << ada_.texts_text();
    // The third no in a row ends the console, and the website's session with it.
    if (on) {
      ASSERT_TRUE(ended(*site, *session, *next));
    }
  }
  EXPECT_TRUE(ada_.shows("You said no 3 times in a row")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Open in the browser")) << ada_.texts_text();

  // The website moved: the app asks before it trusts the new address.
  ASSERT_TRUE(command({"console", "set", "https://moved.example", site->device.id.to_string()}));
  ASSERT_TRUE(ada_.shows("https://moved.example")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Open in the browser"));
  ASSERT_TRUE(ada_.shows("The website has another address")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Cancel"));
  EXPECT_TRUE(ada_.stops_showing("The website has another address"));
  EXPECT_FALSE(std::filesystem::exists(browsed_));
}

} // namespace
} // namespace quorvel::control::e2e
