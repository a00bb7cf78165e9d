/*
 * Checks how lines from the app's pipe turn into events and answers, and which requests are
 * refused beforehand. The first test runs lines through a channel and a consent object that share
 * one sequence of calls, so each expectation depends on the polls and the decision before it. The
 * second puts whole requests against hand-built session states, where the phase and the device
 * list together decide between a refusal text and no refusal.
 */
#include "quorvel/desktop/instance/app_pipe_answers.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(AppPipeAnswers, LinesGoToTheAppAndTheToolIsAnsweredFromTheConsentCell) {
  // Counts the channel's calls to its wake function, which shows whether a line queued something
  // new for the app.
  int wakes = 0;
  AppChannel channel([&wakes] { ++wakes; });
  base::ManualClock clock;
  CommandLineConsent consent(clock);

  EXPECT_EQ(answer_app_pipe_line(app_event::Show{}, channel, consent), std::nullopt);
  EXPECT_EQ(answer_app_pipe_line(app_event::ShowPage{Page::Files}, channel, consent), std::nullopt);
  EXPECT_EQ(answer_app_pipe_line(app_event::CommandLine{}, channel, consent), "wait");
  EXPECT_EQ(answer_app_pipe_line(app_event::CommandLine{}, channel, consent), "wait");
  // Taking the events empties the channel, so the check after the refusal sees only what was
  // queued later.
  EXPECT_EQ(channel.take_all(),
            (std::vector<AppEvent>{app_event::Show{}, app_event::ShowPage{Page::Files},
                                   app_event::CommandLine{}}))
      << "the App hears of the question once, not of every poll";
  // Four lines went in but three wakes came out: one for Show, one for ShowPage and one for the
  // first CommandLine. The repeated poll added no event and so woke nobody.
  EXPECT_EQ(wakes, 3);

  // Once a decision stands, the next poll gets "no " and the reason instead of "wait", and it
  // raises no new question.
  consent.refuse_command_line("it was not allowed in the Quorvel app");
  EXPECT_EQ(answer_app_pipe_line(app_event::CommandLine{}, channel, consent),
            "no it was not allowed in the Quorvel app");
  EXPECT_TRUE(channel.take_all().empty());
}

// The id must parse as an endpoint id, because the result is unwrapped without a check.
proto::Device device_with_id(const std::string& id) {
  proto::Device device;
  device.id = mesh::parse_endpoint_id(id).value();
  device.name = "shell";
  return device;
}

TEST(AppPipeAnswers, AnOpenIsTakenOnlyForADeviceOfTheNetworkTheAppIsIn) {
  // Ed25519's base point and 64 × "a": both are endpoint ids.
  const std::string known = "5866666666666666666666666666666666666666666666666666666666666666";
  const std::string unknown(64, 'a');
  SessionState outside;
  outside.phase = SessionPhase{SessionPhase::NotInNetwork{}};
  SessionState starting;
  starting.phase = SessionPhase{SessionPhase::Connecting{}};
  SessionState connected;
  connected.phase = SessionPhase{SessionPhase::Connected{}};
  connected.devices = SharedList<proto::Device>({device_with_id(known)});
  // Copied from the connected state so that it keeps the device list; only the phase differs.
  SessionState reconnecting = connected;
  reconnecting.phase = SessionPhase{SessionPhase::Reconnecting{"gone"}};
  SessionState ended;
  ended.phase = SessionPhase{SessionPhase::MembershipEnded{}};

  struct Case {
    const char* name;
    // A reference, so the session states above must outlive the table.
    const SessionState& session;
    std::vector<AppPipeLine> lines;
    std::optional<std::string> refusal;
  };
  // The refusal names the id that was asked for, so each text belongs to one particular Open.
  const std::string not_here = "cannot open " + unknown + ": it is not a device of this network";
  const std::string no_network = "cannot open " + known + ": this computer is in no network";
  const Case cases[] = {
      {"a device of the network", connected, {app_event::Open{known}}, std::nullopt},
      {"the last list while reconnecting", reconnecting, {app_event::Open{known}}, std::nullopt},
      {"no such device", connected, {app_event::Open{unknown}}, not_here},
      {"one unknown among known ones",
       connected,
       {app_event::Open{known}, app_event::Open{unknown}, app_event::ShowPage{Page::Files}},
       not_here},
      {"in no network", outside, {app_event::Open{known}}, no_network},
      {"after the membership ended", ended, {app_event::Open{known}}, no_network},
      {"a member with no device list yet", starting, {app_event::Open{unknown}}, std::nullopt},
      {"no open at all, in no network",
       outside,
       {app_event::Show{}, app_event::ShowPage{Page::Files}, app_event::Quit{},
        app_event::CommandLine{}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of_app_pipe_lines(c.lines, c.session), c.refusal) << c.name;
  }
  // What is no endpoint id says why, wherever the app stands.
  std::optional<std::string> bad = refusal_of_app_pipe_lines({app_event::Open{"abc"}}, starting);
  // Stops here when there is no refusal, since the next line dereferences it.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("invalid endpoint id abc")) << *bad;
}

} // namespace
} // namespace quorvel::desktop
