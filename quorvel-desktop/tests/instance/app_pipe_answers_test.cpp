#include "quorvel/desktop/instance/app_pipe_answers.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(AppPipeAnswers, LinesGoToTheAppAndTheToolIsAnsweredFromTheConsentCell) {
  int wakes = 0;
  AppChannel channel([&wakes] { ++wakes; });
  base::ManualClock clock;
  CommandLineConsent consent(clock);

  EXPECT_EQ(answer_app_pipe_line(app_event::Show{}, channel, consent), std::nullopt);
  EXPECT_EQ(answer_app_pipe_line(app_event::ShowPage{Page::Files}, channel, consent), std::nullopt);
  EXPECT_EQ(answer_app_pipe_line(app_event::CommandLine{}, channel, consent), "wait");
  EXPECT_EQ(answer_app_pipe_line(app_event::CommandLine{}, channel, consent), "wait");
  EXPECT_EQ(channel.take_all(),
            (std::vector<AppEvent>{app_event::Show{}, app_event::ShowPage{Page::Files},
                                   app_event::CommandLine{}}))
      << "the App hears of the question once, not of every poll";
  EXPECT_EQ(wakes, 3);

  consent.refuse_command_line("it was not allowed in the Quorvel app");
  EXPECT_EQ(answer_app_pipe_line(app_event::CommandLine{}, channel, consent),
            "no it was not allowed in the Quorvel app");
  EXPECT_TRUE(channel.take_all().empty());
}

} // namespace
} // namespace quorvel::desktop
