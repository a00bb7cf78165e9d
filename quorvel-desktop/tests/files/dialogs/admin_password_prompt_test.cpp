// The administrator password question headless: when it lets the password go, that nothing of
// the typed password is left behind, and that a machine's refusal brings it back, against a
// machine's agent on loopback.

#include "quorvel/desktop/files/dialogs/admin_password_prompt.h"

#include "quorvel/desktop/files/browser/folder_actions.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop::admin_password_prompt_test {
namespace {

namespace asio = boost::asio;
using testing::HeadlessUi;

// Plain ASCII, so that it reads the same in UTF-8 and, once narrowed, in the toolkit's wide
// buffer.
constexpr std::string_view SECRET = "s3cret-pw";

// Whether `bytes` still hold the typed password anywhere.
bool holds_secret(const char* data, std::size_t size) {
  // The view is given its size, so the search goes on past zero bytes in the buffer, where an
  // ordinary C string would end.
  return std::string_view(data, size).find(SECRET) != std::string_view::npos;
}

// Whether the toolkit's editing state still holds the password, in either of its encodings.
bool toolkit_holds_secret(ImGuiContext& g) {
  // Searches each buffer up to its capacity and not its size, because shrinking or clearing an
  // ImGui vector leaves the old bytes in place behind the new end.
  const ImGuiInputTextState& state = g.InputTextState;
  std::string wide;
  for (int i = 0; i < state.TextW.Capacity; ++i) {
    // Narrowing one character at a time keeps ASCII intact, which is enough to find the password.
    wide.push_back(static_cast<char>(state.TextW.Data[i]));
  }
  // Besides the current text, ImGui keeps the text the field had when editing began, so that
  // Escape can restore it. Both could hold the password.
  return holds_secret(state.TextA.Data, static_cast<std::size_t>(state.TextA.Capacity)) ||
         holds_secret(state.InitialTextA.Data,
                      static_cast<std::size_t>(state.InitialTextA.Capacity)) ||
         holds_secret(wide.data(), wide.size());
}

struct PromptPage {
  AdminPasswordPrompt prompt;
  std::optional<std::string> given;
  // Counts the frames that returned a password, so one handed over twice is noticed even if the
  // text is the same.
  int times_given = 0;
  void draw() {
    // A password comes back only on the frame that confirms it; on all other frames the result is
    // empty.
    if (std::optional<std::string> password = show_admin_password_prompt(prompt, "nas")) {
      given = std::move(password);
      ++times_given;
    }
  }
};

TEST(AdminPasswordPrompt, ContinueWaitsForACharacterAndHandsThePasswordOverOnce) {
  HeadlessUi ui;
  PromptPage page;
  open_admin_password_prompt(page.prompt, crypto::EndpointId{}, false);
  const auto draw = [&] {
    page.draw();
  };
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("Administrator on nas"));
  EXPECT_FALSE(ui.find_text("nas did not accept that password."));
  // Both ways of confirming are tried on the empty field, and neither may hand anything over or
  // close the dialog.
  ASSERT_TRUE(ui.click_text("Continue", draw));
  ui.tap_key(ImGuiKey_Enter, draw);
  EXPECT_EQ(page.times_given, 0) << "an empty password is never sent";
  // An engaged password, even an empty one, is what marks the dialog as open.
  ASSERT_TRUE(page.prompt.password);

  // The click puts the keyboard focus in the field, so that the queued characters land there.
  ASSERT_TRUE(ui.click_text("Password", draw));
  // A string_view promises no terminating zero, so the text goes through a std::string that lives
  // until the call returns.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(SECRET).c_str());
  ui.frame(draw);
  EXPECT_EQ(*page.prompt.password, SECRET);
  EXPECT_FALSE(ui.find_text(std::string(SECRET))) << "the field shows no character of it";
  ASSERT_TRUE(ui.click_text("Continue", draw));
  // One more frame after the click, which would raise the count to 2 if the password were handed
  // over again.
  ui.frame(draw);
  EXPECT_EQ(page.times_given, 1);
  EXPECT_EQ(page.given, SECRET);
  EXPECT_FALSE(page.prompt.password) << "the dialog closes";
  EXPECT_FALSE(toolkit_holds_secret(*ui.context()));
}

TEST(AdminPasswordPrompt, EnterConfirmsAndCancelOrEscapeDropTheTypedPassword) {
  struct Case {
    const char* what;
    // Ends the step: a key, or a click on a button.
    std::optional<ImGuiKey_> key;
    // Set exactly when key is not, so the click below never gets a null name.
    const char* button;
    bool given;
  };
  const std::vector<Case> cases = {
      {"Enter in the field", ImGuiKey_Enter, nullptr, true},
      {"Escape", ImGuiKey_Escape, nullptr, false},
      {"Cancel", std::nullopt, "Cancel", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    HeadlessUi ui;
    PromptPage page;
    open_admin_password_prompt(page.prompt, crypto::EndpointId{}, false);
    const auto draw = [&] {
      page.draw();
    };
    // The field has the keyboard focus as the dialog opens.
    ui.frame(draw);
    ui.frame(draw);
    // Typed without clicking the field first, which only works if the dialog focuses it by itself.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(SECRET).c_str());
    ui.frame(draw);
    ASSERT_TRUE(page.prompt.password);
    ASSERT_EQ(*page.prompt.password, SECRET);
    if (test.key) {
      ui.tap_key(*test.key, draw);
    } else {
      ASSERT_TRUE(ui.click_text(test.button, draw));
    }
    ui.frame(draw);
    EXPECT_FALSE(page.prompt.password);
    EXPECT_EQ(page.given.has_value(), test.given);
    // Holds for all three endings: confirming has to wipe the toolkit's copy just as dropping the
    // password does.
    EXPECT_FALSE(toolkit_holds_secret(*ui.context()));
  }
}

TEST(AdminPasswordPrompt, WipingLeavesNoByteOfTheSecret) {
  std::string text(SECRET);
  // The spare room makes the capacity much larger than the nine characters, so the check below
  // also covers the bytes behind the text. The pointer is taken after this call because reserving
  // may move the buffer.
  text.reserve(64);
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  kit::wipe_secret_text(text);
  EXPECT_TRUE(text.empty());
  // Reads the storage through the earlier pointer, so the wipe has to empty the string without
  // releasing or exchanging its buffer.
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
}

// An agent that refuses every administrator request with a wrong password and lists nothing
// else.
asio::awaitable<void> refuse_admin(mesh::testing::AgentCall call) {
  // The answer depends only on the kind of request: an administrator request is refused whatever
  // its password, and everything else is not found. The two failures let the test tell a refused
  // password from an ordinary error.
  proto::AgentReply reply{proto::ErrorBody{proto::AgentErrorCode::NotFound, "not found"}};
  if (std::holds_alternative<proto::AgentCommand::Admin>(call.request.request.value)) {
    reply = proto::AgentReply{
        proto::ErrorBody{proto::AgentErrorCode::AdminPassword, "wrong administrator password"}};
  }
  (void)co_await mesh::testing::answer_and_finish(call.stream, reply);
}

// Runs a mesh node and an agent on one io_context. Both use the same in-memory lookup, through
// which the node finds the agent by its id. The agent is started once the node is built, and both
// are closed before the context goes away.
class AdminPasswordPromptOverTheMesh : public ::testing::Test {
protected:
  AdminPasswordPromptOverTheMesh()
      : node_{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
              {},
              bind_device(),
              lookup_} {
    auto agent = mesh::testing::TestAgent::start(io_.get_executor(), lookup_, refuse_admin);
    // An EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(agent) << agent.error().chain_text();
    agent_.emplace(std::move(*agent));
  }

  ~AdminPasswordPromptOverTheMesh() override {
    // The closing coroutines need the context, so they are run to their end here, while all
    // members still exist.
    transport::testing::run(io_, close_all(node_.endpoint, std::move(agent_)));
  }

  // Lists a folder through the real action and returns the failure it ends in. Without a password
  // the request is an ordinary one and comes back as not found; with one it goes out as an
  // administrator request and the password is refused.
  files::FileErrorText list_failure(std::optional<std::string> password) {
    files::FileAgentAccess access{std::make_shared<NodeSlot>(node_),
                                  std::make_shared<const mesh::DeviceKey>(device_key_)};
    files::MachineTarget target{"nas", std::move(password), agent_->id()};
    auto outcome = transport::testing::run(
        io_, files::list_folder_action(access, target, "/srv", std::nullopt));
    // There are two layers to pass, whether the run gave a result and whether that holds a listing
    // outcome, before the variant inside can be looked at.
    EXPECT_TRUE(outcome && *outcome);
    const auto* failure = std::get_if<files::FileErrorText>(&**outcome);
    EXPECT_NE(failure, nullptr);
    return failure != nullptr ? *failure : files::FileErrorText{};
  }

  // The order of these members matters: node_ is built from the context, the pool, the clock, the
  // key and the lookup, so all of them must be declared above it.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  const mesh::DeviceKey device_key_ = *mesh::DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  mesh::MeshNode node_;
  std::optional<mesh::testing::TestAgent> agent_;

private:
  // Called while node_ is being initialised, so it may only use members declared before node_.
  transport::Endpoint bind_device() {
    auto endpoint = transport::testing::bind_dialling_endpoint(
        io_.get_executor(), *device_key_.transport_key(), lookup_);
    return std::move(*endpoint);
  }

  // Takes the agent by value so that the coroutine owns it until its close has finished. The node
  // is closed first, then the agent.
  static asio::awaitable<void> close_all(transport::Endpoint node,
                                         std::optional<mesh::testing::TestAgent> agent) {
    co_await node.close();
    if (agent) {
      co_await agent->close();
    }
  }
};

TEST_F(AdminPasswordPromptOverTheMesh, ARefusedPasswordReopensTheDialogWithTheRedLine) {
  AdminPasswordPrompt prompt;
  // Another failure leaves the dialog closed.
  EXPECT_FALSE(reopen_when_refused(prompt, agent_->id(), list_failure(std::nullopt)));
  EXPECT_FALSE(prompt.password);

  // The same agent and folder as above, so the password alone turns the failure into one that
  // reopens the dialog.
  ASSERT_TRUE(reopen_when_refused(prompt, agent_->id(), list_failure("wrong")));
  EXPECT_TRUE(admin_prompt_open_for(prompt, agent_->id()));
  EXPECT_TRUE(prompt.refused);
  // Engaged but empty: the dialog is open and its field is blank.
  EXPECT_EQ(prompt.password, "") << "the refused password is not offered again";

  HeadlessUi ui;
  const auto draw = [&] {
    (void)show_admin_password_prompt(prompt, "nas");
  };
  ui.frame(draw);
  ui.frame(draw);
  const auto line = ui.find_text("nas did not accept that password.");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->colour, kit::RED);
}

} // namespace
} // namespace quorvel::desktop::admin_password_prompt_test
