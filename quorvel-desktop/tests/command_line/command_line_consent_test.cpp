/*
 * Tests how the command line gets access through a question in the app: the answers to its polls,
 * the dialog that settles the question, and the making of the ticket. A poll starts the question
 * or keeps it alive, drawing the dialog settles it with a ticket or a reason, and a later poll
 * carries that away as one line beginning with wait, ticket or no. Time comes from a ManualClock
 * and ticket actions finish when the test runs the io_context, so each stage can be looked at on
 * its own.
 */
#include "quorvel/desktop/command_line/command_line_consent.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/rules/ticket_text.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::desktop::command_line_consent_test {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessUi;

TEST(CommandLineConsent, PollsRefusalsAndTicketsFollowTheQuestionsLife) {
  base::ManualClock clock;
  CommandLineConsent consent(clock);
  // The flag is true only for the poll that starts a new question; repeated polls, refusals and
  // tickets carry false.
  const ConsentAnswer wait_new{"wait", true};
  const ConsentAnswer wait{"wait", false};

  EXPECT_FALSE(consent.command_line_still_asking()) << "no poll yet";
  EXPECT_EQ(consent.answer_command_line(), wait_new);
  EXPECT_EQ(consent.answer_command_line(), wait);
  EXPECT_TRUE(consent.command_line_still_asking());

  // A refusal is answered for 60 s, then the next poll starts a new question.
  consent.refuse_command_line("it was not allowed in the Quorvel app");
  clock.advance(59s + 999ms);
  // The 60 s count from the refusal and end exactly there: at 59.999 s the refusal is still the
  // answer, and 1 ms later the poll starts a new question.
  EXPECT_EQ(consent.answer_command_line(),
            (ConsentAnswer{"no it was not allowed in the Quorvel app", false}));
  EXPECT_FALSE(consent.command_line_still_asking()) << "a refusal stays without polls";
  clock.advance(1ms);
  EXPECT_EQ(consent.answer_command_line(), wait_new);

  // A ticket goes to the next poll only; the poll after that asks again.
  EXPECT_TRUE(consent.allow_command_line("qvjTICKET"));
  EXPECT_EQ(consent.answer_command_line(), (ConsentAnswer{"ticket qvjTICKET", false}));
  EXPECT_EQ(consent.answer_command_line(), wait_new);

  // 6 s without a poll still count; past them the question and a late ticket are dropped.
  clock.advance(6s);
  EXPECT_TRUE(consent.command_line_still_asking());
  clock.advance(1ns);
  EXPECT_FALSE(consent.command_line_still_asking());
  EXPECT_FALSE(consent.allow_command_line("qvjLATE"));
  // The late ticket left nothing behind that a later poll could pick up.
  EXPECT_EQ(consent.state(), ConsentState{ConsentState::Idle{}});
}

proto::Device own_device(std::optional<std::string> user, proto::MemberRole role,
                         proto::DeviceStatus status = proto::DeviceStatus::Active) {
  proto::Device device;
  device.name = "ann-laptop";
  device.user = std::move(user);
  device.role = role;
  device.status = status;
  return device;
}

// The App's side of the consent step: a modal frame that stays open until the test closes it,
// the toasts, and ticket actions whose outcome the test gives.
struct Fixture {
  // Declared before `step`, because members are built in order and the consent made there keeps
  // reading this clock as tests advance it.
  base::ManualClock clock;
  ConsentStep step{std::make_shared<CommandLineConsent>(clock), std::nullopt};
  SessionState snapshot;
  std::optional<crypto::EndpointId> own_id = crypto::EndpointId{};
  // What the modal reports back after each frame; false means that the person closed the dialog.
  bool modal_open = true;
  int modal_frames = 0;
  std::vector<std::string> toasts;
  std::vector<InviteTerms> asked;
  boost::asio::io_context io;
  // The outcome the next ticket action ends with.
  base::Result<std::string> outcome = std::string("qvjTICKET");
  ConsentServices services;

  // The services capture `this`, so a Fixture must stay where it was built: a copy or move would
  // leave them pointing at the old one.
  Fixture() {
    snapshot.this_device = own_device("ann@example.com", proto::MemberRole::Member);
    services.modal = [this](const kit::ModalRequest& request,
                            const std::function<void()>& content) {
      EXPECT_EQ(request.id, "command-line");
      EXPECT_EQ(request.title, "Let the command line use your network?");
      EXPECT_EQ(request.width, 440.0f);
      ++modal_frames;
      // Drawing the content straight into the headless frame puts the dialog's texts and buttons
      // within reach of find_text and click.
      content();
      return modal_open;
    };
    services.toast = [this](std::string text, kit::Colour colour, std::chrono::seconds seconds) {
      EXPECT_EQ(colour, kit::GREEN);
      EXPECT_EQ(seconds, 4s);
      toasts.push_back(std::move(text));
    };
    services.repaint_within = [](double seconds) {
      EXPECT_EQ(seconds, 1.0);
    };
    services.start_ticket = [this](InviteTerms terms) -> std::optional<StartedAction> {
      asked.push_back(terms);
      // The outcome is a parameter and not a capture: a coroutine keeps its parameters in its own
      // frame, while captures would die with this local lambda before the action runs.
      auto run = [](base::Result<std::string> outcome)
          -> boost::asio::awaitable<base::Result<std::string>> {
        co_return outcome;
      };
      return start_action(io.get_executor(), run(outcome), {});
    };
  }

  std::function<void()> page() {
    return [this] {
      draw_command_line_consent(step, snapshot, own_id, services);
    };
  }
  std::string poll() { return step.consent->answer_command_line().text; }
  void press(HeadlessUi& ui, const std::string& label) {
    // The label is looked up in the last frame, so one is drawn first. A missing button ends only
    // this function, not the test.
    ui.frame(page());
    auto button = ui.find_text(label);
    ASSERT_TRUE(button) << label;
    ui.click({button->min.x + 2, button->min.y + 2}, page());
  }
};

TEST(CommandLineConsentDialog, AllowGivesTheToolASingleUseTicketOnItsNextPoll) {
  Fixture f;
  HeadlessUi ui;
  // The dialog exists only while a question is open, so a poll has to come before the first frame.
  EXPECT_EQ(f.poll(), "wait");
  ui.frame(f.page());
  EXPECT_TRUE(ui.find_text("The command qv on this computer asks for access."));
  f.press(ui, "Allow");
  ASSERT_EQ(f.asked.size(), 1u);
  // The ticket is asked for the device's own user and role, and lasts 300 seconds.
  EXPECT_EQ(f.asked[0],
            (InviteTerms{"ann@example.com", 300, true, proto::MemberRole::Member, false}));
  // While the ticket is made the buttons give way to a spinner and the tool waits.
  ui.frame(f.page());
  EXPECT_FALSE(ui.find_text("Allow"));
  EXPECT_FALSE(ui.find_text("Do not allow"));
  EXPECT_EQ(f.poll(), "wait");
  // This ends the action, but the toast comes from the drawing code, so its outcome shows after
  // one more frame.
  f.io.run();
  ui.frame(f.page());
  EXPECT_EQ(f.toasts, std::vector<std::string>{"The command line can use your network"});
  EXPECT_EQ(f.poll(), "ticket qvjTICKET");
  ui.frame(f.page());
  // The outcome is taken up once: drawing again adds no second toast.
  EXPECT_EQ(f.toasts.size(), 1u);
  EXPECT_EQ(f.poll(), "wait") << "the next poll is a new question";
}

TEST(CommandLineConsentDialog, EveryWayOfNotMakingATicketReachesTheToolAsOneLine) {
  struct Case {
    const char* name;
    std::optional<proto::Device> own;
    bool own_id_known;
    // What the person does: "" nothing, a button's label, or "close".
    std::string act;
    base::Result<std::string> outcome;
    std::string answer;
  };
  const auto member = own_device("ann@example.com", proto::MemberRole::Member);
  // Rows that do not press Allow still carry the outcome "x", which must not turn up in their
  // answers.
  const Case cases[] = {
      {"no own record", std::nullopt, true, "", std::string("x"),
       "no the Quorvel app is not connected to your network right now; try again in a moment"},
      {"waiting for approval",
       own_device("ann@example.com", proto::MemberRole::Member, proto::DeviceStatus::Pending), true,
       "", std::string("x"),
       "no the Quorvel app is not connected to your network right now; try again in a moment"},
      {"no own id", member, false, "", std::string("x"),
       "no the Quorvel app is not connected to your network right now; try again in a moment"},
      {"a member's device without owner", own_device(std::nullopt, proto::MemberRole::Member), true,
       "", std::string("x"),
       "no the app\u2019s device belongs to nobody, so ask an admin for a ticket and use `qv "
       "join <ticket>`"},
      {"the person refuses", member, true, "Do not allow", std::string("x"),
       "no it was not allowed in the Quorvel app"},
      {"the person closes the dialog", member, true, "close", std::string("x"),
       "no it was not allowed in the Quorvel app"},
      {"the ticket fails", member, true, "Allow",
       base::Error("only admin devices can do this").context("making the\ninvitation"),
       "no the Quorvel app got no ticket: making the invitation: only admin devices can do this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.snapshot.this_device = c.own;
    if (!c.own_id_known) {
      f.own_id.reset();
    }
    f.outcome = c.outcome;
    HeadlessUi ui;
    EXPECT_EQ(f.poll(), "wait");
    // Closing the dialog counts as a refusal and gives the same answer as the button "Do not
    // allow".
    if (c.act == "close") {
      f.modal_open = false;
      ui.frame(f.page());
    } else if (!c.act.empty()) {
      f.press(ui, c.act);
      // Returns at once after "Do not allow", as no ticket action was started.
      f.io.run();
    }
    // For rows with an empty act this is the only frame: drawing the step is enough to refuse,
    // with no click.
    ui.frame(f.page());
    // The answer has to stay on one line, so the break in "making the\ninvitation" arrives as a
    // space, and the context stands before the error itself.
    EXPECT_EQ(f.poll(), c.answer);
    EXPECT_TRUE(f.toasts.empty());
  }
}

TEST(CommandLineConsentDialog, AnOwnerlessAdminDeviceMayAskAndTheDialogLeavesWithTheTool) {
  Fixture f;
  // The role decides here: a member's device without an owner is refused in the table above, while
  // an admin's may ask and gets a ticket that names no person.
  f.snapshot.this_device = own_device(std::nullopt, proto::MemberRole::Admin);
  HeadlessUi ui;
  EXPECT_EQ(f.poll(), "wait");
  f.press(ui, "Allow");
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0].person, std::nullopt);
  EXPECT_EQ(f.asked[0].role, proto::MemberRole::Admin);

  // The tool stops polling: the dialog goes, and the ticket made later is dropped.
  f.clock.advance(6s + 1ms);
  f.io.run();
  const int frames = f.modal_frames;
  ui.frame(f.page());
  // The modal was not called again, so the dialog is gone although nobody answered it.
  EXPECT_EQ(f.modal_frames, frames);
  EXPECT_TRUE(f.toasts.empty());
  // The dropped ticket does not leak into the new question, which starts with a plain wait.
  EXPECT_EQ(f.poll(), "wait");
}

TEST(CommandLineConsentTicket, TheTermsBecomeTheInvitationAndItsTicketText) {
  boost::asio::io_context io;
  proto::JoinTicket ticket;
  ticket.key = "qvk-abc";
  std::optional<mesh::InviteRequest> seen;
  std::chrono::milliseconds limit{};
  CreateInvite create = [&](mesh::InviteRequest request, std::chrono::milliseconds time_limit)
      -> boost::asio::awaitable<base::Result<mesh::IssuedTicket>> {
    // Records what it was called with, so that the translation of the terms can be checked after
    // the run.
    seen = request;
    limit = time_limit;
    co_return mesh::IssuedTicket{ticket, std::nullopt};
  };
  std::optional<base::Result<std::string>> made;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // A named value: g++ 12 frees a braced temporary of a co_await's call twice.
        InviteTerms terms{"ann@example.com", 300, true, proto::MemberRole::Admin, false};
        made = co_await make_command_line_ticket(std::move(terms), create);
      },
      boost::asio::detached);
  io.run();
  // Empty if the coroutine never finished, and false inside if it ended with an error; both must
  // be ruled out before the double dereference below.
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(**made, *mesh::encode_join_ticket(ticket));
  EXPECT_TRUE(made->value().starts_with("qvj"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->owner, "ann@example.com");
  EXPECT_EQ(seen->kind, proto::DeviceKind::Client);
  EXPECT_EQ(seen->role, proto::MemberRole::Admin);
  EXPECT_FALSE(seen->reusable);
  EXPECT_EQ(seen->validity_secs, 300u);
  // This limit is not part of the terms; make_command_line_ticket passes it by itself.
  EXPECT_EQ(limit, 20s);
}

} // namespace
} // namespace quorvel::desktop::command_line_consent_test
