// A pane's shell session against a scripted agent on the manual clock: the start, output on the
// screen, typing and sizes, the ways it ends, and re-attaching after the connection broke.

#include "quorvel/desktop/term/shell_session.h"

#include "screen_rows.h"
#include "scripted_shell_agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::SCRIPTED_SESSION;
using testing::ScriptedShellAgent;
using testing::ScriptedShellStream;

class ShellSession : public ::testing::Test {
protected:
  void TearDown() override {
    // Whatever a test left running ends before the loop goes.
    agent->hold_start = false;
    agent->start_released.give();
    agent->hold_attach = false;
    agent->attach_released.give();
    input->close_sending();
    settle();
    EXPECT_TRUE(ended);
  }

  void start(std::optional<std::string> account = std::nullopt) {
    ShellSessionSetup setup{std::move(account), agent, terminal, input, [this] {
                              ++repaints;
                              if (on_repaint) {
                                on_repaint();
                              }
                            }};
    asio::co_spawn(io, run_shell_session(std::move(setup), clock), [this](std::exception_ptr e) {
      ended = true;
      EXPECT_FALSE(e);
    });
    settle();
  }

  void settle() {
    io.restart();
    while (io.poll() > 0) {
      io.restart();
    }
  }

  // Lets `span` pass in steps of 100 ms, everything ready running between them.
  void pass(base::Clock::duration span) {
    for (base::Clock::duration gone{0}; gone < span; gone += 100ms) {
      clock.advance(100ms);
      settle();
    }
  }

  void type(std::string text) {
    ASSERT_TRUE(input->send(shell_input::Bytes{std::move(text)}));
    settle();
  }

  ScriptedShellStream& stream(std::size_t index) { return *agent->streams.at(index); }
  ShellStatus status() const { return terminal->status(); }
  std::vector<std::string> rows() const {
    return terminal->with_screen([](const TerminalScreen& s) { return testing::screen_rows(s); });
  }

  base::ManualClock clock;
  int repaints = 0;
  std::function<void()> on_repaint;
  bool ended = false;
  asio::io_context io;
  std::shared_ptr<ScriptedShellAgent> agent =
      std::make_shared<ScriptedShellAgent>(io.get_executor(), clock);
  std::shared_ptr<TerminalShared> terminal = std::make_shared<TerminalShared>();
  std::shared_ptr<ShellInputQueue> input = std::make_shared<ShellInputQueue>();
};

TEST_F(ShellSession, StartsAShellOfThePanesSizeAndFeedsItsOutputToTheScreen) {
  terminal->set_applied_size({100, 30});
  start("alice");
  ASSERT_EQ(agent->starts.size(), 1U);
  const mesh::ShellOptions& asked = agent->starts[0];
  EXPECT_EQ(asked.program, std::nullopt);
  EXPECT_EQ(asked.terminal_type, "xterm-256color");
  EXPECT_EQ(asked.cols, 100);
  EXPECT_EQ(asked.rows, 30);
  EXPECT_EQ(asked.account, "alice");
  EXPECT_EQ(status(), ShellStatus{shell_status::Running{}});
  EXPECT_GE(repaints, 1);

  const int before = repaints;
  stream(0).output("hello\x1b[6n");
  settle();
  EXPECT_EQ(rows(), std::vector<std::string>{"hello"});
  EXPECT_EQ(terminal->output_count(), 1U);
  EXPECT_GT(repaints, before);
  // The cursor query in the output is answered to the shell.
  EXPECT_EQ(stream(0).sent_texts(), std::vector<std::string>{"\x1b[1;6R"});
  EXPECT_FALSE(ended);
}

TEST_F(ShellSession, TypingAndSizesReachTheShellInTheOrderSent) {
  start();
  ASSERT_TRUE(input->send(shell_input::Bytes{"ls\r"}));
  ASSERT_TRUE(input->send(shell_input::Resize{120, 40}));
  ASSERT_TRUE(input->send(shell_input::Bytes{"x"}));
  settle();
  EXPECT_EQ(stream(0).sent_texts(), (std::vector<std::string>{"ls\r", "120x40", "x"}));
}

TEST_F(ShellSession, APaneResizedDuringTheStartSendsItsSizeRightAfterIt) {
  agent->hold_start = true;
  start();
  terminal->set_applied_size({90, 20});
  agent->start_released.give();
  settle();
  EXPECT_EQ(agent->starts.at(0).cols, 80);
  EXPECT_EQ(stream(0).sent_texts(), std::vector<std::string>{"90x20"});
  EXPECT_EQ(status(), ShellStatus{shell_status::Running{}});
}

TEST_F(ShellSession, AShellThatExitsClosesDoneAndShowsItsCode) {
  for (const std::optional<std::uint32_t> code :
       {std::optional<std::uint32_t>{3}, std::optional<std::uint32_t>{}}) {
    SCOPED_TRACE(code ? std::to_string(*code) : "no code");
    agent = std::make_shared<ScriptedShellAgent>(io.get_executor(), clock);
    terminal = std::make_shared<TerminalShared>();
    input = std::make_shared<ShellInputQueue>();
    ended = false;
    start();
    stream(0).exit(code);
    settle();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stream(0).closed_done);
    EXPECT_FALSE(stream(0).stopped);
    EXPECT_EQ(status(), ShellStatus{shell_status::Ended{code}});
    // The pane's later sends fail: the session is gone.
    EXPECT_FALSE(input->send(shell_input::Bytes{"x"}));
    pass(1s);
    EXPECT_TRUE(agent->attaches.empty());
  }
}

TEST_F(ShellSession, StopOrAPaneThatLetGoStopsTheShellAndKeepsTheStatus) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "Stop" : "queue let go");
    agent = std::make_shared<ScriptedShellAgent>(io.get_executor(), clock);
    terminal = std::make_shared<TerminalShared>();
    input = std::make_shared<ShellInputQueue>();
    ended = false;
    start();
    if (by_stop) {
      ASSERT_TRUE(input->send(shell_input::Stop{}));
    } else {
      input->close_sending();
    }
    settle();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stream(0).stopped);
    EXPECT_FALSE(stream(0).closed_done);
    EXPECT_EQ(status(), ShellStatus{shell_status::Running{}});
  }
}

TEST_F(ShellSession, AMessageSplitAcrossReadsArrivesWholeWhileTypingGoesOut) {
  start();
  const base::Bytes frame = ScriptedShellStream::frame_of(
      proto::ShellOutput{proto::ShellOutput::Data{base::to_bytes("split message")}});
  for (std::size_t at = 0; at < frame.size(); ++at) {
    stream(0).deliver(base::Bytes{frame[at]});
    settle();
    if (at == 2) {
      type("a"); // inside the header
    }
    if (at == 9) {
      type("b"); // inside the body
    }
    if (at + 1 < frame.size()) {
      EXPECT_EQ(terminal->output_count(), 0U) << at;
    }
  }
  EXPECT_EQ(stream(0).sent_texts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows(), std::vector<std::string>{"split message"});
  EXPECT_EQ(terminal->output_count(), 1U);

  // The end of one message and a whole next one in one piece: two chunks.
  const base::Bytes second = ScriptedShellStream::frame_of(
      proto::ShellOutput{proto::ShellOutput::Data{base::to_bytes(" one")}});
  const base::Bytes third = ScriptedShellStream::frame_of(
      proto::ShellOutput{proto::ShellOutput::Data{base::to_bytes(" two")}});
  stream(0).deliver(base::Bytes(second.begin(), second.begin() + 3));
  base::Bytes rest(second.begin() + 3, second.end());
  rest.insert(rest.end(), third.begin(), third.end());
  stream(0).deliver(rest);
  settle();
  EXPECT_EQ(rows(), std::vector<std::string>{"split message one two"});
  EXPECT_EQ(terminal->output_count(), 3U);
  EXPECT_EQ(status(), ShellStatus{shell_status::Running{}});
}

TEST_F(ShellSession, OutputAndTypingThatBothWaitTakeTurns) {
  start();
  std::vector<std::string> events;
  on_repaint = [&] {
    events.emplace_back("out");
  };
  stream(0).on_sent = [&](const proto::ShellInput&) {
    events.emplace_back("in");
  };
  for (int i = 0; i < 4; ++i) {
    stream(0).output("o");
    ASSERT_TRUE(input->send(shell_input::Bytes{"i"}));
  }
  settle();
  EXPECT_EQ(terminal->output_count(), 4U);
  ASSERT_EQ(events.size(), 8U);
  // Neither side waits for the other to run dry.
  const auto first_half = std::vector<std::string>(events.begin(), events.begin() + 4);
  EXPECT_NE(std::count(first_half.begin(), first_half.end(), "out"), 0)
      << ::testing::PrintToString(events);
  EXPECT_NE(std::count(first_half.begin(), first_half.end(), "in"), 0)
      << ::testing::PrintToString(events);
}

TEST_F(ShellSession, AFailedStartIsFailedWithItsWholeTextAndIsNotRetried) {
  agent->start_failure =
      base::Error("the stream limit was reached").context("opening shell stream");
  start();
  EXPECT_TRUE(ended);
  EXPECT_EQ(status(), ShellStatus{shell_status::Failed{
                          "opening shell stream: the stream limit was reached"}});
  EXPECT_FALSE(input->send(shell_input::Bytes{"x"}));
  pass(10s);
  EXPECT_EQ(agent->starts.size(), 1U);
  EXPECT_TRUE(agent->attaches.empty());
}

TEST_F(ShellSession, EachBreakOfTheStreamLeadsToReconnecting) {
  struct Case {
    std::string name;
    std::function<void(ScriptedShellStream&, ShellInputQueue&)> brk;
  };
  const std::vector<Case> cases = {
      {"the connection is lost",
       [](ScriptedShellStream& s, ShellInputQueue&) {
         s.cut();
       }},
      {"a send fails",
       [](ScriptedShellStream& s, ShellInputQueue& q) {
         s.fail_sends = true;
         q.send(shell_input::Bytes{"x"});
       }},
      {"an answer to a query cannot be sent",
       [](ScriptedShellStream& s, ShellInputQueue&) {
         s.fail_sends = true;
         s.output("\x1b[5n");
       }},
      {"a message does not decode",
       [](ScriptedShellStream& s, ShellInputQueue&) {
         s.deliver(base::Bytes{0, 0, 0, 1, 9});
       }},
      {"a frame is too large",
       [](ScriptedShellStream& s, ShellInputQueue&) {
         s.deliver(base::Bytes{2, 0, 0, 0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent = std::make_shared<ScriptedShellAgent>(io.get_executor(), clock);
    terminal = std::make_shared<TerminalShared>();
    input = std::make_shared<ShellInputQueue>();
    ended = false;
    start();
    c.brk(stream(0), *input);
    settle();
    EXPECT_EQ(status(), ShellStatus{shell_status::Reconnecting{1}});
    const auto broke_at = clock.now();
    pass(500ms);
    ASSERT_EQ(agent->attaches.size(), 1U);
    EXPECT_EQ(agent->attaches[0].at - broke_at, 500ms);
    EXPECT_EQ(status(), ShellStatus{shell_status::Reconnecting{2}});
    input->close_sending();
    settle();
    EXPECT_TRUE(ended);
  }
}

TEST_F(ShellSession, AReattachResumesFromTheOutputReceivedAndDropsWhatWasTyped) {
  start();
  stream(0).output("abc");
  stream(0).output("de");
  settle();
  stream(0).cut();
  settle();
  EXPECT_EQ(status(), ShellStatus{shell_status::Reconnecting{1}});
  // Typed and resized while out of reach.
  type("lost");
  terminal->set_applied_size({100, 50});
  ASSERT_TRUE(input->send(shell_input::Resize{100, 50}));
  agent->attach_answers.push_back(ScriptedShellAgent::Attached{5, 0});
  pass(500ms);
  ASSERT_EQ(agent->attaches.size(), 1U);
  EXPECT_EQ(agent->attaches[0].session_id, SCRIPTED_SESSION);
  EXPECT_EQ(agent->attaches[0].offset, 5U);
  EXPECT_EQ(agent->attaches[0].cols, 100);
  EXPECT_EQ(agent->attaches[0].rows, 50);
  EXPECT_EQ(status(), ShellStatus{shell_status::Running{}});
  EXPECT_TRUE(stream(1).sent.empty());
  stream(1).output("f");
  settle();
  EXPECT_EQ(rows(), std::vector<std::string>{"abcdef"});
  EXPECT_EQ(terminal->output_count(), 3U);

  // The agent lost output while detached: the notice comes before the replay and counts as
  // no output; the next attach asks from where this one resumed plus what came since.
  stream(1).cut();
  settle();
  agent->attach_answers.push_back(ScriptedShellAgent::Attached{20, 4});
  pass(500ms);
  ASSERT_EQ(agent->attaches.size(), 2U);
  EXPECT_EQ(agent->attaches[1].offset, 6U);
  EXPECT_EQ(terminal->output_count(), 3U);
  stream(2).output("g");
  settle();
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "abcdef", "[quorvel] 4 bytes of output lost while reconnecting", "g"}));
  EXPECT_EQ(lost_output_notice(4),
            "\r\n\x1b[33m[quorvel] 4 bytes of output lost while reconnecting\x1b[0m\r\n");
  stream(2).cut();
  settle();
  agent->attach_answers.push_back(ScriptedShellAgent::Attached{0, 0});
  pass(500ms);
  EXPECT_EQ(agent->attaches.at(2).offset, 21U);
}

TEST_F(ShellSession, WhatIsSentDuringAnAttachNeverReachesTheShellButAStopEndsIt) {
  start();
  stream(0).cut();
  settle();
  agent->hold_attach = true;
  agent->attach_answers.push_back(ScriptedShellAgent::Attached{0, 0});
  agent->attach_answers.push_back(ScriptedShellAgent::Attached{0, 0});
  pass(500ms);
  ASSERT_EQ(agent->attaches.size(), 1U);
  type("typed during the attach");
  terminal->set_applied_size({70, 10});
  ASSERT_TRUE(input->send(shell_input::Resize{70, 10}));
  agent->attach_released.give();
  settle();
  EXPECT_EQ(status(), ShellStatus{shell_status::Running{}});
  // The shell learns the size the pane has now, and nothing typed.
  EXPECT_EQ(stream(1).sent_texts(), std::vector<std::string>{"70x10"});

  stream(1).cut();
  settle();
  pass(500ms);
  ASSERT_EQ(agent->attaches.size(), 2U);
  ASSERT_TRUE(input->send(shell_input::Stop{}));
  agent->attach_released.give();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(stream(2).stopped);
  EXPECT_EQ(status(), ShellStatus{shell_status::Reconnecting{1}});
}

TEST_F(ShellSession, AttemptsBackOffUntilTheGracePassesThenTheShellIsGone) {
  struct Case {
    std::chrono::seconds grace;
    std::vector<base::Clock::duration> attempts;
  };
  const std::vector<Case> cases = {
      {0s, {500ms, 1500ms, 3500ms, 7500ms}},
      {60s,
       {500ms, 1500ms, 3500ms, 7500ms, 15500ms, 23500ms, 31500ms, 39500ms, 47500ms, 55500ms,
        63500ms, 71500ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grace.count());
    agent = std::make_shared<ScriptedShellAgent>(io.get_executor(), clock);
    agent->detach_grace = c.grace;
    terminal = std::make_shared<TerminalShared>();
    input = std::make_shared<ShellInputQueue>();
    ended = false;
    start();
    stream(0).cut();
    settle();
    const auto broke_at = clock.now();
    pass(c.attempts.back() - 100ms);
    EXPECT_FALSE(ended);
    EXPECT_EQ(status(), ShellStatus{shell_status::Reconnecting{
                            static_cast<std::uint32_t>(c.attempts.size())}});
    pass(200ms);
    std::vector<base::Clock::duration> seen;
    for (const auto& call : agent->attaches) {
      seen.push_back(call.at - broke_at);
    }
    EXPECT_EQ(seen, c.attempts);
    EXPECT_TRUE(ended);
    EXPECT_EQ(status(),
              ShellStatus{shell_status::Gone{
                  "The machine was out of reach for too long and has stopped the shell."}});
    EXPECT_FALSE(input->send(shell_input::Bytes{"x"}));
  }
}

TEST_F(ShellSession, AGraceAtTheClocksEndKeepsTryingAndAStopEndsItAtOnce) {
  agent->detach_grace = std::chrono::seconds::max();
  start();
  stream(0).cut();
  settle();
  pass(100s);
  EXPECT_FALSE(ended);
  const std::size_t attempts = agent->attaches.size();
  EXPECT_GE(attempts, 12U);
  const ShellStatus waiting{shell_status::Reconnecting{static_cast<std::uint32_t>(attempts + 1)}};
  EXPECT_EQ(status(), waiting);
  ASSERT_TRUE(input->send(shell_input::Stop{}));
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(status(), waiting);
  EXPECT_EQ(agent->attaches.size(), attempts);
  EXPECT_FALSE(stream(0).stopped);
}

TEST_F(ShellSession, AMachineThatRefusesTheReattachLeavesTheShellGoneWithItsText) {
  start();
  stream(0).cut();
  settle();
  agent->attach_answers.push_back(mesh::AttachOutcome::Refusal{"no such shell"});
  pass(500ms);
  EXPECT_TRUE(ended);
  EXPECT_EQ(status(), ShellStatus{shell_status::Gone{
                          "The machine no longer has this shell (no such shell)."}});
}

} // namespace
} // namespace quorvel::desktop
